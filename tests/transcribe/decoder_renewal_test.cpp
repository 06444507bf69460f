// The engine's decoders below the library's entry points: a decoder that searched other
// utterances, once renewed, hears an utterance exactly as one just loaded, and the pool
// starts every session on such a decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder_pool.hpp"
#include "engine.hpp"
#include "support/env.hpp"

namespace transcribe_impl {
namespace {

namespace fs = std::filesystem;

EngineConfig english() {
  const fs::path dir(TRANSCRIBE_TEST_MODEL_DIR);
  return {(dir / "en-us").string(), (dir / "cmudict-en-us.dict").string(), (dir / "en-us.lm.bin").string(), ""};
}

std::vector<std::int16_t> pcm_of(const std::vector<float>& audio, std::size_t from, std::size_t to) {
  std::vector<std::int16_t> out;
  for (std::size_t i = from; i < std::min(to, audio.size()); ++i) {
    out.push_back(static_cast<std::int16_t>(std::lrint(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

// Every unit of the best path, its probability to all its places.
std::string heard(const Recognition& r) {
  std::string out;
  for (const auto& u : r.units) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %lld-%lld p=%.9g\n", u.text.c_str(), static_cast<long long>(u.start_ms),
                  static_cast<long long>(u.end_ms), double(u.probability));
    out += line;
  }
  return out;
}

std::string utterance(Decoder& d, const Decoder::Means& prior, const std::vector<std::int16_t>& pcm) {
  d.live_begin(prior);
  EXPECT_TRUE(d.live_feed(pcm.data(), pcm.size()));
  return heard(d.live_end());
}

struct Speech {
  std::vector<std::int16_t> first, two;
  Speech() {
    const auto audio = pelzan::testsupport::read_fixture_wav(fs::path(PELZAN_TEST_DATA_DIR) / "speech" / "sentences.wav");
    first = pcm_of(audio, 0, 16000 * 17 / 10);
    two = pcm_of(audio, 0, 16000 * 38 / 10);
  }
};

TEST(TranscribeDecoderRenewal, ARenewedDecoderHearsAsOneJustLoaded) {
  const Speech speech;
  std::string error;
  auto fresh = Decoder::create(english(), &error);
  auto used = Decoder::create(english(), &error);
  ASSERT_TRUE(fresh && used) << error;
  EXPECT_FALSE(used->used());
  // Both start from the same prior: the means of the two sentences, as a model's last
  // utterance leaves them.
  utterance(*used, {}, speech.two);
  const Decoder::Means prior = used->heard_means();
  ASSERT_FALSE(prior.empty());
  // The used one searched other audio in every way a session searches: runs, a stream left
  // open part way into speech and ended unread.
  utterance(*used, prior, speech.first);
  used->live_begin(prior);
  used->live_feed(speech.two.data(), speech.two.size() / 2);
  used->live_partial();
  used->reset();
  EXPECT_TRUE(used->used());
  ASSERT_TRUE(used->renew(&error)) << error;
  EXPECT_FALSE(used->used());

  const std::string expected = utterance(*fresh, prior, speech.two);
  EXPECT_EQ(utterance(*used, prior, speech.two), expected);
  EXPECT_NE(expected.find("window"), std::string::npos) << expected;
  // And again after a second renewal, the first sentence this time.
  ASSERT_TRUE(fresh->renew(&error) && used->renew(&error)) << error;
  EXPECT_EQ(utterance(*used, prior, speech.first), utterance(*fresh, prior, speech.first));
}

TEST(TranscribeDecoderRenewal, ThePoolStartsEverySessionOnADecoderAsLoaded) {
  const Speech speech;
  std::string error;
  auto first = Decoder::create(english(), &error);
  ASSERT_TRUE(first) << error;
  DecoderPool pool(english(), std::move(first));
  // Decoders that served sessions, and one lent for a second search, all given back: the
  // pool then holds only used ones (the worker's spares are taken too).
  std::vector<std::unique_ptr<Decoder>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool.take(&error));
    ASSERT_TRUE(held.back()) << error;
    utterance(*held.back(), {}, speech.first);
  }
  if (auto lent = pool.borrow()) {
    utterance(*lent, {}, speech.first);
    held.push_back(std::move(lent));
  }
  for (auto& d : held) pool.give_back(std::move(d));
  held.clear();
  // Whatever the worker has loaded meanwhile, each session's decoder is as loaded.
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool.take(&error));
    ASSERT_TRUE(held.back()) << error;
    EXPECT_FALSE(held.back()->used()) << "session " << i;
  }
  // A lent decoder may be a used one: a second search, which the session takes over only
  // after it searched the utterance's start again.
  for (auto& d : held) pool.give_back(std::move(d));
  pool.close();
}

}  // namespace
}  // namespace transcribe_impl

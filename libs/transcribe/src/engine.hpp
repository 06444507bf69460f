// The recognition engine behind the library: one PocketSphinx decoder per session.
//
// Whole utterances are decoded in batch mode (cepstral mean over the whole utterance);
// streams are decoded live, block by block, for their partial hypotheses. Every utterance
// starts from the same normalisation state, so a result depends only on its own audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace transcribe_impl {

struct EngineConfig {
  std::string acoustic_model;  // directory of the acoustic model
  std::string dictionary;      // pronunciation dictionary
  std::string language_model;  // n-gram language model (used when no grammar is given)
  std::string grammar;         // JSGF grammar; empty for none
};

// One entry of the decoder's best path: a word, a silence or a filler.
struct TimedUnit {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float probability = 1.0f;
  bool special = false;
};

struct Recognition {
  std::vector<TimedUnit> units;
  double audio_ms = 0;
  double decode_ms = 0;
  double cpu_ms = 0;
};

class Decoder {
 public:
  // Loads the engine; nothing and a message when it cannot.
  static std::unique_ptr<Decoder> create(const EngineConfig& config, std::string* error);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  double load_ms() const { return load_ms_; }

  Recognition decode(const std::int16_t* samples, std::size_t count);

  void live_begin();
  void live_feed(const std::int16_t* samples, std::size_t count);
  std::string live_hypothesis();
  bool live_in_speech();
  Recognition live_end();
  void live_abort();

  // Back to the state of a decoder just loaded: no open utterance, the normalisation it was
  // loaded with. The decoder can then serve another session. (Its search holds nothing of a
  // session beyond an utterance: the library sets no grammar, hot words or keywords on it.)
  void reset();

 private:
  struct Impl;
  explicit Decoder(std::unique_ptr<Impl> impl, double load_ms);
  std::unique_ptr<Impl> impl_;
  double load_ms_;
};

}  // namespace transcribe_impl

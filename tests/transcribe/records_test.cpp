// The library's records and statuses: what the initialising calls fill in, the layout seen
// from C, status texts, and the size check every call makes on its records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "speech_fixture.hpp"

extern "C" size_t transcribe_c_layout(int which);

namespace pelzan::transcribe_test {
namespace {

template <typename T>
T garbage() {
  T record;
  std::memset(static_cast<void*>(&record), 0xA5, sizeof record);
  return record;
}

TEST(TranscribeRecords, InitialisersFillSizesAndDefaults) {
  auto load = garbage<transcribe_model_load_params>();
  transcribe_model_load_params_init(&load);
  EXPECT_EQ(load.struct_size, sizeof load);
  EXPECT_EQ(load.compute_backend, 0u);
  EXPECT_EQ(load.gpu_device, 0);

  auto session = garbage<transcribe_session_params>();
  transcribe_session_params_init(&session);
  EXPECT_EQ(session.struct_size, sizeof session);
  EXPECT_EQ(session.flags, 0u);
  EXPECT_EQ(session.n_threads, 0);

  auto run = garbage<transcribe_run_params>();
  transcribe_run_params_init(&run);
  EXPECT_EQ(run.struct_size, sizeof run);
  EXPECT_EQ(run.timestamps, 0u);
  EXPECT_EQ(run.n_best, 1u);
  EXPECT_EQ(run.max_text_bytes, 0u);
  EXPECT_EQ(run.itn, 0u);
  EXPECT_EQ(run.language, nullptr);
  EXPECT_EQ(run.initial_prompt, nullptr);
  EXPECT_EQ(run.translate, 0);
  EXPECT_EQ(run.extension, nullptr);
  EXPECT_EQ(run.n_threads, -1);

  auto stream = garbage<transcribe_stream_params>();
  transcribe_stream_params_init(&stream);
  EXPECT_EQ(stream.struct_size, sizeof stream);
  EXPECT_EQ(stream.extension, nullptr);
  EXPECT_EQ(stream.partial_interval_ms, 0u);
  EXPECT_EQ(stream.max_duration_ms, 0u);

  auto whisper = garbage<transcribe_whisper_run_ext>();
  transcribe_whisper_run_ext_init(&whisper);
  EXPECT_EQ(whisper.struct_size, sizeof whisper);
  EXPECT_EQ(whisper.family, uint32_t(TRANSCRIBE_FAMILY_WHISPER));

  auto text = garbage<transcribe_stream_text>();
  transcribe_stream_text_init(&text);
  EXPECT_EQ(text.struct_size, sizeof text);
  EXPECT_STREQ(text.committed, "");
  EXPECT_STREQ(text.partial, "");
  EXPECT_STREQ(text.full, "");

  auto update = garbage<transcribe_stream_update>();
  transcribe_stream_update_init(&update);
  EXPECT_EQ(update.struct_size, sizeof update);
  EXPECT_EQ(update.audio_ms, 0u);

  auto device = garbage<transcribe_backend_device>();
  transcribe_backend_device_init(&device);
  EXPECT_EQ(device.struct_size, sizeof device);
  EXPECT_EQ(device.name, nullptr);

  auto segment = garbage<transcribe_segment>();
  transcribe_segment_init(&segment);
  EXPECT_EQ(segment.struct_size, sizeof segment);
  auto word = garbage<transcribe_word>();
  transcribe_word_init(&word);
  EXPECT_EQ(word.struct_size, sizeof word);
  auto token = garbage<transcribe_token>();
  transcribe_token_init(&token);
  EXPECT_EQ(token.struct_size, sizeof token);
  auto timings = garbage<transcribe_timings>();
  transcribe_timings_init(&timings);
  EXPECT_EQ(timings.struct_size, sizeof timings);
}

// The header compiles as C with the same record layout as seen from C++.
TEST(TranscribeRecords, CLayoutMatches) {
  EXPECT_EQ(transcribe_c_layout(0), sizeof(transcribe_model_load_params));
  EXPECT_EQ(transcribe_c_layout(1), sizeof(transcribe_session_params));
  EXPECT_EQ(transcribe_c_layout(2), sizeof(transcribe_run_params));
  EXPECT_EQ(transcribe_c_layout(3), sizeof(transcribe_stream_params));
  EXPECT_EQ(transcribe_c_layout(4), sizeof(transcribe_stream_update));
  EXPECT_EQ(transcribe_c_layout(5), sizeof(transcribe_stream_text));
  EXPECT_EQ(transcribe_c_layout(6), sizeof(transcribe_backend_device));
}

TEST(TranscribeStatuses, EveryStatusHasItsText) {
  std::set<std::string> texts;
  for (transcribe_status s = 0; s <= 18; ++s) {
    const char* text = transcribe_status_string(s);
    ASSERT_NE(text, nullptr) << s;
    EXPECT_NE(std::string(text), "") << s;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 19u);
  EXPECT_STREQ(transcribe_status_string(2), "not implemented by this model");
  EXPECT_STREQ(transcribe_status_string(14), "structure size mismatch");
  EXPECT_EQ(transcribe_status_string(-1), nullptr);
  EXPECT_EQ(transcribe_status_string(19), nullptr);
  EXPECT_STREQ(transcribe_version(), "0.1.3");
}

// Every call that takes a record refuses one whose size field is wrong.
TEST(TranscribeRecords, WrongSizeFieldAnswers14) {
  init_library();
  TempDir dir;
  auto model_path = write_model(dir.path(), "grammar.gguf", grammar_model());
  Loaded m;
  ASSERT_EQ(m.open(model_path), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(run(m.session, std::vector<float>(16000, 0.0f)), TRANSCRIBE_STATUS_OK);

  auto bad = [](auto& record) {
    record.struct_size += 8;
    return &record;
  };
  transcribe_model_load_params load;
  transcribe_model_load_params_init(&load);
  transcribe_session_params session;
  transcribe_session_params_init(&session);
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  transcribe_stream_text text;
  transcribe_stream_text_init(&text);
  transcribe_backend_device device;
  transcribe_backend_device_init(&device);
  transcribe_segment segment;
  transcribe_segment_init(&segment);
  transcribe_word word;
  transcribe_word_init(&word);
  transcribe_token token;
  transcribe_token_init(&token);
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  transcribe_whisper_run_ext whisper;
  transcribe_whisper_run_ext_init(&whisper);
  float samples[160] = {};
  transcribe_model* model = nullptr;
  transcribe_session* extra = nullptr;

  struct Case {
    const char* name;
    std::function<transcribe_status()> call;
  };
  const Case cases[] = {
      {"model load", [&] { auto p = load; return transcribe_model_load_file(model_path.c_str(), bad(p), &model); }},
      {"session init", [&] { auto p = session; return transcribe_session_init(m.model, bad(p), &extra); }},
      {"run", [&] { auto p = run_params; return transcribe_run(m.session, samples, 160, bad(p)); }},
      {"run extension",
       [&] {
         auto p = run_params;
         auto e = whisper;
         p.extension = bad(e);
         return transcribe_run(m.session, samples, 160, &p);
       }},
      {"stream run options", [&] { auto p = run_params; return transcribe_stream_begin(m.session, bad(p), &stream); }},
      {"stream options", [&] { auto p = stream; return transcribe_stream_begin(m.session, &run_params, bad(p)); }},
      {"stream text", [&] { auto p = text; return transcribe_stream_get_text(m.session, bad(p)); }},
      {"device", [&] { auto p = device; return transcribe_get_backend_device(0, bad(p)); }},
      {"segment", [&] { auto p = segment; return transcribe_get_segment(m.session, 0, bad(p)); }},
      {"word", [&] { auto p = word; return transcribe_get_word(m.session, 0, bad(p)); }},
      {"token", [&] { auto p = token; return transcribe_get_token(m.session, 0, bad(p)); }},
      {"timings", [&] { auto p = timings; return transcribe_get_timings(m.session, bad(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH);
  }
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(extra, nullptr);

  // Stream updates are checked on an open stream.
  ASSERT_EQ(transcribe_stream_begin(m.session, &run_params, &stream), TRANSCRIBE_STATUS_OK);
  auto u = update;
  EXPECT_EQ(transcribe_stream_feed(m.session, samples, 160, bad(u)), TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH);
  u = update;
  EXPECT_EQ(transcribe_stream_finalize(m.session, bad(u)), TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH);
  EXPECT_EQ(transcribe_stream_finalize(m.session, &update), TRANSCRIBE_STATUS_OK);

  // A record one byte short is refused too.
  auto short_params = run_params;
  short_params.struct_size -= 1;
  EXPECT_EQ(transcribe_run(m.session, samples, 160, &short_params), TRANSCRIBE_STATUS_STRUCT_SIZE_MISMATCH);
}

}  // namespace
}  // namespace pelzan::transcribe_test

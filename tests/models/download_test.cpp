// The model file download and the download commands against a scripted file server on
// 127.0.0.1: progress, the checks and their failures, retries and their pauses, redirects and
// refused schemes, archives, the source order, cancellation (at a piece and while stalled) and
// the refusal of a second download of the same model.
#include "models/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "../asr/support.hpp"
#include "config/http_client.hpp"
#include "core/files.hpp"
#include "models/model_list.hpp"
#include "models/model_paths.hpp"
#include "models/zip_writer.hpp"
#include "support/file_server.hpp"
#include "support/foreign_file.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace pelzan::models {

void PrintTo(const DownloadResult& r, std::ostream* os) { *os << to_json(r); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testsupport::FileServer;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::ServedFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string bytes(std::size_t n, char fill = 'm') {
  std::string s(n, fill);
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + (i % 26));
  return s;
}

// A real GGUF model file of a few kilobytes (the scan recognises it).
std::string gguf_bytes(const fs::path& scratch) {
  gguf_writer::GgufBuilder b;
  b.add_string("general.architecture", "whisper").add_string("general.description", std::string(3000, 'd'));
  auto written = b.write_file(scratch);
  EXPECT_TRUE(written) << written.error();
  return read_file(scratch);
}

struct Emitted {
  std::string event;
  Json payload;
};

class DownloadTest : public asr::testing::TempProfile {
 protected:
  void SetUp() override {
    TempProfile::SetUp();
    fs::create_directories(models());
    context_.emit = [this](std::string_view event, const std::string& payload) -> std::expected<void, std::string> {
      std::lock_guard g(mutex_);
      events_.push_back({std::string(event), Json::parse(payload)});
      return {};
    };
    context_.pause = [this](std::chrono::milliseconds pause) {
      std::lock_guard g(mutex_);
      pauses_.push_back(pause);
    };
    context_.expected_sha256 = [this](std::string_view) { return expected_sha256_; };
  }

  std::vector<Emitted> events(std::string_view name = {}) {
    std::lock_guard g(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : events_)
      if (name.empty() || e.event == name) out.push_back(e);
    return out;
  }
  std::vector<int> percentages() {
    std::vector<int> out;
    for (const auto& e : events("download-progress")) out.push_back(e.payload["percentage"].get<int>());
    return out;
  }
  std::string destination(const std::string& id) { return *get_model_path_from_preset(id); }

  std::expected<std::string, std::string> fetch(const std::string& id, const std::string& url, std::uint32_t attempts = 1,
                                                const core::CancelToken& cancel = {}) {
    return download_model_file(context_, id, url, std::string("mirror"), cancel, attempts);
  }

  FileServer server_;
  DownloadContext context_;
  std::optional<std::string> expected_sha256_;
  config::AppServices services_ = config::make_app_services(config::make_config_handle(config::default_app_config()));
  std::mutex mutex_;
  std::vector<Emitted> events_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(DownloadTest, ProgressEventsEveryFivePointsAndAtTheEnd) {
  struct Case {
    std::vector<std::size_t> pieces;  // of a 10,000-byte body
    std::vector<int> events;
  };
  const Case cases[] = {
      {{300, 400, 400, 8900}, {7, 100}},           // 3 < 0+5; 7 >= 0+5; 11 < 7+5; 100
      {{1000, 500, 400, 8100}, {10, 15, 100}},     // 19 < 15+5
      {{10000}, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    events_.clear();
    // Each piece reaches the download apart: the next one is sent once the download has
    // written the ones before to its file (however late a loaded machine lets it read).
    const std::string partial = download_temp_path(destination("progress"));
    auto taken_in = [&partial](std::size_t offset) {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      for (std::error_code ec; std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(2ms))
        if (fs::file_size(partial, ec) >= offset && !ec) return;
    };
    server_.serve("/m.gguf", {.body = bytes(10000), .pieces = c.pieces, .before_piece = taken_in});
    auto done = fetch("progress", server_.url("/m.gguf"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(percentages(), c.events);
    const auto progress = events("download-progress");
    ASSERT_FALSE(progress.empty());
    const Json& last = progress.back().payload;
    EXPECT_TRUE(last.dump().starts_with(R"({"modelId":"progress","downloaded":10000,"total":10000,"percentage":100,"speed":)"))
        << last.dump();
    EXPECT_EQ(last["source"], "mirror");
    EXPECT_GT(last["speed"].get<double>(), 0.0);
    EXPECT_EQ(events("download-complete").back().payload.dump(),
              Json({{"modelId", "progress"}, {"path", destination("progress")}}).dump());
  }

  // Without a length: no progress event, the file still arrives.
  events_.clear();
  server_.serve("/chunked.gguf", {.body = bytes(50000), .send_length = false});
  auto done = fetch("chunked", server_.url("/chunked.gguf"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(percentages().empty());
  EXPECT_EQ(read_file(*done), bytes(50000));
  EXPECT_EQ(events("download-complete").size(), 1u);
}

TEST_F(DownloadTest, NotFoundIsRetriedWithGrowingPausesThenReported) {
  LogCapture log("pelzan::utils::downloader");
  auto r = download_model_from_url(context_, services_, "missing", server_.url("/nothing.gguf"), std::nullopt);
  ASSERT_TRUE(r);
  const std::string text = "Failed to download model missing after 3 attempts: HTTP error: 404 Not Found";
  EXPECT_EQ(*r, (DownloadResult{false, "missing", std::nullopt, text, "direct"}));
  EXPECT_EQ(to_json(*r), R"({"success":false,"modelId":"missing","path":null,"error":")" + text + R"(","source":"direct"})");
  EXPECT_THAT(pauses_, ElementsAre(2000ms, 4000ms));
  EXPECT_EQ(server_.requests("/nothing.gguf").size(), 3u);
  const auto errors = events("download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.dump(), Json({{"error", text}, {"modelId", "missing"}}).dump());
  EXPECT_TRUE(log.has(spdlog::level::warn, "Download attempt 1 failed for model missing: HTTP error: 404 Not Found"));
  EXPECT_TRUE(log.has(spdlog::level::info, "Retrying in 4 seconds..."));
  EXPECT_TRUE(log.has(spdlog::level::info, "Starting direct download for model missing from " + server_.url("/nothing.gguf")));
  EXPECT_FALSE(fs::exists(download_temp_path(destination("missing"))));
  EXPECT_TRUE(services_.download_tasks->downloading_ids().empty());
}

TEST_F(DownloadTest, AnswersThatAreNoModelFileAreRejected) {
  struct Case {
    std::string what;
    std::string body;
    std::optional<std::string> error;
  };
  const std::string padding = bytes(2000);
  const Case cases[] = {
      {"1023 bytes", bytes(1023),
       "Downloaded file is too small (1023 bytes). This may be an HTML page instead of the actual model file. Please "
       "check the download URL."},
      {"1024 bytes", bytes(1024), std::nullopt},
      {"doctype after a blank", " <!DOCTYPE html>" + padding, "html"},
      {"html tag inside 16 bytes", "\n\n\n\n\n\n\n\n\n\n<HTML>" + padding, "html"},
      {"marker beyond 16 bytes", "0123456789abc<!doctype html>" + padding, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = server_.url("/answer.gguf");
    server_.serve("/answer.gguf", {.body = c.body});
    const std::string dest = destination("answer");
    fs::remove(dest);
    auto r = fetch("answer", url);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(dest), c.body);
    } else {
      ASSERT_FALSE(r);
      const std::string want = *c.error == "html"
                                   ? "Downloaded file appears to be an HTML page, not a model file. Please check if the "
                                     "download URL is correct: " + url
                                   : *c.error;
      EXPECT_EQ(r.error(), "Failed to download model answer after 1 attempts: " + want);
      EXPECT_FALSE(fs::exists(dest));
    }
    EXPECT_FALSE(fs::exists(download_temp_path(dest)));
  }
}

TEST_F(DownloadTest, ChecksumFromTheCatalogueIsVerified) {
  const std::string body = bytes(4096);
  server_.serve("/sum.gguf", {.body = body});
  // sha256 of the body, computed by a second route: the digest of the served bytes.
  const std::string good = [&] {
    expected_sha256_ = std::string(64, '0');
    auto r = fetch("sum", server_.url("/sum.gguf"));
    const std::string text = r.error();
    const auto got = text.find("got ");
    return text.substr(got + 4, 64);
  }();
  EXPECT_EQ(good.size(), 64u);
  EXPECT_FALSE(fs::exists(destination("sum")));
  EXPECT_FALSE(fs::exists(download_temp_path(destination("sum"))));

  expected_sha256_ = std::string(64, 'a');
  auto r = fetch("sum", server_.url("/sum.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to download model sum after 1 attempts: Checksum mismatch for sum (expected " +
                           std::string(64, 'a') + ", got " + good + ")");

  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expected_sha256_ = upper;
  LogCapture log("pelzan::utils::downloader");
  ASSERT_TRUE(fetch("sum", server_.url("/sum.gguf")));
  EXPECT_EQ(read_file(destination("sum")), body);
  EXPECT_TRUE(log.has(spdlog::level::info, "sha256 verified for model sum"));
}

TEST_F(DownloadTest, ArchivesAreUnpackedByTheUrlAlone) {
  const std::string archive = testsupport::make_zip({{"archived/model.onnx", bytes(3000), testsupport::ZipMethod::Stored},
                                                     {"archived/tokens.txt", bytes(2000, 't'), testsupport::ZipMethod::Stored}});
  server_.serve("/pack.ZIP", {.body = archive});
  server_.serve("/pack.zip", {.body = archive});
  auto r = fetch("archived", server_.url("/pack.ZIP"));
  ASSERT_TRUE(r) << r.error();
  const fs::path dest = destination("archived");
  EXPECT_EQ(read_file(dest / "model.onnx"), bytes(3000));
  EXPECT_EQ(read_file(dest / "tokens.txt"), bytes(2000, 't'));
  EXPECT_FALSE(fs::exists(download_temp_path(dest.string())));

  r = fetch("plain", server_.url("/pack.zip?x=1"));
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(read_file(destination("plain")), archive);

  // A damaged archive: the extraction's text, the temporary file deleted.
  server_.serve("/bad.zip", {.body = bytes(3000)});
  r = fetch("damaged", server_.url("/bad.zip"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Failed to extract zip file: Failed to read zip archive: "));
  EXPECT_FALSE(fs::exists(download_temp_path(destination("damaged"))));
}

TEST_F(DownloadTest, RedirectsAreFollowedTenTimesAndOnlyToTheWeb) {
  server_.serve("/file.gguf", {.body = bytes(2048)});
  for (int i = 1; i <= 11; ++i)
    server_.serve("/hop" + std::to_string(i), {.redirect_to = i == 1 ? "/file.gguf" : "/hop" + std::to_string(i - 1)});
  ASSERT_TRUE(fetch("ten", server_.url("/hop10")));
  auto r = fetch("eleven", server_.url("/hop11"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("after 1 attempts: Failed to start download: "));

  // A page's URL may not reach local files, directly or through a redirect.
  const fs::path secret = root_ / "secret.bin";
  testsupport::write_file(secret, bytes(5000));
  server_.serve("/to-file", {.redirect_to = "file://" + secret.string()});
  for (const std::string& url : {server_.url("/to-file"), "file://" + secret.string()}) {
    SCOPED_TRACE(url);
    r = fetch("local", url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("Failed to start download: "));
    EXPECT_FALSE(fs::exists(destination("local")));
  }
}

TEST_F(DownloadTest, SourcesAreTriedInOrder) {
  // A (priority 1, not in China), B (priority 1, in China), C (priority 0, not in China).
  const std::vector<config::DownloadSourceInfo> sources = {
      {"A", server_.url("/a"), false, 1}, {"B", server_.url("/b"), true, 1}, {"C", server_.url("/c"), false, 0}};
  struct Case {
    std::optional<bool> prefer_china;
    std::string shown;
    std::vector<std::string> order;
  };
  const Case cases[] = {{true, "Some(true)", {"/c", "/b", "/a"}}, {false, "Some(false)", {"/c", "/a", "/b"}}, {std::nullopt, "None", {"/c", "/a", "/b"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    FileServer server;  // fresh request log; every path answers 404
    std::vector<config::DownloadSourceInfo> here = sources;
    for (auto& s : here) s.url = server.url(s.url.substr(s.url.rfind('/')));
    LogCapture log("pelzan::utils::downloader");
    auto r = download_model_with_source(context_, services_, "ordered", here, "A", c.prefer_china);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "Failed to download model ordered after 2 attempts: HTTP error: 404 Not Found");
    EXPECT_EQ(r->source, std::nullopt);
    std::vector<std::string> tried;
    for (const auto& path : {"/a", "/b", "/c"}) EXPECT_EQ(server.requests(path).size(), 2u) << path;
    for (const auto& line : log.texts())
      if (line.starts_with("Trying source '")) tried.push_back(line.substr(line.rfind('/')));
    EXPECT_EQ(tried, c.order);
    EXPECT_TRUE(log.has(spdlog::level::info, "Starting download for model ordered with 3 sources, prefer_china: " + c.shown));
    EXPECT_TRUE(log.has(spdlog::level::info,
                        std::string("Selecting source with prefer_china_flag: ") + (c.prefer_china.value_or(false) ? "true" : "false") +
                            R"(, sources: [("A", false, 1), ("B", true, 1), ("C", false, 0)])"));
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 3u * 3u);  // two attempts and the source, each
    EXPECT_TRUE(log.has(spdlog::level::err, "All sources failed for model ordered: " + *r->error));
  }
}

TEST_F(DownloadTest, TheSecondMirrorDeliversAfterTheFirstFailedTwice) {
  server_.serve("/good.gguf", {.body = gguf_bytes(root_ / "fixture.gguf")});
  LogCapture log("pelzan::utils::downloader");
  auto r = download_model_with_source(context_, services_, "mirrored-Q8_0",
                                      {{"first", server_.url("/gone.gguf"), true, 0}, {"second", server_.url("/good.gguf"), true, 1}},
                                      std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DownloadResult{true, "mirrored-Q8_0", destination("mirrored-Q8_0"), std::nullopt, "second"}));
  EXPECT_EQ(server_.requests("/gone.gguf").size(), 2u);
  EXPECT_THAT(pauses_, ElementsAre(2000ms));
  EXPECT_EQ(log.count("Source 'first' failed for model mirrored-Q8_0: Failed to download model mirrored-Q8_0 after 2 attempts: HTTP error: 404 Not Found"), 1u);
  EXPECT_TRUE(log.has(spdlog::level::info, "[ASR] Cache invalidated for downloaded model: mirrored-Q8_0"));
  EXPECT_TRUE(events("download-error").empty());
  EXPECT_EQ(events("download-progress").back().payload["source"], "second");

  // Present now: answered at once, nothing registered or emitted.
  events_.clear();
  auto again = download_model_with_source(context_, services_, "mirrored-Q8_0", {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (DownloadResult{true, "mirrored-Q8_0", destination("mirrored-Q8_0"), std::nullopt, std::nullopt}));
  auto direct = download_model_from_url(context_, services_, "mirrored-Q8_0", server_.url("/good.gguf"), std::nullopt);
  EXPECT_EQ(*direct, (DownloadResult{true, "mirrored-Q8_0", destination("mirrored-Q8_0"), std::nullopt, "local"}));
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadTest, AnEmptySourceListFailsWithAnEmptyError) {
  auto r = download_model_with_source(context_, services_, "nowhere", {}, std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DownloadResult{false, "nowhere", std::nullopt, "", std::nullopt}));
  const auto errors = events("download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.dump(), R"({"error":"","modelId":"nowhere"})");
}

// The catalogue's Qwen3-ASR and SenseVoice models need an architecture this build's recognition
// library does not implement: neither command fetches them, registers them or tells the page of
// a download; a file the user put in place by hand is answered as before.
TEST_F(DownloadTest, ACatalogueModelTheLibraryCannotRunIsRefused) {
  server_.serve("/q.gguf", {.body = bytes(4096)});
  const std::vector<config::DownloadSourceInfo> sources{{"mirror", server_.url("/q.gguf"), true, 0}};
  const struct {
    std::string id, model, architecture;
  } cases[] = {
      {"qwen3-asr-1.7b-Q5_K_M", "qwen3-asr-1.7b", "qwen3_asr"},
      {"qwen3-asr-0.6b", "qwen3-asr-0.6b", "qwen3_asr"},
      {"SenseVoice-Small-Q8_0", "sensevoice-small", "sensevoice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string why = "Model " + c.model + " is not available on this platform: this build's recognition library cannot run " +
                            c.architecture + " models";
    auto with_source = download_model_with_source(context_, services_, c.id, sources, std::nullopt, true);
    ASSERT_FALSE(with_source);
    EXPECT_EQ(with_source.error(), why);
    auto direct = download_model_from_url(context_, services_, c.id, server_.url("/q.gguf"), std::nullopt);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), why);
  }
  EXPECT_TRUE(server_.requests("/q.gguf").empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(services_.download_tasks->downloading_ids().empty());

  const std::string by_hand = destination("qwen3-asr-1.7b-Q5_K_M");
  asr::testing::write_text(by_hand, bytes(4096));
  auto present = download_model_with_source(context_, services_, "qwen3-asr-1.7b-Q5_K_M", sources, std::nullopt, true);
  ASSERT_TRUE(present) << present.error();
  EXPECT_EQ(*present, (DownloadResult{true, "qwen3-asr-1.7b-Q5_K_M", by_hand, std::nullopt, std::nullopt}));
}

TEST_F(DownloadTest, AStaleCacheLeadsToADownload) {
  // The cache says the model is there, but its file is gone.
  asr::AsrModelEntry entry;
  entry.id = "stale";
  entry.downloaded_quants = {"Q8_0"};
  {
    auto guard = services_.asr_model_cache->lock();
    ASSERT_TRUE(guard);
    store_model_cache(**guard, {entry});
  }
  ASSERT_TRUE(check_model_available("stale-Q8_0", std::nullopt, &services_));
  server_.serve("/stale.gguf", {.body = bytes(2000)});
  auto r = download_model_from_url(context_, services_, "stale-Q8_0", server_.url("/stale.gguf"), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DownloadResult{true, "stale-Q8_0", destination("stale-Q8_0"), std::nullopt, "direct"}));
  EXPECT_EQ(server_.requests("/stale.gguf").size(), 1u);
}

TEST_F(DownloadTest, CancelWhileStalledEndsAtOnceAndTriesNoFurtherSource) {
  server_.serve("/stall.gguf", {.body = bytes(100000), .stall_after = 5000});
  server_.serve("/next.gguf", {.body = bytes(3000)});
  auto running = std::async(std::launch::async, [&] {
    return download_model_with_source(context_, services_, "stalled",
                                      {{"slow", server_.url("/stall.gguf"), true, 0}, {"next", server_.url("/next.gguf"), true, 1}},
                                      std::nullopt, true);
  });
  ASSERT_TRUE(server_.wait_stalled());
  // Wait until the first 5,000 bytes are on disk.
  const std::string temp = download_temp_path(destination("stalled"));
  ASSERT_TRUE(pelzan::testsupport::wait_until_true([&] { return fs::exists(temp) && fs::file_size(temp) == 5000; }));
  EXPECT_EQ(config::get_downloading_model_ids(*services_.download_tasks), std::vector<std::string>{"stalled"});

  // A second download of the same model is refused and leaves the first cancellable.
  auto second = download_model_from_url(context_, services_, "stalled", server_.url("/next.gguf"), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (DownloadResult{false, "stalled", std::nullopt, "Download already in progress: stalled", "direct"}));
  EXPECT_TRUE(server_.requests("/next.gguf").empty());

  EXPECT_FALSE(cancel_model_download(services_, "idle"));
  EXPECT_TRUE(cancel_model_download(services_, "stalled"));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DownloadResult{false, "stalled", std::nullopt, "Download cancelled by user", std::nullopt}));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(server_.requests("/next.gguf").empty());
  const auto cancelled = events("download-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload.dump(), R"({"downloaded":5000,"modelId":"stalled"})");
  EXPECT_TRUE(events("download-error").empty());
  EXPECT_TRUE(services_.download_tasks->downloading_ids().empty());
}

TEST_F(DownloadTest, CancelAtAPieceOfADirectDownload) {
  server_.serve("/slow.gguf", {.body = bytes(200000), .piece = 2000, .delay = 20ms});
  auto running = std::async(std::launch::async, [&] {
    return download_model_from_url(context_, services_, "slow", server_.url("/slow.gguf"), std::nullopt);
  });
  const std::string temp = download_temp_path(destination("slow"));
  ASSERT_TRUE(pelzan::testsupport::wait_until_true([&] { return fs::exists(temp) && fs::file_size(temp) >= 6000; }));
  // The partial file is known by its name, and a clean-up leaves it while the download holds it.
  EXPECT_TRUE(core::is_partial_download_name(fs::path(temp).filename().string())) << temp;
  EXPECT_TRUE(core::remove_write_leftovers(fs::path(temp).parent_path(), core::is_partial_download_name,
                                           fs::file_time_type::clock::now() + 1h)
                  .empty());
  EXPECT_TRUE(fs::exists(temp));
  ASSERT_TRUE(cancel_model_download(services_, "slow"));
  auto r = running.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DownloadResult{false, "slow", std::nullopt, "Download cancelled by user: slow", "direct"}));
  EXPECT_FALSE(fs::exists(temp));
  const auto cancelled = events("download-cancelled");
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_GE(cancelled[0].payload["downloaded"].get<std::uint64_t>(), 6000u);
  EXPECT_EQ(cancelled[1].payload.dump(), R"({"downloaded":0,"modelId":"slow"})");
  EXPECT_EQ(server_.requests("/slow.gguf").size(), 1u);
  EXPECT_TRUE(pauses_.empty());

  // Cancelled before the first attempt: no request, no event.
  core::CancelSource source;
  source.cancel();
  events_.clear();
  auto before = fetch("slow", server_.url("/slow.gguf"), 3, source.token());
  EXPECT_EQ(before, std::unexpected(std::string("Download cancelled by user: slow")));
  EXPECT_EQ(server_.requests("/slow.gguf").size(), 1u);
  EXPECT_TRUE(events().empty());

  // No attempts at all.
  auto none = fetch("slow", server_.url("/slow.gguf"), 0);
  EXPECT_EQ(none, std::unexpected(std::string("Failed to download model slow after 0 attempts: ")));
}

// A model file is not bound by the reply limit of the program's other requests: it goes to
// its file chunk by chunk.
TEST_F(DownloadTest, AModelLargerThanTheReplyBoundArrivesWhole) {
  const std::string body = bytes(config::kMaxReplyBytes + 100'000);
  server_.serve("/large.gguf", {.body = body, .piece = 256 * 1024});
  auto done = fetch("large", server_.url("/large.gguf"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(*done), body);
}

// Another account's link at the partial file's name (to a file of the user's, a stand-in for
// ~/.profile), or at the models folder itself (to a folder of the user's): nothing is written
// through it; the link goes aside, the user's file and folder keep every byte, and the model
// arrives in a file of the user's own in a private models folder.
TEST_F(DownloadTest, APartialFileOrModelsFolderAnotherAccountLinkedIsNeverWrittenThrough) {
  if (auto why = testsupport::cannot_make_foreign_files()) GTEST_SKIP() << *why;
  const fs::path bait = root_ / "home" / "bait-profile";
  testsupport::write_file(bait, "# the user's own profile\n");
  const fs::path victim = root_ / "home" / "victim-folder";
  testsupport::write_file(victim / "keep.txt", "the user's");
  const auto bait_before = testsupport::file_state(bait);
  const auto victim_before = testsupport::file_state(victim / "keep.txt");
  const std::string body = gguf_bytes(root_ / "scratch.gguf");
  server_.serve("/my-model.gguf", {.body = body});
  for (const bool folder_link : {false, true}) {
    SCOPED_TRACE(folder_link ? "a link at the models folder" : "a link at the partial file");
    fs::remove_all(models());
    if (folder_link) {
      ASSERT_TRUE(testsupport::make_foreign_link(victim, models()));
    } else {
      fs::create_directories(models());
      ASSERT_TRUE(testsupport::make_foreign_link(bait, download_temp_path(destination("my-model"))));
    }
    auto done = fetch("my-model", server_.url("/my-model.gguf"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(fs::path(*done).parent_path(), models());
    EXPECT_FALSE(fs::is_symlink(models()));
    EXPECT_FALSE(fs::is_symlink(*done));
    EXPECT_EQ(read_file(*done), body);
    const auto made = testsupport::file_state(*done);
    EXPECT_EQ(made.owner, ::geteuid());
    EXPECT_EQ(made.mode, 0600u);
    EXPECT_EQ(testsupport::file_state(bait), bait_before) << "written through the partial file's link";
    EXPECT_EQ(testsupport::file_state(victim / "keep.txt"), victim_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1) << "written in the user's folder";
    // The link itself went aside beside where it was.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(folder_link ? user_data() : models()))
      if (e.path().filename().string().find(".damaged-") != std::string::npos) kept = fs::is_symlink(e.path());
    EXPECT_TRUE(kept);
  }
}

}  // namespace
}  // namespace pelzan::models

namespace pelzan::config {
namespace {

TEST(HttpStatusText, StandardReasonOrUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace pelzan::config

// The model downloads through the real dispatcher, called as the front end calls them, from a
// scripted file server on 127.0.0.1.
#include <gtest/gtest.h>

#include "dispatch/fixture.hpp"
#include "gguf_writer/gguf_writer.hpp"
#include "models/model_paths.hpp"
#include "support/file_server.hpp"
#include "support/log_capture.hpp"

namespace pelzan::dispatch::testing {
namespace {

using testsupport::FileServer;
using testsupport::ServedFile;

class DownloadDispatchTest : public DispatchTest {
 protected:
  // A real GGUF model of about 200 KB.
  std::string model_bytes() {
    gguf_writer::GgufBuilder b;
    b.add_string("general.architecture", "whisper").add_string("general.description", std::string(200'000, 'd'));
    const fs::path scratch = root_ / "fixture.gguf";
    auto written = b.write_file(scratch);
    EXPECT_TRUE(written) << written.error();
    return read_file(scratch);
  }

  Json front_end_call(const std::string& model_id, const std::string& url) {
    return Json{{"modelId", model_id},
                {"sources", Json::array({Json{{"name", "mirror"}, {"url", url}, {"isChinaAccessible", true}, {"priority", 0}}})},
                {"preferredSource", nullptr},
                {"preferChina", true}};
  }

  FileServer server_;
};

TEST_F(DownloadDispatchTest, TheFrontEndsDownloadLandsTheModel) {
  start();
  const std::string model = model_bytes();
  server_.serve("/speech-Q8_0.gguf", {.body = model, .piece = 8192, .delay = std::chrono::milliseconds(2)});
  const std::string id = "speech-Q8_0";
  EXPECT_EQ(invoke("check_model_exists_cmd", {{"modelId", id}}).json, "false");

  auto r = invoke("download_model_with_source", front_end_call(id, server_.url("/speech-Q8_0.gguf")));
  ASSERT_TRUE(r.ok) << r.error();
  const std::string path = (user_data() / "models" / "speech-Q8_0.gguf").string();
  EXPECT_EQ(r.json, R"({"success":true,"modelId":"speech-Q8_0","path":)" + Json(path).dump() + R"(,"error":null,"source":"mirror"})");
  EXPECT_EQ(read_file(path), model);
  EXPECT_EQ(invoke("check_model_exists_cmd", {{"modelId", id}}).json, "true");

  // Progress rises to 100 before the completion.
  std::vector<int> percentages;
  bool complete_seen = false;
  for (const auto& e : h().event_log()) {
    if (e.name == "download-progress") {
      EXPECT_FALSE(complete_seen);
      const Json p = Json::parse(e.payload);
      EXPECT_EQ(p["modelId"], id);
      EXPECT_EQ(p["source"], "mirror");
      EXPECT_EQ(p["total"], model.size());
      percentages.push_back(p["percentage"].get<int>());
    } else if (e.name == "download-complete") {
      complete_seen = true;
      EXPECT_EQ(e.payload, Json({{"modelId", id}, {"path", path}}).dump());
    }
  }
  EXPECT_TRUE(complete_seen);
  ASSERT_GE(percentages.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()));
  EXPECT_EQ(percentages.back(), 100);

  // The request carried the browser-like headers and no Range.
  const auto seen = server_.requests("/speech-Q8_0.gguf");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].has_header("Range"));

  // Present now: the bare-URL command answers from disk.
  auto local = invoke("download_model_from_url", {{"modelId", id}, {"url", server_.url("/speech-Q8_0.gguf")}, {"backend", nullptr}});
  ASSERT_TRUE(local.ok) << local.error();
  EXPECT_EQ(local.value()["source"], "local");
  auto cancel = invoke("cancel_model_download", {{"modelId", id}});
  ASSERT_TRUE(cancel.ok) << cancel.error();
  EXPECT_EQ(cancel.json, "false");
  EXPECT_EQ(server_.requests("/speech-Q8_0.gguf").size(), 1u);
}

TEST_F(DownloadDispatchTest, ADroppedConnectionIsRetriedFromTheFirstByte) {
  start();
  const std::string model = model_bytes();
  server_.serve("/cut.gguf", {.body = model, .drop_after = 50'000, .drop_times = 1});
  testsupport::LogCapture log("pelzan::utils::downloader");
  ASSERT_EQ(h().clock().waiters(), 0);
  auto pending = h().invoke_async("download_model_with_source", front_end_call("cut-Q8_0", server_.url("/cut.gguf")));
  // The pause before the second attempt is a wait on the application's clock.
  ASSERT_TRUE(h().clock().await_waiters(1));
  EXPECT_TRUE(log.has(spdlog::level::info, "Retrying in 2 seconds..."));
  h().clock().advance(std::chrono::seconds(2));
  auto r = pending.wait();
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value()["success"], true) << r.json;
  EXPECT_EQ(read_file(user_data() / "models" / "cut-Q8_0.gguf"), model);
  const auto seen = server_.requests("/cut.gguf");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_FALSE(s.has_header("Range"));
  EXPECT_TRUE(log.contains("Download attempt 1 failed for model cut-Q8_0: Download error: ")) << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(h().events_named("download-error").empty());
}

TEST_F(DownloadDispatchTest, ASourceWithoutItsKeysIsRefusedBeforeTheCommandRuns) {
  start();
  Json call = front_end_call("x-Q8_0", server_.url("/x.gguf"));
  call["sources"][0].erase("priority");
  auto r = invoke("download_model_with_source", call);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("priority"), std::string::npos) << r.error();
  EXPECT_TRUE(server_.requests("/x.gguf").empty());
}

}  // namespace
}  // namespace pelzan::dispatch::testing

// The scene of a dictation: the word a caller names, the classification rules over an
// application identifier and a browser title, the compiled-in tables, and the detection at a
// recording start over the fake platform's foreground window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "editing/scene.hpp"
#include "platform/fake.hpp"
#include "support/log_capture.hpp"

namespace pelzan::editing {
namespace {

using testsupport::LogLines;

// The detection thread logs from a thread of its own: the capture stays attached for the run.
const testsupport::LogCapture& scene_log() {
  static auto& capture = testsupport::process_log_capture({"pelzan::commands::pelzan_scene"}, spdlog::level::info);
  return capture;
}
[[maybe_unused]] const auto& g_attach = scene_log();

constexpr const char* kChrome = "com.google.Chrome";

TEST(SceneWords, ParseAndStore) {
  struct Case {
    const char* word;
    std::uint8_t code;
  } cases[] = {{"chat", 0}, {"email", 1}, {"doc", 2}, {"docs", 2}, {"code", 3}, {"ai", 4},
               {"default", 5}, {"Docs", 6}, {"", 6}, {" chat", 6}, {"mail", 6}};
  for (const auto& c : cases) EXPECT_EQ(parse_scene_id(c.word), c.code) << c.word;

  set_current_scene("docs");
  EXPECT_EQ(current_scene(), SceneCode::Docs);
  set_current_scene("Docs");  // not a name: stored as default, never as 6
  EXPECT_EQ(current_scene(), SceneCode::Default);
  set_current_scene("ai");
  set_current_scene("");
  EXPECT_EQ(current_scene(), SceneCode::Default);
}

TEST(SceneClassification, RulesInTheirOrder) {
  using S = SceneCode;
  struct Case {
    std::optional<std::string_view> id;
    std::optional<std::string_view> title;
    S scene;
  } cases[] = {
      {std::nullopt, "Gmail", S::Default},
      {"com.tencent.xinWeChat", std::nullopt, S::Chat},
      {"com.apple.mail", std::nullopt, S::Email},
      {"com.apple.Notes", std::nullopt, S::Docs},
      {"com.apple.dt.Xcode", std::nullopt, S::Code},
      {"com.microsoft.VSCode", std::nullopt, S::Ai},
      {"com.microsoft.vscode", std::nullopt, S::Default},  // case matters
      {"com.jetbrains", std::nullopt, S::Default},
      {"com.jetbrains.", std::nullopt, S::Code},
      {"com.jetbrains.intellij.ce", std::nullopt, S::Code},
      {"com.google.android.studi", std::nullopt, S::Default},
      {"com.google.android.studio-EAP", std::nullopt, S::Code},
      {kChrome, "(3) Gmail - Inbox", S::Email},
      {kChrome, "Gmail - Claude", S::Ai},  // the table's order decides, not the pieces'
      {kChrome, "ChatGPT", S::Ai},
      {kChrome, "claude-notes", S::Default},
      {kChrome, "Inbox | Outlook", S::Email},
      {kChrome, "Doc \u2013 Google Docs", S::Docs},
      {kChrome, "General \u2014 Slack", S::Chat},
      {kChrome, "Page \u00b7 Notion", S::Docs},
      {kChrome, "  (12 unread) Telegram Web  ", S::Chat},
      {kChrome, "(no close Gmail", S::Default},
      {kChrome, "\u8c46\u5305 - \u804a\u5929", S::Ai},
      {kChrome, "A - B - Middle - Gmail - C", S::Default},  // only the first and last pieces count
      {"com.apple.TextEdit", "Gmail", S::Docs},
      {"org.example.notes", "Gmail", S::Default},  // not a browser
      {kChrome, std::nullopt, S::Default},
      {kChrome, "", S::Default},
      {kChrome, "   \t ", S::Default},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_app_scene(c.id, c.title), c.scene)
        << (c.id ? std::string(*c.id) : "(none)") << " / " << (c.title ? std::string(*c.title) : "(none)");
}

TEST(SceneClassification, TablesHoldTheirEntries) {
  const auto& t = scene_tables();
  EXPECT_EQ(t.apps.size(), 84u);
  std::map<SceneCode, int> per_scene;
  std::set<std::string> ids;
  for (const auto& a : t.apps) {
    ++per_scene[a.scene];
    ids.insert(a.id);
  }
  EXPECT_EQ(ids.size(), 84u);
  EXPECT_EQ(per_scene[SceneCode::Chat], 20);
  EXPECT_EQ(per_scene[SceneCode::Email], 12);
  EXPECT_EQ(per_scene[SceneCode::Docs], 19);
  EXPECT_EQ(per_scene[SceneCode::Code], 16);
  EXPECT_EQ(per_scene[SceneCode::Ai], 17);
  ASSERT_EQ(t.prefixes.size(), 2u);
  EXPECT_EQ(t.prefixes[0].id.size(), 14u);
  EXPECT_EQ(t.prefixes[1].id.size(), 25u);
  EXPECT_EQ(t.browsers.size(), 15u);
  EXPECT_EQ(t.title_separators, (std::vector<std::string>{" - ", " | ", " \u2013 ", " \u2014 ", " \u00b7 "}));
  ASSERT_EQ(t.sites.size(), 36u);
  EXPECT_EQ(t.sites.front().name, "chatgpt");
  EXPECT_EQ(t.sites.back().name, "\u8bed\u96c0");
  for (const auto& b : t.browsers) EXPECT_TRUE(is_browser_app(b));
  EXPECT_FALSE(is_browser_app("com.google.chrome"));
}

class SceneDetection : public ::testing::Test {
 protected:
  platform::FakePlatform fake_;
  const std::uint32_t own_ = static_cast<std::uint32_t>(::getpid());

  void front(std::uint32_t pid) {
    const auto id = fake_.add_window(platform::WindowInfo{0, pid, "app", "App", "Gmail - Inbox"});
    fake_.set_active(id);
  }
};

TEST_F(SceneDetection, OurOwnWindowOrNoneStartsNoThread) {
  LogLines lines(scene_log(), "pelzan::commands::pelzan_scene");
  set_current_scene("code");
  EXPECT_FALSE(detect_scene_async(&fake_.foreground(), own_));  // no window in front
  EXPECT_EQ(current_scene(), SceneCode::Default);
  EXPECT_FALSE(detect_scene_async(nullptr, own_));
  front(own_);
  set_current_scene("code");
  EXPECT_FALSE(detect_scene_async(&fake_.foreground(), own_));
  EXPECT_EQ(current_scene(), SceneCode::Default);
  front(0);
  EXPECT_FALSE(detect_scene_async(&fake_.foreground(), own_));
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(SceneDetection, AForeignWindowIsClassifiedOnAThreadOfItsOwn) {
  LogLines lines(scene_log(), "pelzan::commands::pelzan_scene");
  set_current_scene("chat");
  front(own_ + 1);
  EXPECT_TRUE(detect_scene_async(&fake_.foreground(), own_));
  ASSERT_TRUE(lines.wait("[scene] default"));
  EXPECT_EQ(current_scene(), SceneCode::Default);
  EXPECT_EQ(lines.count("[scene] default"), 1u);
}

}  // namespace
}  // namespace pelzan::editing

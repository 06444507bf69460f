#include "llm/text_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "dictation/script_convert.hpp"
#include "platform/fake.hpp"
#include "support/log_capture.hpp"

namespace pelzan::llm {
namespace {

TEST(TextUtils, ContainsCjkIdeograph) {
  EXPECT_FALSE(contains_cjk_ideograph("，。！"));
  EXPECT_FALSE(contains_cjk_ideograph("かな"));
  EXPECT_FALSE(contains_cjk_ideograph(""));
  EXPECT_TRUE(contains_cjk_ideograph("abc中"));
  EXPECT_TRUE(contains_cjk_ideograph("\u3400"));
  EXPECT_TRUE(contains_cjk_ideograph("\uFA00"));
  EXPECT_TRUE(dictation::contains_chinese("abc中"));
}

TEST(TextUtils, ToTraditionalChinese) { EXPECT_EQ(to_traditional_chinese("汉字"), "漢字"); }

TEST(TextUtils, ConverterWithoutTablesLeavesTextAndBuildsOnce) {
  testsupport::LogCapture logs("pelzan::commands::transcribe");
  dictation::OpenccConverter missing("/nonexistent/s2t.json", "built", "failed: {}");
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> results(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = missing.convert("汉字"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_FALSE(r);
  EXPECT_FALSE(missing.convert("汉字"));
  const auto starting = [&](std::string_view head) {
    std::size_t n = 0;
    for (const auto& t : logs.texts()) n += t.starts_with(head) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(starting("failed: "), 1u);

  dictation::OpenccConverter real("s2t.json", "built", "failed: {}");
  std::vector<std::thread> more;
  for (int i = 0; i < 4; ++i) more.emplace_back([&, i] { results[i] = real.convert("汉字"); });
  for (auto& t : more) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "漢字");
  EXPECT_EQ(logs.count("built"), 1u);
}

TEST(TextUtils, ForegroundIsOtherProcess) {
  platform::FakePlatform fake;
  EXPECT_FALSE(foreground_is_other_process(&fake));  // no active window
  const auto own = fake.add_window({0, static_cast<std::uint32_t>(::getpid()), "pelzan", "Pelzan", "Pelzan"});
  const auto other = fake.add_window({0, 4242, "xterm", "XTerm", "shell"});
  const auto unknown = fake.add_window({0, 0, "x", "X", "?"});
  fake.set_active(own);
  EXPECT_FALSE(foreground_is_other_process(&fake));
  fake.set_active(other);
  EXPECT_EQ(foreground_is_other_process(&fake), 4242u);
  fake.set_active(unknown);
  EXPECT_FALSE(foreground_is_other_process(&fake));
  EXPECT_FALSE(foreground_is_other_process(nullptr));
}

TEST(TextUtils, DropExcludedEntries) {
  std::vector<std::string> entries = {"foo", " FOO ", "Foo", "foo bar", "Fóo", "bar"};
  drop_excluded_entries(entries, {"Foo"});
  EXPECT_EQ(entries, (std::vector<std::string>{"foo bar", "Fóo", "bar"}));
  std::vector<std::string> kept = {"foo"};
  drop_excluded_entries(kept, {"foo "});
  EXPECT_EQ(kept, std::vector<std::string>{"foo"});
  drop_excluded_entries(kept, {});
  EXPECT_EQ(kept, std::vector<std::string>{"foo"});
}

}  // namespace
}  // namespace pelzan::llm

// The connector context block of a dictation: a golden block, the edge cases of matching,
// schedule and names as one table, the 1,800-character limit and the detail reader. The local
// renderings run under TZ=Asia/Shanghai; "now" is 2026-05-01 10:00 there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <limits>

#include "connectors/context_block.hpp"
#include "support/env.hpp"
#include "text/text.hpp"

using namespace pelzan;
using namespace pelzan::connectors;
using ::testing::ElementsAreArray;

namespace {

class ShanghaiTime : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.set(std::nullopt);
    tzset();
  }
  testsupport::EnvVar tz_{"TZ", "Asia/Shanghai"};
  core::WallTime now_ = *parse_rfc3339("2026-05-01T10:00:00+08:00");
};

Item item(ItemKind kind, std::string title, std::optional<std::string> detail = std::nullopt,
          std::optional<std::string> start = std::nullopt) {
  Item i;
  i.kind = kind;
  i.title = std::move(title);
  i.detail = std::move(detail);
  i.start = std::move(start);
  return i;
}

Item note(std::string title) { return item(ItemKind::Note, std::move(title)); }
Item issue(std::string title) { return item(ItemKind::Issue, std::move(title)); }
Item event(std::string title, std::string start, std::optional<std::string> detail = std::nullopt) {
  return item(ItemKind::Event, std::move(title), std::move(detail), std::move(start));
}

// Sources own their items here; the block only borrows them.
struct Sources {
  std::vector<std::vector<Item>> storage;
  std::vector<ContextSource> list;
  Sources(std::initializer_list<std::pair<std::string, std::vector<Item>>> rows) {
    storage.reserve(rows.size());
    for (const auto& [label, items] : rows) storage.push_back(items);
    std::size_t i = 0;
    for (const auto& [label, items] : rows) list.push_back({label, storage[i++], {}});
  }
};

const std::string kHead = std::string("\n\n") + std::string(kContextHeader);

// The lines after the header, or {"<none>"} when there is no block.
std::vector<std::string> body(const std::optional<std::string>& block) {
  if (!block) return {"<none>"};
  EXPECT_EQ(block->rfind(kHead, 0), 0u);
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(*block).substr(kHead.size());
  while (!rest.empty()) {
    EXPECT_EQ(rest[0], '\n');
    rest.remove_prefix(1);
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return lines;
}

}  // namespace

TEST(ContextBlock, MatchableTerms) {
  struct Case {
    std::string term;
    bool matchable;
  };
  const std::vector<Case> cases{
      {"abc", true},     {"ab", false},        {"  ab  ", false},      {"周报", true},
      {"周", false},     {"\u3000周报\u3000", true}, {"かな", true},         {"한국", true},
      {"12345", false},  {"1-2.3", false},     {"a12", true},          {"ªbc", true},
      {"", false},       {"   ", false},       {"é1", false},          {"éé1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_matchable_term(c.term), c.matchable) << c.term;
}

TEST(ContextBlock, Rfc3339Reader) {
  EXPECT_EQ(parse_rfc3339("2026-05-01T02:00:00Z"), parse_rfc3339("2026-05-01T10:00:00+08:00"));
  EXPECT_EQ(*parse_rfc3339("2026-05-01T02:00:00.250z") - *parse_rfc3339("2026-05-01T02:00:00Z"),
            std::chrono::milliseconds(250));
  for (const char* bad : {"2026-05-01", "2026-05-01T02:00:00", "2026-02-30T00:00:00Z", "2026-05-01T24:00:00Z",
                          "2026-05-01T02:00:00+0800", "2026-05-01T02:00:00Z ", "2026-05-01T02:00:00.Z", "soon"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// The wall clock holds 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. A
// date-time past either end is no instant, so its event is left out of the schedule instead of
// landing on some other day (2611-07-08 once read as a time of today).
TEST_F(ShanghaiTime, DatesAtAndPastTheClocksRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_nanos;  // nothing: no instant
  };
  const std::vector<Case> cases = {
      {"1013-06-15T12:00:00Z", std::nullopt},
      {"1677-06-15T12:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
      {"1677-09-20T23:12:44-01:00", -9'223'372'036'000'000'000},
      {"1678-01-01T00:00:00Z", -9'214'560'000'000'000'000},
      {"2262-01-01T00:00:00Z", 9'214'646'400'000'000'000},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"2262-04-12T01:47:16+02:00", 9'223'372'036'000'000'000},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-06-15T12:00:00Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"2611-07-08T15:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59+14:00", std::nullopt},
  };
  std::vector<Item> events;
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    if (c.unix_nanos) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(got->time_since_epoch()).count(), *c.unix_nanos)
          << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
    events.push_back(event(std::string("Event ") + c.text, c.text));
  }
  // Only the event of the hour lands in today's schedule.
  events.push_back(event("Standup", "2026-05-01T10:30:00+08:00"));
  const Sources sources{{"Calendar", events}};
  EXPECT_EQ(body(build_connector_context("", sources.list, now_)),
            (std::vector<std::string>{"近期日程：", "- 05-01 10:30 Standup"}));
}

TEST_F(ShanghaiTime, GoldenBlock) {
  Sources sources{
      {"GitHub",
       {item(ItemKind::Repo, "acme/lighthouse", "A lamp  for\nships"), issue("Fix login"),
        item(ItemKind::Repo, "acme/harbor")}},
      {"Google Calendar",
       {event("Standup", "2026-05-01T14:30:00+08:00", "Room 5"), event("Holiday", "2026-05-02"),
        event("Broken", "tomorrow")}},
      {"Obsidian", {note("lighthouse plan"), item(ItemKind::Note, "周报", "旧的摘要")}},
      {"Notion", {item(ItemKind::Page, "Alpha Release", "")}},
      {"Linear", {item(ItemKind::Team, "Core")}},
      {"提醒事项", {item(ItemKind::Reminder, "买牛奶", "明天")}},
  };
  sources.list[2].detail_reader = [](const Item& i) -> std::optional<std::string> {
    if (i.title == "周报") return "读到的  摘要";
    return std::nullopt;
  };
  const auto block = build_connector_context("Tell the LIGHTHOUSE team about alpha release, 周报 and 买牛奶",
                                             sources.list, now_);
  const std::string expected = kHead +
                               "\n这段话提到的条目："
                               "\n- Notion 页面「Alpha Release」"
                               "\n- GitHub 仓库「acme/lighthouse」：A lamp for ships"
                               "\n- 提醒事项 提醒「买牛奶」：明天"
                               "\n- Obsidian 笔记「周报」：读到的 摘要"
                               "\n近期日程："
                               "\n- 05-01 14:30 Standup（Room 5）"
                               "\n- 05-02 全天 Holiday"
                               "\n可能出现的名称：lighthouse、lighthouse plan、Core、harbor";
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, expected);
  EXPECT_EQ(text::count_chars(*block), 290u);
  EXPECT_EQ(text::count_chars(kContextHeader), 60u);
}

TEST_F(ShanghaiTime, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    Sources sources;
    std::vector<std::string> lines;
  };
  const std::string n31(31, 'n');
  const std::string n30(30, 'm');
  std::vector<Case> cases;
  cases.push_back({"nothing to say", "hello there", Sources{{"GitHub", {issue("Other")}}, {"Empty", {}}}, {"<none>"}});
  cases.push_back({"repo by its last segment, whole title of a note only",
                   "the lighthouse is lit",
                   Sources{{"GitHub", {item(ItemKind::Repo, "acme/lighthouse")}}, {"Obsidian", {note("lighthouse plan")}}},
                   {"这段话提到的条目：", "- GitHub 仓库「acme/lighthouse」", "可能出现的名称：lighthouse、lighthouse plan"}});
  cases.push_back({"case ignored", "we ship alpha release today", Sources{{"Notion", {item(ItemKind::Page, "Alpha Release")}}},
                   {"这段话提到的条目：", "- Notion 页面「Alpha Release」"}});
  cases.push_back({"two Chinese characters match, two letters and digits do not",
                   "写周报 ab 12345",
                   Sources{{"Obsidian", {item(ItemKind::Note, "周报")}}, {"Linear", {issue("ab"), issue("12345")}}},
                   {"这段话提到的条目：", "- Obsidian 笔记「周报」"}});
  cases.push_back({"one title in two sources", "please fix login now",
                   Sources{{"GitHub", {issue("Fix Login")}}, {"Linear", {issue("fix login")}}},
                   {"这段话提到的条目：", "- GitHub 任务「Fix Login」"}});
  cases.push_back({"seven matches, six lines",
                   "alpha bravo charlie delta echo golf lighthouse",
                   Sources{{"Jira", {issue("alpha"), issue("bravo"), issue("charlie"), issue("delta"), issue("echo"),
                                     issue("golf")}},
                           {"GitHub", {item(ItemKind::Repo, "acme/lighthouse")}}},
                   {"这段话提到的条目：", "- GitHub 仓库「acme/lighthouse」", "- Jira 任务「charlie」", "- Jira 任务「alpha」",
                    "- Jira 任务「bravo」", "- Jira 任务「delta」", "- Jira 任务「echo」", "可能出现的名称：lighthouse"}});
  cases.push_back({"timed window ends included",
                   "x",
                   Sources{{"Cal",
                            {event("minus 61", "2026-05-01T00:59:00Z"), event("minus 59", "2026-05-01T01:01:00Z"),
                             event("plus 36h", "2026-05-02T14:00:00Z"), event("plus 36h 1s", "2026-05-02T14:00:01Z"),
                             event("exactly minus 1h", "2026-05-01T09:00:00+08:00")}}},
                   {"近期日程：", "- 05-01 09:00 exactly minus 1h", "- 05-01 09:01 minus 59", "- 05-02 22:00 plus 36h"}});
  cases.push_back({"all-day today and tomorrow, before the midnight event; malformed starts left out",
                   "x",
                   Sources{{"Cal",
                            {event("midnight", "2026-05-02T00:00:00+08:00"), event("day after", "2026-05-03"),
                             event("tomorrow", "2026-05-02", ""), event("yesterday", "2026-04-30"),
                             event("today", "2026-05-01"), event("bad hour", "2026-05-01T25:00:00Z"),
                             event("spaces", " 2026-05-01"), event("no start", "")}}},
                   {"近期日程：", "- 05-01 全天 today", "- 05-02 全天 tomorrow（）", "- 05-02 00:00 midnight"}});
  cases.push_back({"five earliest of six, one event in two calendars once",
                   "x",
                   Sources{{"Cal A",
                            {event("f", "2026-05-01T16:00:00+08:00"), event("b", "2026-05-01T12:00:00+08:00"),
                             event("e", "2026-05-01T15:00:00+08:00"), event("a", "2026-05-01T11:00:00+08:00")}},
                           {"Cal B",
                            {event("d", "2026-05-01T14:00:00+08:00"), event("c", "2026-05-01T13:00:00+08:00"),
                             event("a", "2026-05-01T03:00:00Z")}}},
                   {"近期日程：", "- 05-01 11:00 a", "- 05-01 12:00 b", "- 05-01 13:00 c", "- 05-01 14:00 d",
                    "- 05-01 15:00 e"}});
  cases.push_back({"names: 31 characters never, 30 characters yes",
                   "x", Sources{{"Obsidian", {note(n31), note(n30), note("  "), note("12")}}},
                   {"可能出现的名称：" + n30}});
  cases.push_back({"names alternate over the sources",
                   "x",
                   Sources{{"A", {note("Ann1"), note("Ann2")}},
                           {"B", {note("Bob1"), issue("Bob issue"), note("Bob2"), note("bob1"), note("Bob3")}},
                           {"C", {item(ItemKind::Team, "Cat1")}}},
                   {"可能出现的名称：Ann1、Bob1、Cat1、Ann2、Bob2、Bob3"}});
  for (auto& c : cases) {
    EXPECT_THAT(body(build_connector_context(c.text, c.sources.list, now_)), ElementsAreArray(c.lines)) << c.name;
  }
}

TEST_F(ShanghaiTime, FortyNamesAtMost) {
  std::vector<Item> a, b, c;
  for (int i = 0; i < 20; ++i) {
    a.push_back(note("a-name-" + std::to_string(i)));
    b.push_back(note("b-name-" + std::to_string(i)));
    c.push_back(note("c-name-" + std::to_string(i)));
  }
  std::vector<ContextSource> sources{{"A", a, {}}, {"B", b, {}}, {"C", c, {}}};
  const auto lines = body(build_connector_context("", sources, now_));
  ASSERT_EQ(lines.size(), 1u);
  const std::string_view line = lines[0];
  EXPECT_EQ(std::count(line.begin(), line.end(), '-') / 2, 40);
  EXPECT_TRUE(line.ends_with("c-name-12、a-name-13")) << line;
}

TEST_F(ShanghaiTime, BlockLimit) {
  // Three long mentioned lines, then one that no longer fits, then a short one that still does,
  // then a names line that stops at its room.
  const auto title = [](char c, std::size_t n) { return std::string(n, c); };
  const std::string detail(300, 'd');
  std::vector<Item> jira{item(ItemKind::Issue, title('a', 200), detail), item(ItemKind::Issue, title('b', 199), detail),
                         item(ItemKind::Issue, title('c', 198), detail), item(ItemKind::Issue, title('e', 150), detail),
                         item(ItemKind::Issue, title('f', 50))};
  std::vector<Item> teams;
  for (int i = 0; i < 40; ++i) teams.push_back(item(ItemKind::Team, "team-" + std::to_string(100 + i) + std::string(16, 't')));
  std::string spoken;
  for (const auto& i : jira) spoken += i.title + " ";
  std::vector<ContextSource> sources{{"J", jira, {}}, {"L", teams, {}}};
  const auto block = build_connector_context(spoken, sources, now_);
  ASSERT_TRUE(block.has_value());
  const auto lines = body(block);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[1].starts_with("- J 任务「aaa")) << lines[1];
  EXPECT_TRUE(lines[3].starts_with("- J 任务「ccc")) << lines[3];
  EXPECT_EQ(lines[4], "- J 任务「" + title('f', 50) + "」");
  EXPECT_TRUE(lines[5].starts_with("可能出现的名称：team-100")) << lines[5];
  const std::size_t length = text::count_chars(*block);
  EXPECT_LE(length, kContextBlockLimit);
  EXPECT_EQ(length, 1'786u);
  EXPECT_GT(length + 25, kContextBlockLimit);  // the next name (24 characters and "、") would not fit

  // A block with no room left for even one name gets no names line at all.
  std::vector<Item> wide{item(ItemKind::Issue, title('g', 1'714))};
  std::vector<ContextSource> full{{"J", wide, {}}, {"L", teams, {}}};
  const auto full_lines = body(build_connector_context(title('g', 1'714), full, now_));
  EXPECT_EQ(full_lines.size(), 2u);
}

TEST_F(ShanghaiTime, DetailReader) {
  std::vector<Item> notes{item(ItemKind::Note, "first note", "stored one"), item(ItemKind::Note, "second note", "stored two"),
                          item(ItemKind::Note, "FIRST NOTE", "again"), note("never said")};
  for (int i = 0; i < 6; ++i) notes.push_back(note("extra note " + std::to_string(i)));
  int calls = 0;
  ContextSource vault{"Obsidian", notes, [&calls](const Item& i) -> std::optional<std::string> {
                        ++calls;
                        if (i.title == "first note") return std::string(300, 'x');
                        return std::nullopt;
                      }};
  const auto lines = body(build_connector_context(
      "first note, second note, extra note 0 1 extra note 1 extra note 2 extra note 3 extra note 4 extra note 5", {vault},
      now_));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[1].substr(0, lines[1].find("：")), "- Obsidian 笔记「extra note 0」");
  // Six lines at most, each with at most one read: the repeated title is skipped unread.
  EXPECT_EQ(calls, 6);
  const auto found = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(found("- Obsidian 笔记「first note」"), lines.end());  // shorter score than the extra notes
  calls = 0;
  const auto short_lines = body(build_connector_context("first note and second note", {vault}, now_));
  EXPECT_EQ(short_lines[1], "- Obsidian 笔记「second note」：stored two");
  EXPECT_EQ(short_lines[2], "- Obsidian 笔记「first note」：" + std::string(239, 'x') + "…");
  EXPECT_EQ(calls, 2);
}

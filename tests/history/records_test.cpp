// Records of history.db: adding, paging, replacing, deleting, clearing and searching, the
// coupling to the sync queue, and what opening does to new, old, damaged and busy files.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <utf8proc.h>

#include "fixture.hpp"
#include "history/internal.hpp"

namespace pelzan::history::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(HistoryTest, AddAnswersTheStoredRecordAndKeepsRawContentAsGiven) {
  auto plain = add_history_record({"你好世界", 4, 4, kT0, std::nullopt});
  ASSERT_TRUE(plain) << plain.error();
  const std::string prefix = std::to_string(kT0) + "-";
  ASSERT_EQ(plain->id.size(), prefix.size() + 9) << plain->id;
  EXPECT_TRUE(plain->id.starts_with(prefix)) << plain->id;
  EXPECT_TRUE(std::all_of(plain->id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), plain->id.end(),
                          [](char c) { return c >= '0' && c <= '9'; }))
      << plain->id;
  EXPECT_EQ(plain->content, "你好世界");
  EXPECT_EQ(plain->duration, 4u);
  EXPECT_EQ(plain->word_count, 4u);
  EXPECT_EQ(plain->timestamp, kT0);
  EXPECT_EQ(json::to_text(*plain),
            R"({"id":")" + plain->id + R"(","timestamp":1718000000000,"content":"你好世界","duration":4,"wordCount":4})");

  clock_->advance(std::chrono::milliseconds(3));
  auto empty_raw = add_history_record({"b", 1, 1, kT0 + 1, std::string()});
  ASSERT_TRUE(empty_raw) << empty_raw.error();
  EXPECT_THAT(json::to_text(*empty_raw), HasSubstr(R"("rawContent":"")"));

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE raw_content IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE raw_content = ''"), 1);
  auto listed = load_history();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1], *plain);
  EXPECT_EQ((*listed)[0], *empty_raw);
}

TEST_F(HistoryTest, RecordIdComesFromTheClockAndACollisionFailsTheInsert) {
  // The same clock reading gives the same id for the same timestamp: the second insert hits
  // the primary key and nothing is replaced.
  auto first = add_history_record({"first", 1, 1, kT0, std::nullopt});
  ASSERT_TRUE(first);
  auto second = add_history_record({"second", 1, 1, kT0, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), StartsWith("Failed to insert record: "));
  EXPECT_THAT(second.error(), HasSubstr("UNIQUE"));
  EXPECT_EQ(make_record_id(kT0, clock_->wall_now()), first->id);
  EXPECT_EQ(make_record_id(7, core::WallTime{} - std::chrono::seconds(1)), "7-000000000");

  clock_->advance(std::chrono::milliseconds(1));
  auto third = add_history_record({"third", 1, 1, kT0, std::nullopt});
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(third->id, first->id);
  EXPECT_THAT(contents(*load_history()), ElementsAre("first", "third"));
}

TEST_F(HistoryTest, TimestampBeyondTheSignedRangeIsRefused) {
  auto r = add_history_record({"x", 1, 1, 9'223'372'036'854'775'808ULL, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to insert record: "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(HistoryTest, PagesAreNewestFirstAndPageZeroIsPageOne) {
  for (int i = 0; i < 5; ++i) add(kT0 + static_cast<std::uint64_t>(i) * 1000, "r" + std::to_string(i));
  struct Case {
    std::uint32_t page, size;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, 2, {"r4", "r3"}}, {1, 2, {"r4", "r3"}}, {2, 2, {"r2", "r1"}}, {3, 2, {"r0"}},
      {4, 2, {}},           {1, 0, {}},           {1, 100, {"r4", "r3", "r2", "r1", "r0"}},
  };
  for (const auto& c : cases) {
    auto page = load_history_paged(c.page, c.size);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(contents(*page), c.want) << "page " << c.page << " size " << c.size;
  }
  auto far = load_history_paged(4'294'967'295u, 4'294'967'295u);
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error(), StartsWith("Failed to query history: "));
}

TEST_F(HistoryTest, RowsThatDoNotConvertAreLeftOutOfLists) {
  add(kT0, "good");
  exec(
      "INSERT INTO history VALUES ('neg', -5, 'negative time', 1, 1, NULL);"
      "INSERT INTO history VALUES ('long', 1718000000500, 'long duration', 4294967296, 1, NULL);"
      "INSERT INTO history VALUES ('blob', 1718000000600, 'raw blob', 1, 1, x'00');");
  EXPECT_THAT(contents(*load_history()), ElementsAre("good"));
}

TEST_F(HistoryTest, SaveReplacesEverythingOrNothing) {
  add(kT0, "old");
  exec("INSERT INTO day_diary VALUES ('2024-06-01', 's', 'f', 1)");
  const std::vector<HistoryRecord> fresh = {{"a", kT0 + 10, "A", 1, 2, "raw a"}, {"b", kT0 + 20, "B", 3, 4, {}}};
  ASSERT_TRUE(save_history(fresh));
  EXPECT_THAT(contents(*load_history()), ElementsAre("B", "A"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary"), 0);
  EXPECT_EQ(sync_->calls.back(), "prune");

  const std::vector<HistoryRecord> twice = {{"x", kT0, "X", 1, 1, {}}, {"x", kT0 + 1, "Y", 1, 1, {}}};
  auto r = save_history(twice);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to insert record: "));
  EXPECT_THAT(contents(*load_history()), ElementsAre("B", "A"));

  sync_->fail_on = "prune";
  EXPECT_EQ(save_history({}).error(), "prune failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 2);
}

TEST_F(HistoryTest, SaveArgumentIsReadWithTheRecordRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"([{"id":"a","timestamp":1,"content":"c","duration":2,"wordCount":3,"rawContent":null,"extra":1}])", nullptr},
      {R"([{"id":"a","timestamp":1,"content":"c","duration":2}])", "missing field `wordCount`"},
      {R"([{"id":"a","id":"b","timestamp":1,"content":"c","duration":2,"wordCount":3}])", "duplicate field `id`"},
      {R"([{"id":"a","timestamp":-1,"content":"c","duration":2,"wordCount":3}])", "invalid value"},
      {R"([{"id":"a","timestamp":1.5,"content":"c","duration":2,"wordCount":3}])", "invalid type"},
      {R"([{"id":"a","timestamp":1,"content":"c","duration":4294967296,"wordCount":3}])", "invalid value"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<std::vector<HistoryRecord>>(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE((*r)[0].raw_content.has_value());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST_F(HistoryTest, DeleteRemovesTheRecordAndOnlyTheDiaryOfItsDay) {
  const auto a = add(static_cast<std::uint64_t>(local_ms(2024, 6, 14, 23, 59)), "june 14");
  add(static_cast<std::uint64_t>(local_ms(2024, 6, 15, 0, 1)), "june 15");
  exec("INSERT INTO day_diary VALUES ('2024-06-14', 's', 'f', 1); INSERT INTO day_diary VALUES ('2024-06-15', 's', 'f', 1)");

  ASSERT_TRUE(delete_history_record(a.id));
  EXPECT_THAT(contents(*load_history()), ElementsAre("june 15"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary WHERE date = '2024-06-15'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary"), 1);

  EXPECT_TRUE(delete_history_record("no-such-id"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 1);
}

TEST_F(HistoryTest, ClearEmptiesRecordsAndDiariesButKeepsTheRetentionSetting) {
  add(kT0, "a");
  exec("INSERT INTO day_diary VALUES ('2024-06-10', 's', 'f', 1)");
  ASSERT_TRUE(set_history_retention(365));
  ASSERT_TRUE(clear_history());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM day_diary"), 0);
  EXPECT_EQ(get_history_retention()->days, 365u);
}

TEST_F(HistoryTest, SearchMatchesContentAndRawContentIgnoringCase) {
  add(kT0 + 1, "Meeting notes for Monday");
  add(kT0 + 2, "polished text", "Raw ABC spoken");
  add(kT0 + 3, "Grüße an ÄRZTE");
  add(kT0 + 4, "今天天气很好");
  add(kT0 + 5, "another meeting");
  struct Case {
    const char* query;
    std::uint32_t limit;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"meeting", 10, {"another meeting", "Meeting notes for Monday"}},
      {"  MEETING\u3000", 10, {"another meeting", "Meeting notes for Monday"}},
      {"abc", 10, {"polished text"}},
      {"ärzte", 10, {"Grüße an ÄRZTE"}},
      {"天气", 10, {"今天天气很好"}},
      {"meeting", 1, {"another meeting"}},
      {"nothing like this", 10, {}},
      {"   ", 2, {"another meeting", "今天天气很好"}},
  };
  for (const auto& c : cases) {
    auto found = search_history(c.query, c.limit);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(contents(*found), c.want) << "query '" << c.query << "'";
  }
}

// Texts of mixed scripts and cases for the search tests, from a fixed seed, and the queries
// asked of them.
class MixedTexts {
 public:
  std::string next_text() {
    static const char* const kPieces[] = {"Meeting", "MEETING", "meeting", "İstanbul", "istanbul", "\u212Aelvin",
                                          "kelvin", "ÄRZTE", "ärzte", "Straße", "ΣΊΣΥΦΟΣ", "σίσυφος", "会议", "会",
                                          "天气很好", "今天", "Zephyrine", "a", "A", " ", "\u3000", "x\xFFy", "İ"};
    std::string t;
    for (std::uint64_t n = 1 + next() % 4; n > 0; --n)
      t += std::string(kPieces[next() % std::size(kPieces)]) + (next() % 2 ? " " : "");
    return t;
  }
  std::uint64_t next() { return seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL, seed_ >> 33; }

  inline static const std::vector<std::string> kQueries = {
      "meeting", "MEETING", "İstanbul", "istanbul", "i̇", "İ", "kelvin", "\u212Aelvin", "ärzte",
      "STRASSE", "straße",  "σίσυφος",  "ΣΊΣΥΦΟΣ",  "会", "会议", "天气", "今", "zephyrine",
      "a",       "x\xFFy",  "",         "   ",      "\u3000", "not anywhere", "ing i", "e\n"};

 private:
  std::uint64_t seed_ = 7;
};

std::vector<std::string> ids(const std::expected<std::vector<HistoryRecord>, std::string>& records) {
  std::vector<std::string> out;
  if (!records) return {"error: " + records.error()};
  for (const auto& r : *records) out.push_back(r.id);
  return out;
}

// The search over the texts kept in memory gives exactly what one ordered pass over every row
// gives, on a corpus of mixed scripts and cases, after changes made by other connections too.
TEST_F(HistoryTest, SearchAgreesWithAPlainScan) {
  MixedTexts texts;
  for (int i = 0; i < 300; ++i) {
    // Every fifth record shares its time stamp with the one before it.
    const std::int64_t ts = kT0 + 1000 * (i - (i % 5 == 4 ? 1 : 0));
    if (texts.next() % 3 == 0) add(ts, texts.next_text(), texts.next_text());
    else add(ts, texts.next_text());
  }
  auto compare = [&](const std::string& when) {
    for (const auto& q : MixedTexts::kQueries)
      for (std::uint32_t limit : {1u, 7u, 50u, 1000u})
        EXPECT_EQ(ids(search_history(q, limit)), ids(detail::search_history_by_scan(q, limit)))
            << when << ": query '" << q << "', limit " << limit;
  };
  compare("first search");
  // Changes through the history's own operations and through another connection.
  add(kT0 + 500'000, "a brand new Meeting about 会议");
  compare("after an add");
  exec("UPDATE history SET raw_content = 'zephyrine spoken' WHERE rowid = 3");
  exec("DELETE FROM history WHERE rowid IN (5, 6, 7)");
  compare("after another connection's changes");
  ASSERT_TRUE(clear_history());
  compare("after clearing");
}

// The kept texts are brought up to date from the log of changed rows, change after change,
// and answer every query exactly as texts read whole for that query do; only a change of more
// rows than the log keeps has them read whole again.
TEST_F(HistoryTest, SearchTextsKeptUpToDateAnswerAsTextsReadWhole) {
  MixedTexts texts;
  for (int i = 0; i < 200; ++i) {
    const std::int64_t ts = kT0 + 1000 * (i - (i % 4 == 3 ? 1 : 0));
    if (texts.next() % 3 == 0) add(ts, texts.next_text(), texts.next_text());
    else add(ts, texts.next_text());
  }
  const std::int64_t old_day = local_ms(2024, 5, 1, 12);  // 45 days before the clock's today
  std::vector<std::string> added;
  struct Change {
    const char* what;
    std::function<void()> run;
    bool reads_whole = false;
  };
  const std::vector<Change> changes = {
      {"the first search", [] {}, true},
      {"a dictation, the newest record", [&] { add(kT0 + 900'000, "one more Meeting 会议"); }},
      {"a record between two others, in a tie of time stamps",
       [&] { add(kT0 + 50'000, texts.next_text(), "zephyrine raw"); }},
      {"a record older than every other", [&] { add(kT0 - 5'000, "the oldest meeting"); }},
      {"records of an old day for the sweep, more than are put in one by one",
       [&] {
         for (int i = 0; i < 20; ++i) add(static_cast<std::uint64_t>(old_day + i % 7), "old Meeting " + std::to_string(i));
       }},
      {"an edit of the text", [&] { exec("UPDATE history SET content = 'ÄRZTE kelvin' WHERE rowid = 10"); }},
      {"an edit of the text before polishing to none",
       [&] { exec("UPDATE history SET raw_content = NULL WHERE rowid IN (SELECT rowid FROM history WHERE raw_content IS NOT NULL LIMIT 3)"); }},
      {"an edit of the time stamp, moving the record",
       [&] { exec("UPDATE history SET timestamp = " + std::to_string(kT0 + 120'000) + " WHERE rowid = 20"); }},
      {"an edit of the time stamp to one another record has",
       [&] { exec("UPDATE history SET timestamp = " + std::to_string(kT0 + 30'000) + " WHERE rowid = 21"); }},
      {"a deletion through the history",
       [&] {
         auto page = load_history_paged(1, 5);
         ASSERT_TRUE(page && page->size() == 5);
         ASSERT_TRUE(delete_history_record((*page)[2].id));
       }},
      {"deletions by another connection", [&] { exec("DELETE FROM history WHERE rowid IN (30, 31, 32, 60)"); }},
      {"an add, an edit and a deletion of one record between two searches",
       [&] {
         const auto r = add(kT0 + 77'000, "short lived meeting");
         exec("UPDATE history SET content = 'kelvin' WHERE id = '" + r.id + "'");
         ASSERT_TRUE(delete_history_record(r.id));
         add(kT0 + 78'000, "会 survives");
       }},
      {"the newest row edited", [&] { exec("UPDATE history SET content = 'Zephyrine' WHERE rowid = (SELECT max(rowid) FROM history)"); }},
      {"the newest row replaced whole by another connection (no trigger reports the row it displaces)",
       [&] {
         exec("INSERT OR REPLACE INTO history (id, timestamp, content, duration, word_count) SELECT id, timestamp, "
              "'replaced kelvin', duration, word_count FROM history WHERE rowid = (SELECT max(rowid) FROM history)");
       }},
      {"the replacement deleted and the displaced row's rowid taken again",
       [&] {
         exec("DELETE FROM history WHERE rowid = (SELECT max(rowid) FROM history)");
         add(kT0 + 3'000, "meeting in the old rowid");
       }},
      {"a retention sweep",
       [&] {
         ASSERT_TRUE(set_history_retention(30));
         ASSERT_TRUE(load_history_paged(1, 10));
         ASSERT_TRUE(set_history_retention(std::nullopt));
       }},
      {"more changes than the log keeps",
       [&] {
         auto all = load_history_paged(1, 1000);
         ASSERT_TRUE(all);
         std::vector<HistoryRecord> many = *all;
         for (int i = 0; i < 1100; ++i) {
           HistoryRecord r = many[static_cast<std::size_t>(i) % all->size()];
           r.id += "-copy" + std::to_string(i);
           r.timestamp += static_cast<std::uint64_t>(i % 7);
           many.push_back(std::move(r));
         }
         ASSERT_TRUE(save_history(many));
       },
       true},
      {"a dictation after the texts were read whole", [&] { add(kT0 + 1'000'000, "Zephyrine at last"); }},
      {"clearing", [&] { ASSERT_TRUE(clear_history()); }, true},
      {"a dictation into the empty history", [&] { add(kT0, "meeting again"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    ASSERT_NO_FATAL_FAILURE(change.run());
    const std::uint64_t whole_before = detail::search_texts_read_whole_count();
    // Queries of each kind of text (cased, folding to ASCII, caseless scripts, across a
    // segment's end), a few matches and all of them.
    for (const char* q : {"meeting", "İstanbul", "kelvin", "ärzte", "σίσυφος", "会", "会议", "zephyrine", "a", "ing i"})
      for (std::uint32_t limit : {3u, 5000u})
        EXPECT_EQ(ids(search_history(q, limit)), ids(detail::search_history_read_whole(q, limit)))
            << "query '" << q << "', limit " << limit;
    EXPECT_EQ(detail::search_texts_read_whole_count() - whole_before, change.reads_whole ? 1u : 0u);
  }
}

// The search spares lower-casing texts in two cases; both rest on facts of the Unicode
// tables, checked here over every code point.
TEST(HistorySearchText, ShortcutsAgreeWithLowerCasingEveryText) {
  std::string folded;
  for (std::int32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::int32_t lower = utf8proc_tolower(cp);
    if (lower < 0x80) {
      EXPECT_TRUE(cp == 0x130 || cp == 0x212A) << std::hex << cp;
    }
    if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7FF)) {
      EXPECT_EQ(lower, cp) << std::hex << cp;
    }
  }
  struct Case {
    const char* needle;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"istanbul", "\u0130stanbul", true},   {"kelvin", "\u212Aelvin", true}, {"KELVIN", "kelvin", true},
      {"ß", "STRASSE \u1E9E", true},         {"天气", "今天天气很好", true},    {"天气", "今天天很好", false},
      {"ärzte", "GRÜSSE AN ÄRZTE", true},    {"abc", "xAbC", true},             {"abc", "a-b-c", false},
      {"Σ", "λόγος", false},                  {"σ", "ΛΟΓΟΣ", true},              {"  ", "anything", true},
  };
  for (const auto& c : cases) {
    detail::FoldedNeedle needle(c.needle);
    EXPECT_EQ(needle.found_in(c.text), c.found) << c.needle << " in " << c.text;
    detail::fold_case(c.text, folded);
    std::string want;
    detail::fold_case(detail::trim_unicode_space(c.needle), want);
    EXPECT_EQ(folded.find(want) != std::string::npos, c.found) << "lower-cased: " << c.needle << " in " << c.text;
  }
}

TEST_F(HistoryTest, ChangesAndTheirSyncEntriesAreKeptOrRolledBackTogether) {
  sync_->active = true;
  sync_->account = "acct";
  const auto kept = add(kT0, "queued");
  EXPECT_EQ(sync_->calls.back(), "upsert:" + kept.id + ":acct");
  EXPECT_EQ(sync_->wakes, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_sync_outbox"), 1);

  sync_->fail_on = "upsert";
  auto failed = add_history_record({"lost", 1, 1, kT0 + 1, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to queue history sync change: test");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history_sync_outbox"), 1);
  EXPECT_EQ(sync_->wakes, 1);

  sync_->fail_on = "delete";
  EXPECT_FALSE(delete_history_record(kept.id));
  EXPECT_TRUE(sync_->record_present_at_delete);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 1);

  sync_->fail_on = "clear";
  EXPECT_FALSE(clear_history());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(sync_->calls.back(), "clear:acct");

  sync_->fail_on.reset();
  ASSERT_TRUE(delete_history_record(kept.id));
  EXPECT_EQ(sync_->wakes, 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history"), 0);

  sync_->active = false;  // synchronisation off: nothing queued, nobody woken
  add(kT0 + 2, "local only");
  ASSERT_TRUE(clear_history());
  EXPECT_EQ(sync_->wakes, 2);
}

TEST_F(HistoryTest, FirstOpenCreatesTheWholeSchema) {
  ASSERT_TRUE(load_history());
  ASSERT_TRUE(get_audio_history_status());
  for (const char* name : {"history", "stats", "day_diary", "history_sync_state", "history_sync_outbox",
                           "history_sync_rows", "history_audio", "history_audio_prefs"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + name + "'"), 1)
        << name;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_history_timestamp'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='history_audio_follow_history'"), 1);
}

TEST_F(HistoryTest, AnOlderFileGainsTheRawContentColumn) {
  exec(
      "CREATE TABLE history (id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, content TEXT NOT NULL,"
      " duration INTEGER NOT NULL, word_count INTEGER NOT NULL);"
      "INSERT INTO history VALUES ('old', 1718000000000, 'from before', 2, 2);");
  auto listed = load_history();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].content, "from before");
  EXPECT_FALSE((*listed)[0].raw_content.has_value());
  add(kT0, "new", "raw");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE raw_content = 'raw'"), 1);
}

// A foreign file or another program's database at the path is never written over: it is kept
// aside as it is (damaged_db_test.cpp holds the cases), and the history begins anew.
TEST_F(HistoryTest, AForeignFileAtTheDatabasePathIsNeverOverwritten) {
  std::filesystem::create_directories(db_path().parent_path());
  const std::string foreign = "these are not the bytes of a database\n" + std::string(4096, 'x');
  { std::ofstream(db_path(), std::ios::binary) << foreign; }

  ASSERT_TRUE(add_history_record({"x", 1, 1, kT0, std::nullopt}));
  EXPECT_EQ(read_file(db_path().string() + ".damaged-20240615-063000"), foreign);
  EXPECT_EQ(load_history()->size(), 1u);
}

TEST_F(HistoryTest, AnotherProgramsDatabaseIsRefusedUntouched) {
  exec("CREATE TABLE history (url TEXT, title TEXT); INSERT INTO history VALUES ('https://example.org', 'page');");
  const std::string before = read_file(db_path());
  ASSERT_TRUE(add_history_record({"x", 1, 1, kT0, std::nullopt}));
  EXPECT_EQ(read_file(db_path().string() + ".damaged-20240615-063000"), before);
  EXPECT_EQ(get_history_count().value_or(0), 1u);
}

TEST_F(HistoryTest, OpeningReportsTheSyncReconciliation) {
  sync_->reconcile_removes = true;
  ASSERT_TRUE(load_history());
  EXPECT_EQ(sync_changed_, 1);
  ASSERT_TRUE(load_history());
  EXPECT_EQ(sync_changed_, 1);

  sync_->fail_on = "reconcile";
  auto r = add_history_record({"x", 1, 1, kT0, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read history sync state: test");
}

TEST_F(HistoryTest, ConcurrentWritersWaitForEachOtherAndAllSucceed) {
  ASSERT_TRUE(set_history_retention(365));
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Adds read the retention after their commit, deletes and retention changes read before
        // they write: deferred transactions would fail here with "database is locked".
        auto r = add_history_record({"t" + std::to_string(t), 1, 1, kT0 + static_cast<std::uint64_t>(t * 1000 + i),
                                     std::nullopt});
        std::expected<void, std::string> ok;
        if (!r) ok = std::unexpected(r.error());
        if (ok && i % 5 == 0) ok = delete_history_record(r->id);
        if (ok && i % 7 == 0) {
          auto s = set_history_retention(365);
          if (!s) ok = std::unexpected(s.error());
        }
        if (!ok) {
          ++failures;
          errors[t] = ok.error();
        }
        clock_->advance(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3];
  EXPECT_EQ(*get_history_count(), static_cast<std::uint64_t>(kThreads * 12));
}

TEST_F(HistoryTest, WritersWaitWhileAnotherConnectionHoldsTheWriteLock) {
  const auto victim = add(kT0, "to delete");
  auto holder = raw();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO history VALUES ('held', 1717999999999, 'held', 1, 1, NULL);"));

  // Each of these reads before it writes (the sync queue reads its state first); they must
  // all wait for the lock instead of failing at once with "database is locked".
  std::vector<std::function<std::expected<void, std::string>()>> writers = {
      [&]() -> std::expected<void, std::string> {
        auto r = add_history_record({"waiting", 1, 1, kT0 + 1, std::nullopt});
        if (!r) return std::unexpected(r.error());
        return {};
      },
      [&] { return delete_history_record(victim.id); },
      [&]() -> std::expected<void, std::string> {
        auto r = set_history_retention(365);
        if (!r) return std::unexpected(r.error());
        return {};
      },
      [&]() -> std::expected<void, std::string> {
        auto r = set_audio_history_enabled(true);
        if (!r) return std::unexpected(r.error());
        return {};
      },
  };
  std::atomic<int> finished{0};
  std::vector<std::string> results(writers.size(), "not run");
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = writers[i]();
      results[i] = r ? "ok" : r.error();
      ++finished;
    });
  }
  // Release the lock well inside the five-second busy timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(finished.load(), 0);
  ASSERT_TRUE(holder.exec("COMMIT"));
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "ok") << "writer " << i;
  EXPECT_THAT(contents(*load_history()), ElementsAre("waiting", "held"));
}

}  // namespace
}  // namespace pelzan::history::test

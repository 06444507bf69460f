// The history sync's local side on real history.db files: the state, the account key, the
// queue as the history operations call it, pulled pages, the push bookkeeping and the mode
// transitions.
#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "cloud/sync/local.hpp"
#include "cloud/sync/queue.hpp"
#include "config/paths.hpp"
#include "history/commands.hpp"
#include "history/history.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::cloud::sync {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;

constexpr std::string_view kAlice = "alice@example.com";
constexpr std::string_view kBob = "bob@example.com";

class SyncLocal : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("sync-local");
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  EnvVar tz_{"TZ", std::string("Asia/Shanghai")};
  std::unique_ptr<CloudAccount> account_;
  int changed_events_ = 0;
  int wakes_ = 0;

  void SetUp() override {
    ::tzset();
    CloudAccount::Options o;
    o.data_dir = [this]() -> std::expected<fs::path, std::string> { return root_ / "app"; };
    o.emit = [](std::string_view, std::string) {};
    fs::create_directories(root_ / "app");
    account_ = std::make_unique<CloudAccount>(o);
    history::Services s;
    s.sync = std::make_shared<HistorySyncQueue>(*account_, [this] { ++wakes_; });
    s.sync_changed = [this] { ++changed_events_; };
    history::install_services(std::move(s));
  }
  void TearDown() override {
    history::install_services({});
    ::unsetenv("TZ");
    ::tzset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void sign_in(std::string_view email) { ASSERT_TRUE(account_->save_session(Session{"tok", std::string(email), ""})); }
  void sign_out() { ASSERT_TRUE(account_->save_session(std::nullopt)); }
  static std::string key(std::string_view email) { return *sync_account_key(email); }

  Connection db() {
    auto c = history::open_history_db();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // Writes the state as it stands (in its own transaction).
  void put_state(const HistorySyncState& s) {
    auto c = db();
    auto tx = history::WriteTransaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(save_sync_state(c, s));
    ASSERT_TRUE(tx->commit());
  }
  HistorySyncState state() {
    auto c = db();
    return read_sync_state(c).value();
  }
  // Sync on for alice in generation g1, signed in as alice.
  void activate(std::string_view generation = "g1") {
    sign_in(kAlice);
    auto c = db();
    ASSERT_TRUE(activate_history_sync(c, key(kAlice), generation));
  }
  std::string add(const std::string& content, std::uint64_t timestamp = 1'700'000'000'000ULL) {
    auto r = history::add_history_record({content, 3, 1, timestamp, std::nullopt});
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : std::string();
  }
  // The outbox in rowid order: id, op, ver, generation.
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> outbox() {
    auto c = db();
    auto st = c.prepare("SELECT id, op, ver, generation FROM history_sync_outbox ORDER BY rowid").value();
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> out;
    while (st.step().value())
      out.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)), st.column_int(2),
                       std::string(st.column_text(3)));
    return out;
  }
  std::optional<std::string> origin(const std::string& id) {
    auto c = db();
    auto st = c.prepare("SELECT origin || ':' || generation FROM history_sync_rows WHERE id = ?1").value();
    EXPECT_TRUE(st.bind(1, std::string_view(id)));
    if (!st.step().value()) return std::nullopt;
    return std::string(st.column_text(0));
  }
  std::int64_t count(std::string_view sql) {
    auto c = db();
    auto st = c.prepare(sql).value();
    EXPECT_TRUE(st.step().value());
    return st.column_int(0);
  }
  void exec(std::string_view sql) {
    auto c = db();
    ASSERT_TRUE(c.exec(sql));
  }
};

TEST_F(SyncLocal, ReadingTheState) {
  EXPECT_EQ(state(), HistorySyncState{});
  {
    auto c = db();
    EXPECT_EQ(json::to_text(sync_status_of(c, std::nullopt).value()),
              R"({"state":"off","signedIn":false,"pending":0,"removalPending":false,"removalNeedsOtherAccount":false,"lastError":null,"lastSyncAt":null})");
  }
  exec("INSERT INTO history_sync_state VALUES ('enabled','1'),('account','a'),('generation',''),('other','x')");
  EXPECT_FALSE(state().enabled);
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  for (const Case& c : {Case{"+42", 42}, Case{"-1", 0}, Case{"12a", 0}, Case{"", 0}, Case{"123456789012345678901", 0},
                        Case{"18446744073709551615", 18446744073709551615ULL}, Case{"+", 0}}) {
    exec("INSERT OR REPLACE INTO history_sync_state VALUES ('cursor','" + c.text + "')");
    EXPECT_EQ(state().cursor, c.want) << c.text;
  }
}

TEST_F(SyncLocal, TheStatusOfEachMode) {
  HistorySyncState s;
  s.enabled = true;
  s.account = key(kAlice);
  s.generation = "g1";
  s.removal_generation = "g0";
  s.last_error = "network";
  s.last_sync_at = 5;
  put_state(s);
  auto status = [&](std::optional<std::string> current) {
    auto c = db();
    return sync_status_of(c, current).value();
  };
  EXPECT_EQ(status(std::nullopt).state, "signedOut");
  EXPECT_EQ(status(key(kAlice)).state, "active");
  EXPECT_EQ(status(key(kBob)).state, "otherAccount");
  EXPECT_EQ(status(key(kBob)).last_sync_at, 5u);
  // A removal without an account needs no other account while nobody is signed in.
  EXPECT_FALSE(status(std::nullopt).removal_needs_other_account);
  EXPECT_TRUE(status(key(kBob)).removal_needs_other_account);
  s.enabled = false;
  put_state(s);
  EXPECT_EQ(status(key(kAlice)).state, "off");
}

TEST_F(SyncLocal, TheAccountKey) {
  const auto k = sync_account_key(" Alice@Example.COM\t");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 64u);
  EXPECT_EQ(k, sync_account_key("alice@example.com"));
  EXPECT_NE(k, sync_account_key("bob@example.com"));
  EXPECT_EQ(sync_account_key("ÉMILE@example.com"), sync_account_key("émile@example.com"));
  EXPECT_FALSE(sync_account_key("alice.example.com"));
  EXPECT_FALSE(sync_account_key("   "));
  EXPECT_EQ(rejected_token_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SyncLocal, QueueMatrix) {
  // Sync off: nothing is queued.
  sign_in(kAlice);
  add("off");
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(wakes_, 0);

  activate("g1");
  const std::string a = add("active");
  EXPECT_EQ(outbox(), (decltype(outbox()){{a, "upsert", 1, "g1"}}));
  EXPECT_EQ(origin(a), "local:g1");
  EXPECT_EQ(wakes_, 1);

  // Another account, or nobody: added records are not queued, deletions of tracked ones are.
  sign_in(kBob);
  const std::string b = add("bob");
  sign_out();
  const std::string c = add("signed out");
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_FALSE(origin(b));
  ASSERT_TRUE(history::delete_history_record(a));
  EXPECT_EQ(outbox(), (decltype(outbox()){{a, "delete", 2, "g1"}}));
  EXPECT_FALSE(origin(a));
  EXPECT_EQ(wakes_, 2);
  // An untracked record's deletion queues nothing.
  ASSERT_TRUE(history::delete_history_record(c));
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_EQ(wakes_, 2);
}

TEST_F(SyncLocal, QueueingKeepsThePlaceAndRaisesTheVersion) {
  activate("g1");
  const std::string a = add("first");
  const std::string b = add("second");
  {
    auto c = db();
    auto tx = history::WriteTransaction::begin(c).value();
    ASSERT_TRUE(queue_history_upsert(c, a, key(kAlice)).value());
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(outbox(), (decltype(outbox()){{a, "upsert", 2, "g1"}, {b, "upsert", 1, "g1"}}));

  // Tracked in an older generation: the deletion drops the outbox row and queues nothing.
  exec("UPDATE history_sync_rows SET generation = 'g0' WHERE id = '" + b + "'");
  ASSERT_TRUE(history::delete_history_record(b));
  EXPECT_EQ(outbox(), (decltype(outbox()){{a, "upsert", 2, "g1"}}));
}

TEST_F(SyncLocal, ClearingTwiceKeepsTheFirstPendingClear) {
  activate("g1");
  add("x");
  ASSERT_TRUE(history::clear_history());
  EXPECT_EQ(state().pending_clear, "g1");
  EXPECT_TRUE(outbox().empty());
  {
    auto c = db();
    ASSERT_TRUE(activate_history_sync(c, key(kAlice), "g2"));  // a new generation, pending clear dropped
  }
  HistorySyncState s = state();
  s.pending_clear = "g1";
  put_state(s);
  const int before = wakes_;
  ASSERT_TRUE(history::clear_history());
  EXPECT_EQ(state().pending_clear, "g1");
  EXPECT_EQ(wakes_, before + 1);
}

TEST_F(SyncLocal, AFailingQueueRollsTheHistoryChangeBack) {
  activate("g1");
  exec("DROP TABLE history_sync_outbox; CREATE TABLE history_sync_outbox (id TEXT PRIMARY KEY, generation TEXT NOT NULL, "
       "op TEXT NOT NULL CHECK (op IN ('none')), ver INTEGER NOT NULL)");
  auto r = history::add_history_record({"lost?", 1, 1, 1'700'000'000'000ULL, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to queue history sync change: ")) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_sync_rows"), 0);
}

TEST_F(SyncLocal, PruningAfterAReplace) {
  activate("g1");
  const std::string a = add("a");
  ASSERT_TRUE(history::save_history({}));
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(origin(a));
}

PullPage page(std::string generation, std::uint64_t cursor, std::vector<PullChange> changes) {
  return PullPage{std::move(generation), cursor, false, std::move(changes)};
}
PullChange upsert(std::string id, std::string content, std::uint64_t ts = 1'700'000'000'000ULL) {
  return PullChange{1, std::move(id), WireRecord{ts, std::move(content), 2, 1}};
}
PullChange deletion(std::string id) { return PullChange{1, std::move(id), std::nullopt}; }

TEST_F(SyncLocal, ApplyingPulledPages) {
  activate("g1");
  const std::string local = add("mine");         // tracked 'local'
  sign_out();
  const std::string untracked = add("untracked");  // not tracked
  sign_in(kAlice);
  auto apply = [&](const PullPage& p) {
    auto c = db();
    auto r = apply_pull_page(c, "g1", p);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::optional<std::uint64_t>{};
  };
  auto content = [&](const std::string& id) -> std::optional<std::string> {
    auto c = db();
    auto st = c.prepare("SELECT content FROM history WHERE id = ?1").value();
    EXPECT_TRUE(st.bind(1, std::string_view(id)));
    if (!st.step().value()) return std::nullopt;
    return std::string(st.column_text(0));
  };

  // Another generation: nothing, and the cursor stays.
  EXPECT_EQ(apply(page("g2", 9, {upsert("r1", "x")})), std::nullopt);
  EXPECT_EQ(state().cursor, 0u);
  // An empty page moves the cursor; a lower one does not move it back.
  EXPECT_EQ(apply(page("g1", 10, {})), 0u);
  EXPECT_EQ(apply(page("g1", 4, {})), 0u);
  EXPECT_EQ(state().cursor, 10u);

  const std::string id64(64, 'a');
  const std::string big(100'000, 'x');
  const std::string too_big(100'001, 'x');
  EXPECT_EQ(apply(page("g1", 11,
                       {upsert("abc_DEF-123", "new"), upsert(id64, big), upsert("", "e"), upsert(std::string(65, 'a'), "l"),
                        upsert("a.b", "d"), upsert("a b", "s"), upsert("é", "u"), upsert("r0", "zero", 0),
                        upsert("r-big", too_big), upsert(untracked, "overwrite?"), upsert(local, "pending wins"),
                        deletion("never-tracked")})),
            2u);
  EXPECT_EQ(content("abc_DEF-123"), "new");
  EXPECT_EQ(origin("abc_DEF-123"), "remote:g1");
  EXPECT_EQ(content(id64)->size(), 100'000u);
  EXPECT_FALSE(content("r0"));
  EXPECT_FALSE(content("r-big"));
  EXPECT_EQ(content(untracked), "untracked");
  EXPECT_EQ(content(local), "mine");

  // Without the outbox entry the local record is the sync's: the same record changes
  // nothing (0) but is tracked again; a deletion removes it.
  exec("DELETE FROM history_sync_outbox");
  EXPECT_EQ(apply(page("g1", 12, {upsert("abc_DEF-123", "new")})), 0u);
  EXPECT_EQ(apply(page("g1", 13, {upsert(local, "changed")})), 1u);
  EXPECT_EQ(origin(local), "local:g1");
  EXPECT_EQ(apply(page("g1", 14, {deletion(local)})), 1u);
  EXPECT_FALSE(content(local));

  // Hidden (nobody signed in when the history was opened): nothing applies.
  sign_out();
  EXPECT_EQ(apply(page("g1", 20, {upsert("r2", "x")})), std::nullopt);
  EXPECT_TRUE(state().hidden);
}

TEST_F(SyncLocal, PulledRecordsPastTheRetentionAreNotKept) {
  activate("g1");
  ASSERT_TRUE(history::set_history_retention(7));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::uint64_t day = 86'400'000ULL;
  auto c = db();
  // Yesterday's copy of "old" exists and is tracked; the pulled version is 7 days old.
  ASSERT_TRUE(apply_pull_page(c, "g1", page("g1", 1, {upsert("old", "kept so far", now - day)})));
  auto r = apply_pull_page(c, "g1", page("g1", 2, {upsert("old", "too old", now - 7 * day), upsert("six", "fine", now - 6 * day)}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(**r, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE id = 'old'"), 0);
  EXPECT_FALSE(origin("old"));
  EXPECT_EQ(origin("six"), "remote:g1");
}

TEST_F(SyncLocal, PushBookkeeping) {
  activate("g1");
  const std::string a = add("a");
  const std::string b = add(std::string(20'000, 'y'));
  std::string astral;
  for (int i = 0; i < 10'001; ++i) astral += "\xF0\x9F\x98\x80";  // 20,002 UTF-16 units
  const std::string c = add(astral);
  const std::string bad = add("negative");
  exec("UPDATE history SET timestamp = -5 WHERE id = '" + bad + "'");
  ASSERT_TRUE(history::delete_history_record(a));
  const std::string gone = add("gone");
  exec("DELETE FROM history WHERE id = '" + gone + "'");

  auto conn = db();
  auto batch = collect_push_batch(conn, "g1", 50);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->changes.size(), 2u);
  EXPECT_EQ(batch->changes[0].id, a);
  EXPECT_FALSE(batch->changes[0].record);
  EXPECT_EQ(batch->changes[1].id, b);
  EXPECT_EQ(batch->changes[1].record->content.size(), 20'000u);
  EXPECT_FALSE(origin(c));
  EXPECT_FALSE(origin(bad));
  EXPECT_EQ(outbox().size(), 2u);  // the dropped ones are gone for good
  EXPECT_EQ(push_body("g1", {batch->changes[0]}), R"({"generation":"g1","changes":[{"id":")" + a + R"(","record":null}]})");

  // Queued again after collecting: the acknowledgement keeps the newer version.
  {
    auto tx = history::WriteTransaction::begin(conn).value();
    ASSERT_TRUE(queue_history_upsert(conn, b, key(kAlice)).value());
    ASSERT_TRUE(tx.commit());
  }
  ASSERT_TRUE(acknowledge_pushed_changes(conn, "g1", batch->acks));
  EXPECT_EQ(outbox(), (decltype(outbox()){{b, "upsert", 2, "g1"}}));
  EXPECT_EQ(origin(b), "local:g1");
}

TEST_F(SyncLocal, TheWireRecordsAreReadStrictly) {
  EXPECT_TRUE(read_pull_page(R"({"generation":"g","cursor":3,"more":false,"changes":[{"seq":1,"id":"a","record":{"timestamp":1,"content":"c","duration":0,"wordCount":4294967295}},{"seq":2,"id":"b"},{"seq":3,"id":"c","record":null}],"x":1})"));
  for (const char* bad :
       {R"({"generation":"g","cursor":3,"more":false})", R"({"generation":"g","cursor":-1,"more":false,"changes":[]})",
        R"({"generation":"g","generation":"h","cursor":3,"more":false,"changes":[]})",
        R"({"generation":"g","cursor":3,"more":"no","changes":[]})",
        R"({"generation":"g","cursor":3,"more":false,"changes":[{"seq":1,"id":"a","record":{"timestamp":1,"content":"c","duration":4294967296,"wordCount":1}}]})",
        R"({"generation":"g","cursor":3,"more":false,"changes":[{"seq":1,"id":"a","record":{"timestamp":1,"content":"c","duration":1}}]})"}) {
    EXPECT_FALSE(read_pull_page(std::string_view(bad))) << bad;
  }
  EXPECT_EQ(percent_encode_component("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode_component("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(percent_encode_component("é"), "%C3%A9");
}

TEST_F(SyncLocal, Transitions) {
  sign_in(kAlice);
  const std::string ka = key(kAlice), kb = key(kBob);
  auto c = db();
  // On twice: the second changes nothing and keeps the outbox.
  ASSERT_TRUE(activate_history_sync(c, ka, "g1"));
  ASSERT_TRUE(apply_pull_page(c, "g1", page("g1", 5, {upsert("remote1", "r")})));
  add("queued");
  EXPECT_FALSE(activate_history_sync(c, ka, "g1").value());
  EXPECT_EQ(outbox().size(), 1u);

  // On while hidden: no further deletion, the tracking emptied, the pull restarted.
  sign_out();
  EXPECT_TRUE(reconcile_sync_account(c, std::nullopt).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE id = 'remote1'"), 0);
  sign_in(kAlice);
  EXPECT_FALSE(activate_history_sync(c, ka, "g1").value());
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(state().hidden);

  // Off while on: the removal target; off while off: the same target again.
  ASSERT_TRUE(apply_pull_page(c, "g1", page("g1", 6, {upsert("remote2", "r")})));
  auto off = deactivate_history_sync(c).value();
  EXPECT_TRUE(off.first);
  EXPECT_EQ(off.second, (RemovalTarget{ka, "g1"}));
  EXPECT_EQ(state().cursor, 0u);
  off = deactivate_history_sync(c).value();
  EXPECT_FALSE(off.first);
  EXPECT_EQ(off.second, (RemovalTarget{ka, "g1"}));

  // The removal finished for another account changes nothing.
  EXPECT_EQ(finish_cloud_removal(c, kb).value().removal_generation, "g1");
  EXPECT_FALSE(finish_cloud_removal(c, ka).value().removal_generation);

  // A clear after the generation moved on only drops the pending clear.
  ASSERT_TRUE(activate_history_sync(c, ka, "g3"));
  HistorySyncState s = state();
  s.pending_clear = "g2";
  put_state(s);
  EXPECT_TRUE(complete_pending_clear(c, "g2", "g4").value());
  EXPECT_EQ(state().generation, "g3");
  EXPECT_FALSE(state().pending_clear);
  // The clear of the current generation moves the queued rows to the new one.
  sign_in(kAlice);
  const std::string q = add("after clear");
  s = state();
  s.pending_clear = "g3";
  put_state(s);
  EXPECT_TRUE(complete_pending_clear(c, "g3", "g4").value());
  EXPECT_EQ(state().generation, "g4");
  EXPECT_EQ(outbox(), (decltype(outbox()){{q, "upsert", 1, "g4"}}));
  EXPECT_FALSE(complete_pending_clear(c, "g3", "g5").value());

  // Generation changes: for a generation no longer followed nothing; then reset, conflict,
  // disabled elsewhere.
  EXPECT_FALSE(apply_generation_change(c, "g1", std::string("g9")).value());
  EXPECT_EQ(state().generation, "g4");
  ASSERT_TRUE(apply_generation_change(c, "g4", std::string("g5")));
  EXPECT_EQ(state().last_error, "resetElsewhere");
  EXPECT_EQ(state().generation, "g5");
  EXPECT_TRUE(outbox().empty());
  ASSERT_TRUE(apply_generation_change(c, "g5", std::string("g5")));
  EXPECT_EQ(state().last_error, "conflict");
  EXPECT_TRUE(state().enabled);
  ASSERT_TRUE(apply_generation_change(c, "g5", std::nullopt));
  EXPECT_EQ(state().last_error, "disabledElsewhere");
  EXPECT_FALSE(state().enabled);
  EXPECT_FALSE(state().account);
}

TEST_F(SyncLocal, OpeningTheHistoryReconcilesTheSignedInAccount) {
  testsupport::LogCapture log(kSyncLogTarget);
  activate("g1");
  {
    auto c = db();
    ASSERT_TRUE(apply_pull_page(c, "g1", page("g1", 5, {upsert("p1", "a"), upsert("p2", "b")})));
  }
  const int before = changed_events_;
  sign_in(kBob);
  (void)db();
  EXPECT_EQ(changed_events_, before + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  EXPECT_TRUE(state().hidden);
  EXPECT_EQ(state().cursor, 0u);
  (void)db();
  EXPECT_EQ(changed_events_, before + 1);
  bool logged = false;
  for (auto& [level, line] : log.lines()) logged |= line == "[history-sync] account not active, hid 2 pulled records";
  EXPECT_TRUE(logged);
  // Back to the same account: hidden cleared, the pull starts over.
  sign_in(kAlice);
  (void)db();
  EXPECT_FALSE(state().hidden);
  EXPECT_EQ(changed_events_, before + 1);
}

TEST_F(SyncLocal, ASyncTransactionAndAnAddAtOnce) {
  activate("g1");
  auto c = db();
  auto tx = history::WriteTransaction::begin(c).value();
  std::thread other([&] {
    auto r = history::add_history_record({"concurrent", 1, 1, 1'700'000'000'000ULL, std::nullopt});
    EXPECT_TRUE(r) << r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(save_sync_state(c, read_sync_state(c).value()));
  ASSERT_TRUE(tx.commit());
  other.join();
  EXPECT_EQ(outbox().size(), 1u);
}

}  // namespace
}  // namespace pelzan::cloud::sync

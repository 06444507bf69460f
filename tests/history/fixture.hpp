// A private profile for each history test: HOME and XDG_DATA_HOME in a fresh temporary
// directory (so history.db is a real file there), a fixed time zone, a fake clock, and the
// test's own sync queue and audio tap installed into the history.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "history/commands.hpp"
#include "support/env.hpp"

namespace pelzan::history::test {

using testsupport::EnvVar;
using testsupport::read_file;

// The moment the records of a test are stamped around (Unix milliseconds, June 2024).
inline constexpr std::uint64_t kT0 = 1'718'000'000'000;

// Local wall-clock moment in the current TZ, as Unix milliseconds.
inline std::int64_t local_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

inline core::WallTime wall(std::int64_t ms) { return core::WallTime{std::chrono::milliseconds(ms)}; }

// A tap that files recordings under tickets with their filing time on the test's clock.
class FakeTap final : public AudioTap {
 public:
  explicit FakeTap(std::shared_ptr<core::FakeClock> clock) : clock_(std::move(clock)) {}

  std::uint64_t file(std::vector<std::int16_t> samples) {
    std::lock_guard lock(mu_);
    const std::uint64_t ticket = ++next_;
    pending_[ticket] = {std::move(samples), clock_->now()};
    return ticket;
  }
  void arm(bool armed) override {
    std::lock_guard lock(mu_);
    armed_ = armed;
    ++arm_calls_;
  }
  std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t ticket, std::chrono::seconds max_age) override {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (clock_->now() - it->second.filed > max_age)
        it = pending_.erase(it);
      else
        ++it;
    }
    auto it = pending_.find(ticket);
    if (it == pending_.end()) return std::nullopt;
    auto samples = std::move(it->second.samples);
    pending_.erase(it);
    return samples;
  }
  void reset() override {
    std::lock_guard lock(mu_);
    armed_ = false;
    pending_.clear();
    ++resets_;
  }
  bool armed() const {
    std::lock_guard lock(mu_);
    return armed_;
  }
  int arm_calls() const {
    std::lock_guard lock(mu_);
    return arm_calls_;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::vector<std::int16_t> samples;
    core::SteadyTime filed;
  };
  std::shared_ptr<core::FakeClock> clock_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_ = 0;
  bool armed_ = false;
  int arm_calls_ = 0;
  int resets_ = 0;
};

// A sync queue that really writes its outbox on the caller's connection, so tests can see
// whether a change and its queue entry were kept or rolled back together. Set its switches
// before the calls; it may be called from several threads at once.
class TestSync final : public SyncQueue {
 public:
  std::optional<std::string> account;
  bool active = false;                 // queue calls write and answer true
  std::optional<std::string> fail_on;  // "upsert", "delete", "clear", "reconcile", "prune"
  bool reconcile_removes = false;
  int wakes = 0;
  int reconciles = 0;
  std::vector<std::string> calls;
  bool record_present_at_delete = false;

  std::optional<std::string> current_sync_account() override {
    std::lock_guard lock(mu_);
    return account;
  }
  std::expected<bool, std::string> reconcile_sync_account(Connection&, const std::optional<std::string>&) override {
    std::lock_guard lock(mu_);
    ++reconciles;
    if (fail_on == "reconcile") return std::unexpected("Failed to read history sync state: test");
    return std::exchange(reconcile_removes, false);
  }
  std::expected<bool, std::string> queue_history_upsert(Connection& db, std::string_view id,
                                                        const std::optional<std::string>& acct) override {
    std::lock_guard lock(mu_);
    calls.push_back("upsert:" + std::string(id) + ":" + acct.value_or("-"));
    return queue(db, id, "upsert", "upsert");
  }
  std::expected<bool, std::string> queue_history_delete(Connection& db, std::string_view id) override {
    std::lock_guard lock(mu_);
    calls.push_back("delete:" + std::string(id));
    auto q = db.prepare("SELECT 1 FROM history WHERE id = ?1");
    (void)q->bind(1, id);
    record_present_at_delete = q->step().value_or(false);
    return queue(db, id, "delete", "delete");
  }
  std::expected<bool, std::string> queue_history_clear(Connection& db, const std::optional<std::string>& acct) override {
    std::lock_guard lock(mu_);
    calls.push_back("clear:" + acct.value_or("-"));
    return queue(db, "*", "delete", "clear");
  }
  std::expected<void, std::string> prune_orphan_sync_rows(Connection&) override {
    std::lock_guard lock(mu_);
    calls.push_back("prune");
    if (fail_on == "prune") return std::unexpected("prune failed");
    return {};
  }
  void wake_history_sync() override {
    std::lock_guard lock(mu_);
    ++wakes;
  }

 private:
  std::mutex mu_;
  // Writes the outbox row first, then fails when asked to, so the caller must roll it back.
  std::expected<bool, std::string> queue(Connection& db, std::string_view id, std::string_view op,
                                         std::string_view kind) {
    if (!active) return false;
    auto q = db.prepare("INSERT OR REPLACE INTO history_sync_outbox (id, generation, op, ver) VALUES (?1, 'g1', ?2, 1)");
    if (!q) return std::unexpected(q.error());
    (void)q->bind(1, id);
    (void)q->bind(2, op);
    if (auto r = q->run(); !r) return std::unexpected(r.error());
    if (fail_on == kind) return std::unexpected("Failed to queue history sync change: test");
    return true;
  }
};

class HistoryTest : public ::testing::Test {
 protected:
  // A zone without daylight saving (UTC+8); the clock starts at 2024-06-15 14:30 there.
  static constexpr const char* kZone = "CST-8";

  std::filesystem::path root_ = testsupport::make_temp_dir("history");
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  EnvVar tz_{"TZ", std::string(kZone)};
  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<TestSync> sync_ = std::make_shared<TestSync>();
  std::shared_ptr<FakeTap> tap_;
  int sync_changed_ = 0;

  void SetUp() override {
    ::tzset();
    clock_ = std::make_shared<core::FakeClock>(wall(local_ms(2024, 6, 15, 14, 30)));
    tap_ = std::make_shared<FakeTap>(clock_);
    install_services({clock_, sync_, tap_, [this] { ++sync_changed_; }});
    reset_audio_history_flag_for_tests();
  }
  void TearDown() override {
    install_services({});
    reset_audio_history_flag_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::tzset();
  }

  // Switches to another zone for the rest of the test.
  void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

  std::filesystem::path db_path() const { return root_ / "data" / "pelzan" / "User Data" / "history.db"; }

  // A plain connection to the same file, for looking behind the commands.
  Connection raw() {
    std::filesystem::create_directories(db_path().parent_path());
    auto c = Connection::open(db_path(), 5000);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::int64_t scalar(const std::string& sql) {
    auto c = raw();
    auto q = c.prepare(sql);
    EXPECT_TRUE(q.has_value()) << q.error();
    auto row = q->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return q->column_int(0);
  }

  void exec(const std::string& sql) {
    auto c = raw();
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  HistoryRecord add(std::uint64_t ts, std::string content, std::optional<std::string> raw_content = std::nullopt,
                    std::uint32_t duration = 3, std::uint32_t words = 5) {
    clock_->advance(std::chrono::milliseconds(1));  // distinct ids
    auto r = add_history_record({std::move(content), duration, words, ts, std::move(raw_content)});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(HistoryRecord{});
  }

  std::vector<std::string> contents(const std::vector<HistoryRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.content);
    return out;
  }
};

}  // namespace pelzan::history::test

// The SQLite layer of history.db: a connection, prepared statements with numbered
// parameters, and a write transaction that rolls back unless committed.
//
// There is no long-lived connection: every operation calls open_history_db() (history.hpp),
// uses the connection for that one operation and drops it. A connection is used by one
// thread at a time. The cloud sync works on these connections too, inside the caller's
// transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pelzan::history {

class Statement;

// Column value kinds as SQLite stores them.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection {
 public:
  // Opens read-write, creating the file when missing, URI names allowed, no per-connection
  // mutex; extended result codes; the given busy timeout. Fails with the database's text.
  static std::expected<Connection, std::string> open(const std::filesystem::path& file, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters; the error is the database's text.
  std::expected<void, std::string> exec(std::string_view sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // The database's text for the last failure.
  std::string error_text() const;
  // The database's extended result code of the last failure.
  int error_code() const;
  // True when the file could only be opened for reading (a read-only file or file system).
  bool read_only() const;

  // From now on a failure of this connection or its statements that says the file is damaged
  // (SQLITE_CORRUPT, SQLITE_NOTADB) sets `flag`. The flag must outlive the connection.
  void watch_damage(std::atomic<bool>* flag) { damage_ = flag; }

  sqlite3* handle() const { return db_; }

  // Keeps `token` until the connection is closed (dropped after the database is).
  void hold_until_closed(std::shared_ptr<void> token) { token_ = std::move(token); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void note_failure() const;
  std::shared_ptr<void> token_;  // released after db_ is closed
  sqlite3* db_ = nullptr;
  std::atomic<bool>* damage_ = nullptr;
};

// True for the result codes that say the file is not a database or is damaged.
bool is_damage_code(int code);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Texts are copied; the bytes of a blob are
  // not, so they must stay alive until the statement has run. Errors are the database's text.
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, std::string_view text);
  std::expected<void, std::string> bind_blob(int index, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> bind_null(int index);
  std::expected<void, std::string> bind(int index, const std::optional<std::string>& text);

  // One step: true when a row is ready, false when the statement has finished.
  std::expected<bool, std::string> step();
  // Steps until the statement has finished (for statements without rows).
  std::expected<void, std::string> run();
  void reset();

  // Columns of the current row, numbered from 0. The views stay valid until the next step.
  ColumnType column_type(int col) const;
  std::int64_t column_int(int col) const;
  std::string_view column_text(int col) const;
  std::span<const std::uint8_t> column_blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::atomic<bool>* damage) : db_(db), stmt_(stmt), damage_(damage) {}
  std::string error_text() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::atomic<bool>* damage_ = nullptr;
};

// A write transaction begun with "BEGIN IMMEDIATE" (the write lock is taken at the begin and
// waited for under the busy timeout, so a transaction that reads before it writes cannot fail
// at once with "database is locked"). Dropped without commit() it rolls back.
class WriteTransaction {
 public:
  static std::expected<WriteTransaction, std::string> begin(Connection& db);

  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // "COMMIT"; when that fails while the transaction is still open it is rolled back (a
  // failure of the rollback is ignored). The error is the database's text.
  std::expected<void, std::string> commit();
  void rollback();

 private:
  explicit WriteTransaction(Connection* db) : db_(db) {}
  Connection* db_;
  bool open_ = true;
};

}  // namespace pelzan::history

#include "history/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <limits>
#include <string>
#include <utility>

#include "core/data_file.hpp"
#include "core/files.hpp"

namespace pelzan::history {

// ---- Connection ------------------------------------------------------------------------------

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& file, int busy_timeout_ms) {
  // SQLite makes a new database with the umask's mode and gives its journal, WAL and shm files
  // the database's mode: a new database is made the user's alone before SQLite opens it (an
  // empty file is an empty database). What is at the path already is left as it is.
  const std::string name = file.string();
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    // Nothing is made or opened in a folder of another account's, or through a link another
    // account made on the way (SQLite would write every record there).
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    auto folder = core::open_own_folder(dir);
    if (!folder && folder.error() == EPERM)
      return std::unexpected(fmt::format("{} is a folder of another account or is reached through a link another "
                                         "account made; nothing is made or opened there",
                                         dir.string()));
    if (folder) ::close(*folder);
    (void)core::create_private_file(file);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : token_(std::move(other.token_)), db_(std::exchange(other.db_, nullptr)), damage_(std::exchange(other.damage_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    damage_ = std::exchange(other.damage_, nullptr);
    token_ = std::move(other.token_);  // the old token goes after its database was closed
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  token_.reset();
}

std::expected<void, std::string> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    note_failure();
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    note_failure();
    return std::unexpected(error_text());
  }
  return Statement(db_, stmt, damage_);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

int Connection::error_code() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

bool Connection::read_only() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

void Connection::note_failure() const {
  if (damage_ && db_ && is_damage_code(sqlite3_extended_errcode(db_))) damage_->store(true);
}

bool is_damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      damage_(std::exchange(other.damage_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    damage_ = std::exchange(other.damage_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

std::string Statement::error_text() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected("string or blob too big");
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  return bind_null(index);
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (damage_ && is_damage_code(sqlite3_extended_errcode(db_))) damage_->store(true);
  return std::unexpected(error_text());
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {p, static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {p, static_cast<std::size_t>(n)};
}

// ---- WriteTransaction ------------------------------------------------------------------------

std::expected<WriteTransaction, std::string> WriteTransaction::begin(Connection& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return WriteTransaction(&db);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(other.db_), open_(std::exchange(other.open_, false)) {}

WriteTransaction::~WriteTransaction() { rollback(); }

std::expected<void, std::string> WriteTransaction::commit() {
  if (!open_) return std::unexpected("no transaction is open");
  open_ = false;
  if (auto r = db_->exec("COMMIT"); !r) {
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return {};
}

void WriteTransaction::rollback() {
  if (!open_) return;
  open_ = false;
  if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

}  // namespace pelzan::history

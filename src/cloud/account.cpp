// The session file, the cached session and account record, and the account status.
#include "cloud/account.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "settings/settings.hpp"

namespace pelzan::cloud {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The session file's folder is the user's alone: group and others lose their rights on it.
void restrict_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

std::string session_to_text(const Session& session) { return json::to_text(session); }

std::optional<Session> session_from_text(std::string_view text) {
  auto parsed = json::from_text<Session>(text);
  if (!parsed || parsed->token.empty()) return std::nullopt;
  return std::move(*parsed);
}

CloudAccount::CloudAccount() : CloudAccount(Options{}) {}
CloudAccount::CloudAccount(Options options)
    : options_(std::move(options)), session_file_("[pelzan]", [] { return config::log_target(kCloudLogTarget); }) {}

std::expected<fs::path, std::string> CloudAccount::session_path() const {
  auto dir = options_.data_dir ? options_.data_dir() : config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSessionFileName;
}

std::optional<Session> CloudAccount::load_session() {
  std::lock_guard g(session_mutex_);
  if (!loaded_) {
    // Before the data folder is known (a call early in the start) nothing is read, and the
    // next call asks again.
    auto path = session_path();
    if (!path) return std::nullopt;
    loaded_ = true;
    session_.reset();
    // What does not read as a session is no session (the next sign-in writes over it); a file
    // that cannot be read at all is left alone for the rest of the run.
    (void)session_file_.load(*path, [this](std::string_view bytes) -> std::expected<void, std::string> {
      session_ = session_from_text(bytes);
      return {};
    });
  }
  return session_;
}

std::expected<void, std::string> CloudAccount::save_session(const std::optional<Session>& session) {
  auto path = session_path();
  if (!path) return std::unexpected(path.error());
  (void)load_session();  // a file not looked at yet is looked at first, so that one that cannot be read stays
  if (auto writable = session_file_.check_writable(*path); !writable) return writable;
  if (session) {
    restrict_folder(path->parent_path());
    auto written = core::write_file_atomically(*path, session_to_text(*session), {.mode = 0600u, .make_folder = true});
    if (!written) return std::unexpected(os_error(written.error()));
  } else {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  std::lock_guard g(session_mutex_);
  loaded_ = true;
  session_ = session && !session->token.empty() ? session : std::nullopt;
  return {};
}

void CloudAccount::sign_out_rejected_session() {
  config::log_target(kCloudLogTarget)->warn("[pelzan] session rejected by server, signing out locally");
  (void)save_session(std::nullopt);
  clear_account_record();
  emit(kAuthChangedEvent, "false");
}

std::optional<json::Node> CloudAccount::account_record() {
  std::lock_guard g(record_mutex_);
  return record_;
}

void CloudAccount::set_account_record(json::Node record) {
  std::lock_guard g(record_mutex_);
  record_ = std::move(record);
}

void CloudAccount::clear_account_record() {
  std::lock_guard g(record_mutex_);
  record_.reset();
}

void CloudAccount::with_account_record(const std::function<void(const std::optional<json::Node>&)>& fn) {
  std::lock_guard g(record_mutex_);
  fn(record_);
}

CloudStatus CloudAccount::status() {
  CloudStatus status;
  const auto session = load_session();
  status.logged_in = session.has_value();
  status.email = session ? session->email : std::string();
  std::lock_guard g(record_mutex_);
  if (record_) status.me = *record_;
  status.api_base = api_base();
  return status;
}

std::string CloudAccount::api_base() const {
  return options_.api_base ? options_.api_base() : settings::cloud_api_base();
}

void CloudAccount::emit(std::string_view event, std::string payload_json) const {
  if (options_.emit) {
    options_.emit(event, std::move(payload_json));
    return;
  }
  if (auto app = settings::stored_app_handle()) (void)app->emit_to_all(event, std::move(payload_json));
}

void CloudAccount::forget_caches_for_tests() {
  {
    std::lock_guard g(record_mutex_);
    record_.reset();
  }
  std::lock_guard g(session_mutex_);
  loaded_ = false;
  session_.reset();
  session_file_.reset();
}

CloudAccount& cloud_account() {
  static CloudAccount account;
  return account;
}

void reset_cloud_account_for_tests() { cloud_account().forget_caches_for_tests(); }

std::optional<Session> load_cloud_session() { return cloud_account().load_session(); }
std::expected<void, std::string> save_cloud_session(const std::optional<Session>& session) {
  return cloud_account().save_session(session);
}
void sign_out_rejected_session() { cloud_account().sign_out_rejected_session(); }
CloudStatus cloud_status() { return cloud_account().status(); }

}  // namespace pelzan::cloud

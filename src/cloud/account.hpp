// The cloud account on this device: the session (the bearer token the cloud service issued at
// sign-in, with the account's e-mail and id) kept in "pelzan-session.json" of the application
// data directory and in one cached copy, the cached account record (the last answer of
// GET /v1/me) and the account status shown to the front end.
//
// Everything the account keeps per process lives in one CloudAccount; the program uses the
// process-wide one (cloud_account()), tests may make their own (two devices in one process).
// Lock order: the account-record lock before the session lock, never the other way round.
//
// The token is a secret: it is written only to the session file (mode 0600, in a folder only
// the user may enter) and never to a log line or an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/store_file.hpp"

namespace pelzan::cloud {

struct Session {
  std::string token;
  std::string email;
  std::string user_id;

  bool operator==(const Session&) const = default;
};

// The account status answered to the front end.
struct CloudStatus {
  bool logged_in = false;
  std::string email;
  json::Node me;  // null when there is no account record
  std::string api_base;
};

inline constexpr std::string_view kSessionFileName = "pelzan-session.json";
inline constexpr std::string_view kAuthChangedEvent = "pelzan-auth-changed";
inline constexpr std::string_view kCloudLogTarget = "pelzan::commands::pelzan_cloud";

// The session file's text: compact, keys token, email, userId.
std::string session_to_text(const Session& session);
// The session of a file's text; nothing for anything but a valid Session with a non-empty token
// (empty text, not JSON, no token, a token that is not a string, a repeated key, trailing text).
std::optional<Session> session_from_text(std::string_view text);

class CloudAccount {
 public:
  struct Options {
    // The folder of the session file; empty: config::app_data_dir().
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    // Emits an event to every window (payload: compact JSON); empty: through the preferences
    // store's application handle, nothing while it is not set.
    std::function<void(std::string_view event, std::string payload_json)> emit;
    // The cloud API base; empty: settings::cloud_api_base().
    std::function<std::string()> api_base;
  };

  CloudAccount();
  explicit CloudAccount(Options options);
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  // A copy of the cached session; the file is read on the first call that knows its folder
  // only (a file that cannot be read is logged once and left alone). Never fails.
  std::optional<Session> load_session();
  // With a session: writes the file (a failure keeps the cached session and answers the I/O
  // error's text), then caches it. Without: deletes the file (failures ignored) and caches
  // "signed out". Fails first with the data directory's error text.
  std::expected<void, std::string> save_session(const std::optional<Session>& session);
  // Local sign-out after the cloud answered 401: warn line, session removed, account record
  // cleared, `pelzan-auth-changed` false.
  void sign_out_rejected_session();

  // The cached account record.
  std::optional<json::Node> account_record();
  void set_account_record(json::Node record);
  void clear_account_record();
  // Runs `fn` with the account-record lock held (for the sign-in completion, which loads and
  // saves the session under it). `fn` gets the record (null when none).
  void with_account_record(const std::function<void(const std::optional<json::Node>& record)>& fn);

  CloudStatus status();
  std::string api_base() const;
  void emit(std::string_view event, std::string payload_json) const;
  // For tests: forgets both caches (the file is read again on the next load).
  void forget_caches_for_tests();

 private:
  std::expected<std::filesystem::path, std::string> session_path() const;

  Options options_;
  std::mutex session_mutex_;
  core::StoreFile session_file_;
  bool loaded_ = false;
  std::optional<Session> session_;
  std::mutex record_mutex_;
  std::optional<json::Node> record_;
};

// The process-wide account.
CloudAccount& cloud_account();
// For tests: forgets the process-wide account's caches (the file is read again).
void reset_cloud_account_for_tests();

// The process-wide account's operations under the names the other modules use.
std::optional<Session> load_cloud_session();
std::expected<void, std::string> save_cloud_session(const std::optional<Session>& session);
void sign_out_rejected_session();
CloudStatus cloud_status();

}  // namespace pelzan::cloud

template <>
struct pelzan::json::Record<pelzan::cloud::Session> {
  using S = pelzan::cloud::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(field("token", &S::token), field("email", &S::email).defaulted(),
                                                 field("userId", &S::user_id).defaulted());
};

template <>
struct pelzan::json::Record<pelzan::cloud::CloudStatus> {
  using S = pelzan::cloud::CloudStatus;
  static constexpr std::string_view name = "CloudStatus";
  static constexpr auto fields = std::make_tuple(field("loggedIn", &S::logged_in), field("email", &S::email),
                                                 field("me", &S::me), field("apiBase", &S::api_base));
};

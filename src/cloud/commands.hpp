// The front end's commands of the cloud account: sign-in by e-mail code, the account status,
// sign-out, the browser sign-in by deep link, the billing and invitation links and the two
// dictation checks. Each blocks its thread while it talks to the cloud; the dispatcher runs
// the asynchronous ones as tasks. Errors are the texts the front end shows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/account.hpp"
#include "core/json/node.hpp"
#include "records/shared.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::cloud {

inline constexpr std::string_view kConfigUpdatedEvent = "pelzan-config-updated";
inline constexpr std::string_view kAuthProcessingEvent = "pelzan-auth-processing";
inline constexpr std::string_view kAuthErrorEvent = "pelzan-auth-error";
inline constexpr std::string_view kCloudProviderId = "pelzan";
inline constexpr std::string_view kCloudDefaultModel = "pelzan-default";
inline constexpr std::string_view kStaleLoginLinkMessage = "登录链接已失效，请在 App 里重新点「浏览器登录」";

// ---- sign-in, account, sign-out ----

// POST /v1/auth/email/start {email} without a token; answers the server's answer unchanged.
std::expected<json::Node, std::string> pelzan_auth_start(const std::string& email);
// POST /v1/auth/email/verify {email, code}, then finish_sign_in.
std::expected<CloudStatus, std::string> pelzan_auth_verify(const framework::App& app, const std::string& email,
                                                           const std::string& code);
CloudStatus pelzan_auth_status();
// Refreshes the account record when signed in; answers the status.
std::expected<CloudStatus, std::string> pelzan_me();
// Signs out; clears the cloud's language model when it is the chosen one.
std::expected<void, std::string> pelzan_logout(const framework::App& app);

// The completion of every sign-in: the session stored, the account record refreshed, the
// cloud made the default language model when none is chosen, `pelzan-auth-changed` true.
std::expected<CloudStatus, std::string> finish_sign_in(const framework::App& app, const std::string& token,
                                                       const json::Node& user);
// Chooses the cloud's model when the configuration's global choice is not complete.
void set_cloud_default_llm_provider(const framework::App& app);
// Start-up: loads the session and, when signed in, set_cloud_default_llm_provider.
void load_session_at_start(const framework::App& app);

// ---- browser sign-in ----

// The sign-in address on the web site with a fresh state, which becomes the pending state.
std::string pelzan_desktop_login_url();
// The members of a sign-in deep link: scheme "pelzan", target "auth" (host and path, "/" at
// both ends removed), the form-encoded query's last `token` and `state`. Nothing for any other
// address.
struct LoginLink {
  std::optional<std::string> token;
  std::optional<std::string> state;
};
std::optional<LoginLink> parse_login_deep_link(const std::string& url);
// A `pelzan://auth?token=…&state=…` address; other addresses are ignored. Only the link whose
// state is the pending one ends the sign-in; a link without a token or state, or with another
// state, leaves it waiting (another state is logged, and "pelzan-auth-error" is emitted only
// when no sign-in waits).
void handle_login_deep_link(const framework::App& app, const std::string& url);
// For tests: forgets the pending state.
void reset_pending_login_for_tests();

// ---- account links ----

struct InviteLink {
  std::string code;
  std::string url;
};
std::expected<std::string, std::string> pelzan_billing_url(const std::string& kind,
                                                           const std::optional<std::string>& plan);
std::expected<InviteLink, std::string> pelzan_invite_link(bool english);

// ---- the dictation checks (answered null, nothing sent) ----

void pelzan_dictation_decision(const std::string& scene_id, const std::string& text,
                               const std::optional<std::vector<records::DictationHint>>& hints);
void pelzan_dictation_options(const std::string& scene_id, const std::string& text,
                              const std::vector<json::Node>& candidates,
                              const std::optional<std::vector<json::Node>>& confirmed,
                              const std::optional<bool>& propose);

}  // namespace pelzan::cloud

template <>
struct pelzan::json::Record<pelzan::cloud::InviteLink> {
  using L = pelzan::cloud::InviteLink;
  static constexpr std::string_view name = "InviteLink";
  static constexpr auto fields = std::make_tuple(field("code", &L::code), field("url", &L::url));
};

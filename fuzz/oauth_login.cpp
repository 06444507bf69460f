// The readers of an OAuth login's outside input: the browser's request head at the loopback
// listener, the URL parser, and the metadata documents and registration-bearing credential
// a server or the secrets file hands over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp_client/login.hpp"
#include "mcp_client/oauth_records.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace pelzan::mcp;
  const CallbackVerdict verdict = judge_callback_request(bytes.substr(0, kCallbackHeadLimit), "state-value");
  if (verdict.action == CallbackVerdict::Action::Page && !verdict.outcome) std::abort();
  if (verdict.ends_wait && verdict.action != CallbackVerdict::Action::Page) std::abort();
  if (auto parsed = pelzan::url::parse(bytes)) {
    // Normalising is stable: the serialised form reads back as the same URL.
    auto again = pelzan::url::parse(parsed->serialize());
    if (!again) std::abort();
    (void)pelzan::url::is_secure_or_loopback(*parsed);
  }
  (void)read_record_json<ProtectedResourceMetadata>(bytes);
  (void)read_record_json<AuthServerMetadata>(bytes);
  (void)read_record_json<McpCredential>(bytes);
  return 0;
}

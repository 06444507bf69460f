// The readers of what the cloud and the browser hand the account: the session file, the
// quota and error bodies of failed answers, and sign-in deep links. The first byte chooses the
// reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/account.hpp"
#include "cloud/commands.hpp"
#include "cloud/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto session = pelzan::cloud::session_from_text(input);
      if (session && session->token.empty()) std::abort();
      // What reads back is what was written.
      if (session && pelzan::cloud::session_from_text(pelzan::cloud::session_to_text(*session)) != session) std::abort();
      break;
    }
    case 1:
      if (pelzan::cloud::cloud_quota_error(input).empty()) std::abort();
      break;
    case 2:
      if (pelzan::cloud::cloud_error_message(500 + static_cast<long>(size % 7), input).empty()) std::abort();
      break;
    default:
      (void)pelzan::cloud::parse_login_deep_link(input);
      break;
  }
  return 0;
}

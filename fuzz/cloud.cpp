// The readers of what the cloud and the browser hand the account: the session file, the
// quota and error bodies of failed answers, sign-in deep links and pulled history pages. The
// first byte chooses the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/account.hpp"
#include "cloud/commands.hpp"
#include "cloud/requests.hpp"
#include "cloud/sync/local.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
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
    case 3:
      (void)pelzan::cloud::parse_login_deep_link(input);
      break;
    default: {
      // A pulled history page: what is accepted writes back and reads again the same.
      auto page = pelzan::cloud::sync::read_pull_page(std::string_view(input));
      if (page) {
        for (const auto& change : page->changes)
          if (change.record) (void)pelzan::cloud::sync::is_valid_wire_record(*change.record);
        if (!pelzan::cloud::sync::read_pull_page(std::string_view(pelzan::json::to_text(*page)))) std::abort();
      }
      break;
    }
  }
  return 0;
}

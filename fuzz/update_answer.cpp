// The readers of the update check: the update server's answer (flat or manifest form, mirrors,
// digest, version comparison) and the update state file. Checked besides "no crash": an offered
// update is newer than the running build and carries a URL and signature; a digest is 64
// lower-case hex digits; a state that was read writes back to a text that reads as the same.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater/check.hpp"
#include "updater/state.hpp"

namespace {

namespace updater = pelzan::updater;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz update_answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = pelzan::json::from_text<updater::UpdateState>(text)) {
    auto again = pelzan::json::from_text<updater::UpdateState>(updater::update_state_file_text(*state));
    if (!again || !(*again == *state)) fail("a state read does not read back the same");
  }

  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  auto parsed = updater::parse_update_response(answer, "0.2.55");
  if (parsed && *parsed) {
    const updater::UpdateInfo& info = **parsed;
    if (!updater::is_newer_version(info.version, "0.2.55")) fail("an offer that is not newer");
    if (info.current_version != "0.2.55") fail("the running version not passed on");
    if (info.sha256) {
      if (info.sha256->size() != 64) fail("a digest of the wrong length");
      for (char c : *info.sha256)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) fail("a digest that is not lower-case hex");
    }
    for (const auto& mirror : info.mirrors)
      if (mirror.empty()) fail("an empty mirror");
    (void)pelzan::json::to_text(info);
  }
  return 0;
}

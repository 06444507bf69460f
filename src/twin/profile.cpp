// The stored twin profile: pelzan-digital-twin.json under twin_lock.
#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"
#include "config/paths.hpp"
#include "core/store_file.hpp"
#include "text/text.hpp"
#include "twin/records.hpp"
#include "twin/twin.hpp"

namespace pelzan::twin {
namespace {

std::shared_ptr<spdlog::logger> twin_log() {
  static const auto l = config::log_target("pelzan::commands::digital_twin");
  return l;
}

template <class T>
std::expected<T, std::string> parse_record_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in the document"));
  auto r = json::from_text<T>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

core::Poisonable<LockToken>& twin_lock() {
  static core::Poisonable<LockToken> lock;
  return lock;
}

std::expected<DigitalTwinProfile, std::string> parse_twin_profile_file(std::string_view text) {
  return parse_record_text<DigitalTwinProfile>(text);
}

std::expected<RawTwinProfile, std::string> parse_raw_twin_profile(std::string_view text) {
  return parse_record_text<RawTwinProfile>(text);
}

std::string twin_profile_json(const DigitalTwinProfile& profile) { return json::to_text(profile); }

std::expected<std::optional<DigitalTwinProfile>, std::string> load_cached_twin_profile() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto bytes = core::read_store_file(*dir / std::string(kTwinProfileFile));
  if (!bytes) return std::unexpected("read digital twin failed: " + bytes.error());
  if (!*bytes) return std::optional<DigitalTwinProfile>{};
  auto profile = parse_twin_profile_file(**bytes);
  if (!profile) {
    twin_log()->warn("[DigitalTwin] failed to parse cached profile: {}", profile.error());
    return std::optional<DigitalTwinProfile>{};
  }
  return std::optional<DigitalTwinProfile>(std::move(*profile));
}

std::expected<void, std::string> save_twin_profile(const DigitalTwinProfile& profile) {
  return write_json_atomically(kTwinProfileFile, profile);
}

std::expected<std::optional<DigitalTwinProfile>, std::string> get_twin_profile() {
  auto guard = twin_lock().lock();
  if (!guard) return std::unexpected(std::string(kTwinLockPoisoned));
  return load_cached_twin_profile();
}

}  // namespace pelzan::twin

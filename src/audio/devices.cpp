#include "audio/devices.hpp"

#include <spdlog/spdlog.h>

#include <optional>

#include "audio/log.hpp"
#include "config/quant.hpp"
#include "settings/settings.hpp"
#include "settings/text.hpp"

namespace pelzan::audio {
namespace {

bool has_input_config(const AudioDevice& device) {
  auto configs = device.supported_input_configs();
  return configs && !configs->empty();
}

std::expected<MicrophoneSelection, std::string> take_default(AudioHost& host, bool fell_back) {
  DeviceHandle device = host.default_input_device();
  if (!device) return std::unexpected(std::string(kNoInputDevice));
  auto name = device->name();
  return MicrophoneSelection{std::move(device), name ? *name : std::string(), fell_back};
}

}  // namespace

NameMatch match_preferred_name(std::string_view preferred, const std::vector<std::string>& names) {
  const std::string_view wanted = settings::text::trim(preferred);
  if (wanted.empty()) return {NameMatch::Kind::NoPreference, 0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return {NameMatch::Kind::Found, i};
  }
  const std::string wanted_lower = config::unicode_lower(wanted);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (config::unicode_lower(settings::text::trim(names[i])) == wanted_lower) return {NameMatch::Kind::Found, i};
  }
  return {NameMatch::Kind::NotFound, 0};
}

std::expected<MicrophoneSelection, std::string> select_input_device(AudioHost& host, std::string_view preferred) {
  if (settings::text::trim(preferred).empty()) return take_default(host, false);

  std::vector<DeviceHandle> devices;
  if (auto all = host.input_devices()) {
    for (auto& d : *all) {
      if (d && has_input_config(*d)) devices.push_back(std::move(d));
    }
  } else {
    devices_log()->warn("[Devices] input enumeration failed ({}); using system default", all.error());
  }
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& d : devices) {
    auto name = d->name();
    names.push_back(name ? *name : std::string());
  }

  const NameMatch m = match_preferred_name(preferred, names);
  if (m.kind == NameMatch::Kind::Found) return MicrophoneSelection{devices[m.index], names[m.index], false};

  devices_log()->warn("[Devices] preferred microphone {} not connected; using system default", preferred);
  return take_default(host, true);
}

std::expected<records::MicrophoneList, std::string> list_microphones(AudioHost& host, const std::string& preferred) {
  std::optional<std::string> default_name;
  if (DeviceHandle def = host.default_input_device()) {
    auto name = def->name();
    default_name = name ? *name : std::string();
  }

  auto all = host.input_devices();
  if (!all) return std::unexpected(all.error());

  std::vector<std::string> names;
  for (const auto& d : *all) {
    if (!d || !has_input_config(*d)) continue;
    auto name = d->name();
    if (!name) continue;
    if (!names.empty() && names.back() == *name) continue;
    names.push_back(std::move(*name));
  }

  records::MicrophoneList list;
  list.selected = preferred;
  const NameMatch m = match_preferred_name(preferred, names);
  list.selected_available = m.kind != NameMatch::Kind::NotFound;
  list.effective = m.kind == NameMatch::Kind::Found ? names[m.index] : default_name.value_or(std::string());
  list.devices.reserve(names.size());
  for (auto& name : names) {
    const bool is_default = default_name && *default_name == name;
    list.devices.push_back({std::move(name), is_default});
  }
  return list;
}

std::expected<records::MicrophoneList, std::string> list_native_microphones(AudioHost& host) {
  return list_microphones(host, settings::load_settings().native_microphone);
}

}  // namespace pelzan::audio

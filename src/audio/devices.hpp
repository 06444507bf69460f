// Which microphone the program captures from: the user's preferred device name (the
// preference `nativeMicrophone`, empty for the system default) matched against the host's
// input devices, and the front end's list of microphones. Log target "pelzan::audio::devices".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_host.hpp"
#include "records/shared.hpp"

namespace pelzan::audio {

inline constexpr std::string_view kNoInputDevice = "No input device found";

struct NameMatch {
  enum class Kind { Found, NoPreference, NotFound };
  Kind kind = Kind::NotFound;
  std::size_t index = 0;  // of the matched name when Found
};

// The preferred name is trimmed (Unicode white space); empty means no preference. Then the
// first name equal to it byte for byte, else the first name that, trimmed and lower-cased
// (full Unicode), equals the lower-cased preference.
NameMatch match_preferred_name(std::string_view preferred, const std::vector<std::string>& names);

struct MicrophoneSelection {
  DeviceHandle device;
  std::string name;        // empty when the device's name cannot be read
  bool fell_back = false;  // a preferred device was named but not found
};

// The device to open for `preferred`: the matched device among those with at least one
// supported input configuration, else the system default (fell_back when a preference was
// named). An enumeration failure is logged and counts as no devices. No default device:
// kNoInputDevice.
std::expected<MicrophoneSelection, std::string> select_input_device(AudioHost& host, std::string_view preferred);

// The answer of list_native_microphones for the stored preference `preferred` (kept as stored
// in `selected`). Devices without a supported configuration or a readable name are left out,
// adjacent duplicate names collapse into one. An enumeration failure answers its text.
std::expected<records::MicrophoneList, std::string> list_microphones(AudioHost& host, const std::string& preferred);

// The command list_native_microphones: list_microphones with the preference from
// load_settings().
std::expected<records::MicrophoneList, std::string> list_native_microphones(AudioHost& host);

}  // namespace pelzan::audio

// Choosing the microphone: the two-pass name matching, the fall-back to the system default and
// the front end's list.
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "audio/fake_host.hpp"
#include "core/json/codec.hpp"
#include "support.hpp"

namespace pelzan::audio {
namespace {

using fake::DeviceSetup;
using fake::FakeHost;
using testing::LogLines;

TEST(MicrophoneNameMatch, TwoPassesOverTrimmedAndLowerCasedNames) {
  struct Case {
    std::string preferred;
    std::vector<std::string> names;
    NameMatch::Kind kind;
    std::size_t index;
  };
  using K = NameMatch::Kind;
  const std::vector<Case> cases = {
      {"", {"A"}, K::NoPreference, 0},
      {" \t\u3000", {"A"}, K::NoPreference, 0},
      {"USB Mic", {"usb mic", "USB Mic"}, K::Found, 1},       // exact beats an earlier case-insensitive match
      {"  usb MIC ", {"Other", "USB Mic"}, K::Found, 1},      // spaces and case: second pass
      {"Mic", {" Mic ", "x"}, K::Found, 0},                   // a padded device name: second pass only
      {" Mic ", {" Mic "}, K::Found, 0},                      // the preference is trimmed, the name is not
      {"MIKROFON Ä", {"Mikrofon ä"}, K::Found, 0},            // full Unicode lower-casing
      {"Headset", {"Head set", "Headsets"}, K::NotFound, 0},
      {"Mic", {}, K::NotFound, 0},
  };
  for (const auto& c : cases) {
    const NameMatch m = match_preferred_name(c.preferred, c.names);
    EXPECT_EQ(m.kind, c.kind) << "'" << c.preferred << "'";
    if (c.kind == K::Found) {
      EXPECT_EQ(m.index, c.index) << "'" << c.preferred << "'";
    }
  }
}

struct Rig {
  FakeHost host;
  std::shared_ptr<fake::FakeDevice> builtin, usb;
  Rig() {
    builtin = host.add_device(DeviceSetup{.name = std::string("Built-in Microphone")});
    usb = host.add_device(DeviceSetup{.name = std::string("USB Audio")});
    host.set_default(builtin);
  }
};

TEST(SelectInputDevice, MatchesFallsBackOrFails) {
  Rig rig;
  auto def = select_input_device(rig.host, "  ");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->name, "Built-in Microphone");
  EXPECT_FALSE(def->fell_back);

  auto usb = select_input_device(rig.host, "usb audio");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->device, rig.usb);
  EXPECT_FALSE(usb->fell_back);

  LogLines log("pelzan::audio::devices");
  auto missing = select_input_device(rig.host, "Studio Mic ");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->device, rig.builtin);
  EXPECT_TRUE(missing->fell_back);
  EXPECT_TRUE(log.has("[Devices] preferred microphone Studio Mic  not connected; using system default"));

  rig.host.set_default(nullptr);
  EXPECT_EQ(select_input_device(rig.host, "").error(), "No input device found");
  EXPECT_EQ(select_input_device(rig.host, "Studio Mic").error(), "No input device found");
}

TEST(SelectInputDevice, SkipsDevicesWithoutConfigurationsAndSurvivesEnumerationFailure) {
  Rig rig;
  rig.usb->update([](DeviceSetup& s) { s.configs = std::unexpected(std::string("device busy")); });
  auto r = select_input_device(rig.host, "USB Audio");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, rig.builtin);
  EXPECT_TRUE(r->fell_back);

  // An unreadable default name reads as empty text.
  rig.builtin->update([](DeviceSetup& s) { s.name = std::unexpected(std::string("no name")); });
  rig.host.fail_enumeration("host gone");
  LogLines log("pelzan::audio::devices");
  r = select_input_device(rig.host, "USB Audio");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, rig.builtin);
  EXPECT_EQ(r->name, "");
  EXPECT_TRUE(r->fell_back);
  EXPECT_TRUE(log.has("[Devices] input enumeration failed (host gone); using system default"));
}

TEST(ListMicrophones, CollapsesAdjacentDuplicatesAndReportsTheChoice) {
  FakeHost host;
  auto a = host.add_device(DeviceSetup{.name = std::string("Mic A")});
  host.add_device(DeviceSetup{.name = std::string("Mic A")});
  host.add_device(DeviceSetup{.name = std::string("Mic B")});
  host.add_device(DeviceSetup{.name = std::string("Mic A")});  // not adjacent: stays
  host.add_device(DeviceSetup{.name = std::unexpected(std::string("unreadable"))});
  host.add_device(DeviceSetup{.name = std::string("Broken"), .configs = std::unexpected(std::string("busy"))});
  host.set_default(a);

  auto found = list_microphones(host, " mic b ");
  ASSERT_TRUE(found);
  EXPECT_EQ(json::to_text(*found),
            R"({"devices":[{"name":"Mic A","isDefault":true},{"name":"Mic B","isDefault":false},)"
            R"({"name":"Mic A","isDefault":true}],"selected":" mic b ","selectedAvailable":true,"effective":"Mic B"})");

  auto unplugged = list_microphones(host, "Broken");
  ASSERT_TRUE(unplugged);
  EXPECT_FALSE(unplugged->selected_available);
  EXPECT_EQ(unplugged->effective, "Mic A");

  auto automatic = list_microphones(host, "");
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(automatic->selected_available);
  EXPECT_EQ(automatic->effective, "Mic A");

  host.set_default(nullptr);
  auto no_default = list_microphones(host, "gone");
  ASSERT_TRUE(no_default);
  EXPECT_EQ(no_default->effective, "");
  EXPECT_FALSE(no_default->devices[0].is_default);

  host.fail_enumeration("ALSA is gone");
  EXPECT_EQ(list_microphones(host, "").error(), "ALSA is gone");
}

}  // namespace
}  // namespace pelzan::audio

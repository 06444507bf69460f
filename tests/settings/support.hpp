// What the preferences tests share: a private data home, an application stand-in that records
// events and the key hook's calls, a small custom-trigger parser and a log collector.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/log_settings.hpp"
#include "settings/settings.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace pelzan::settings::testing {

namespace fs = std::filesystem;

using testsupport::EnvVar;
using testsupport::read_file;
using testsupport::write_file;

// The key hook's parser in miniature: modifiers and at most one main key (KeyA-KeyZ,
// Digit0-Digit9, Space); canonical order is the modifiers in the order below, then the key.
class FakeKeyHook : public TriggerHook {
 public:
  std::optional<std::vector<std::string>> parse_custom_trigger(const std::vector<std::string>& keys) const override {
    static constexpr std::array<std::string_view, 8> kModifiers = {
        "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"};
    if (keys.empty()) return std::nullopt;
    std::vector<std::string> mods;
    std::optional<std::string> main;
    for (const auto& k : keys) {
      if (std::find(kModifiers.begin(), kModifiers.end(), k) != kModifiers.end()) {
        if (std::find(mods.begin(), mods.end(), k) == mods.end()) mods.push_back(k);
        continue;
      }
      const bool letter = k.size() == 4 && k.starts_with("Key") && k[3] >= 'A' && k[3] <= 'Z';
      const bool digit = k.size() == 6 && k.starts_with("Digit") && k[5] >= '0' && k[5] <= '9';
      if (!(letter || digit || k == "Space") || main) return std::nullopt;
      main = k;
    }
    std::vector<std::string> out;
    for (auto m : kModifiers)
      if (std::find(mods.begin(), mods.end(), m) != mods.end()) out.emplace_back(m);
    if (main) out.push_back(*main);
    return out;
  }
  void store_custom_trigger(std::optional<std::vector<std::string>> keys) override {
    slot = std::move(keys);
    calls.push_back("slot");
  }
  void set_hold_trigger(std::string_view setting) override {
    hold = std::string(setting);
    calls.push_back("hold");
  }
  void set_three_finger_hold(bool on) override {
    three_finger = on;
    calls.push_back("three-finger");
  }

  std::optional<std::vector<std::string>> slot;
  std::string hold;
  std::optional<bool> three_finger;
  std::vector<std::string> calls;
};

struct Emitted {
  std::string event;
  std::string payload;
};

class FakeApp : public SettingsApp {
 public:
  explicit FakeApp(fs::path dir) : dir_(std::move(dir)) {}

  std::expected<fs::path, std::string> resolve_app_data_dir() const override { return dir_; }
  std::expected<void, std::string> emit_to_all(std::string_view event, std::string payload) const override {
    events.push_back({std::string(event), std::move(payload)});
    return {};
  }
  TriggerHook& key_hook() const override { return hook; }
  void apply_low_latency_mode() const override { low_latency_seen.push_back(load_settings().low_latency_preroll); }

  mutable FakeKeyHook hook;
  mutable std::vector<Emitted> events;
  mutable std::vector<bool> low_latency_seen;  // the preference as the capture side read it

 private:
  fs::path dir_;
};

// A fresh data home and an empty store for every test.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { reset_settings_store_for_tests(); }
  ~StoreTest() override {
    reset_settings_store_for_tests();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static fs::path make_root() {
    std::string tmpl = (fs::temp_directory_path() / "pelzan-settings-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return tmpl;
  }

  fs::path root_ = make_root();
  EnvVar home_{"HOME", (root_ / "home").string()};
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  EnvVar api_{"PELZAN_API_BASE", std::nullopt};
  EnvVar web_{"PELZAN_WEB_BASE", std::nullopt};
  fs::path app_dir_ = root_ / "data" / "com.pelzan.desktop";
  fs::path file_ = app_dir_ / "pelzan-settings.json";
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>(app_dir_);
};

using testsupport::LogCapture;

}  // namespace pelzan::settings::testing

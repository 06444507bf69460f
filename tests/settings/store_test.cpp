// The preferences store: loading and its defaults, the cache, saving, normalisation,
// the trigger hand-over and start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "config/paths.hpp"
#include "settings/settings.hpp"
#include "settings/support.hpp"
#include "support/faults.hpp"

namespace pelzan::settings {
namespace {

using testing::FakeKeyHook;
using testing::LogCapture;
using testing::read_file;
using testing::StoreTest;
using testing::write_file;

// 36 characters: lower-case hex in groups 8-4-4-4-12, version 4, variant bits 10.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class SettingsStore : public StoreTest {
 protected:
  void use_app_dir() {
    std::filesystem::create_directories(app_dir_);
    auto dir = app_dir_;
    config::install_app_data_resolver([dir]() -> std::expected<std::filesystem::path, std::string> { return dir; });
  }
};

TEST_F(SettingsStore, LoadFallsBackToDefaults) {
  PelzanSettings per_key;  // what "{}" and "[]" give once normalised
  per_key.recording_audio_mode = "off";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    PelzanSettings want;
    bool damaged;  // moved aside with one warning; otherwise silent and left in place
  };
  const Case cases[] = {
      {"missing file", std::nullopt, default_settings(), false},
      {"garbage", "this is not json", default_settings(), true},
      {"empty file", "", default_settings(), true},
      {"byte-order mark", "\xEF\xBB\xBF{}", default_settings(), true},
      {"not UTF-8", "{\"nativeMicrophone\":\"\xFF\"}", default_settings(), true},
      {"null switch", R"({"startCue":null})", default_settings(), true},
      {"repeated key", R"({"startCue":true,"startCue":true})", default_settings(), true},
      {"empty object", "{}", per_key, false},
      {"empty array", "[]", per_key, false},
  };
  for (const auto& c : cases) {
    reset_settings_store_for_tests();
    std::filesystem::remove_all(app_dir_);
    use_app_dir();
    if (c.file) write_file(file_, *c.file);
    LogCapture log("pelzan::commands::pelzan_settings");
    EXPECT_EQ(load_settings(), c.want) << c.name;
    if (c.damaged) {
      EXPECT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_FALSE(std::filesystem::exists(file_)) << c.name << ": moved aside";
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
      if (c.file) EXPECT_EQ(read_file(file_), *c.file) << c.name << ": loading never writes";
      else EXPECT_FALSE(std::filesystem::exists(file_)) << c.name;
    }
  }
}

TEST_F(SettingsStore, FileIsReadOnceAndNotBeforeStartUp) {
  write_file(file_, R"({"startCue":true})");
  // Before the directory is known the defaults are cached for the process.
  EXPECT_FALSE(load_settings().start_cue);
  use_app_dir();
  EXPECT_FALSE(load_settings().start_cue);

  reset_settings_store_for_tests();
  use_app_dir();
  EXPECT_TRUE(load_settings().start_cue);
  write_file(file_, R"({"startCue":false})");
  EXPECT_TRUE(load_settings().start_cue) << "a hand edit counts only at the next start";
}

TEST_F(SettingsStore, SaveWritesTheWholeFileAndTheCache) {
  use_app_dir();
  PelzanSettings s = default_settings();
  s.native_microphone = "Mic";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(file_), settings_to_json(s, JsonForm::Pretty));
  EXPECT_TRUE(testsupport::write_temp_files(file_.parent_path(), file_.filename().string()).empty());
  EXPECT_EQ(load_settings(), s);

  // The data cannot be written: the write fails, the old file and the cache stay.
  PelzanSettings other = s;
  other.native_microphone = "Other";
  std::expected<void, std::string> failed;
  {
    testsupport::FileSizeLimit limit(64);
    failed = save_settings(other);
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large");
  EXPECT_TRUE(testsupport::write_temp_files(file_.parent_path(), file_.filename().string()).empty());
  EXPECT_EQ(read_file(file_), settings_to_json(s, JsonForm::Pretty));
  EXPECT_EQ(load_settings(), s);

  reset_settings_store_for_tests();
  EXPECT_EQ(save_settings(s).error(), "app data dir not initialised");
}

struct NormCase {
  const char* name;
  std::function<void(PelzanSettings&)> given;
  std::function<void(PelzanSettings&)> want;  // applied to the given record
};

TEST_F(SettingsStore, NormalisationTable) {
  const std::string rule100(100, 'r');
  std::string background200;
  for (int i = 0; i < 200; ++i) background200 += "字";
  const NormCase cases[] = {
      {"canonical record stays", [](auto&) {}, nullptr},
      {"spacing trimmed, lower-cased", [](auto& s) { s.cjk_ascii_spacing = " NONE "; },
       [](auto& s) { s.cjk_ascii_spacing = "none"; }},
      {"spacing word between spaces", [](auto& s) { s.cjk_ascii_spacing = "\u3000Space\t"; },
       [](auto& s) { s.cjk_ascii_spacing = "space"; }},
      {"spacing outside the three", [](auto& s) { s.cjk_ascii_spacing = "wide"; },
       [](auto& s) { s.cjk_ascii_spacing = "auto"; }},
      {"punctuation Minimal", [](auto& s) { s.punctuation_style = "Minimal"; },
       [](auto& s) { s.punctuation_style = "minimal"; }},
      {"punctuation empty", [](auto& s) { s.punctuation_style = ""; }, [](auto& s) { s.punctuation_style = "smart"; }},
      {"audio Duck turns muting on", [](auto& s) { s.recording_audio_mode = "Duck"; },
       [](auto& s) {
         s.recording_audio_mode = "duck";
         s.mute_while_recording = true;
       }},
      {"audio unknown while muting", [](auto& s) {
         s.recording_audio_mode = "loud";
         s.mute_while_recording = true;
       },
       [](auto& s) { s.recording_audio_mode = "mute"; }},
      {"audio empty, not muting", [](auto& s) { s.recording_audio_mode = ""; },
       [](auto& s) { s.recording_audio_mode = "off"; }},
      {"audio off turns muting off", [](auto& s) { s.mute_while_recording = true; },
       [](auto& s) { s.mute_while_recording = false; }},
      {"skills deduplicated and filtered",
       [](auto& s) { s.enabled_skills = {"memo_todo", " MEMO_TODO ", "dance", "Work_Report", ""}; },
       [](auto& s) { s.enabled_skills = {"memo_todo", "work_report"}; }},
      {"background trimmed then cut to 180 characters",
       [&](auto& s) { s.personal_background = "  " + background200 + " \u3000"; },
       [&](auto& s) { s.personal_background = background200.substr(0, 180 * 3); }},
      {"style rules: blanks and repeats skipped, long cut, eight kept",
       [&](auto& s) {
         s.personal_style_rules = {" one ", "   ", "two", "one", rule100, "3", "4", "5", "6", "7", "8", "9"};
       },
       [&](auto& s) { s.personal_style_rules = {"one", "two", rule100.substr(0, 80), "3", "4", "5", "6", "7"}; }},
  };
  PelzanSettings base;
  base.recording_audio_mode = "off";
  for (const auto& c : cases) {
    PelzanSettings s = base;
    c.given(s);
    PelzanSettings want = s;
    if (c.want) c.want(want);
    const bool changed = normalize_settings(s);
    EXPECT_EQ(s, want) << c.name;
    EXPECT_EQ(changed, c.want != nullptr) << c.name;
    EXPECT_FALSE(normalize_settings(s)) << c.name << ": normalising twice changes nothing";
  }
}

TEST_F(SettingsStore, TriggerNormalisationTable) {
  struct Case {
    std::string hold;
    std::vector<std::string> custom;
    bool trackpad;
    std::string want_hold;
    std::vector<std::string> want_custom;
    bool want_trackpad;
    bool changed;
  };
  const Case cases[] = {
      {"fn", {}, false, "fn", {}, false, false},
      {"rightOption", {}, true, "rightOption", {}, true, false},
      {"dictationKey", {}, true, "dictationKey", {}, true, false},
      {"custom", {}, true, "fn", {}, true, true},
      {"custom", {"Bogus"}, true, "fn", {}, true, true},
      {"custom", {"KeyA", "KeyB"}, true, "fn", {}, true, true},
      {"custom", {"KeyK", "ControlLeft"}, true, "custom", {"ControlLeft", "KeyK"}, true, true},
      {"custom", {"ShiftLeft", "KeyK"}, false, "custom", {"ShiftLeft", "KeyK"}, false, false},
      {"threeFinger", {}, false, "fn", {}, true, true},
      {"firmPress", {}, false, "fn", {}, true, true},
      {"RightOption", {}, true, "fn", {}, true, true},
      {"fn", {"KeyQ", "AltRight"}, true, "fn", {"AltRight", "KeyQ"}, true, true},
  };
  FakeKeyHook hook;
  for (const auto& c : cases) {
    PelzanSettings s;
    s.hold_trigger = c.hold;
    s.custom_trigger = c.custom;
    s.trackpad_enabled = c.trackpad;
    EXPECT_EQ(normalize_trigger_setting(s, hook), c.changed) << c.hold;
    EXPECT_EQ(s.hold_trigger, c.want_hold) << c.hold;
    EXPECT_EQ(s.custom_trigger, c.want_custom) << c.hold;
    EXPECT_EQ(s.trackpad_enabled, c.want_trackpad) << c.hold;
  }
}

TEST_F(SettingsStore, TriggersReachTheKeyHook) {
  using spdlog::level::info;
  using spdlog::level::warn;
  struct Case {
    std::vector<std::string> custom;
    std::optional<std::vector<std::string>> slot;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> log;
  };
  const Case cases[] = {
      {{"KeyK", "ControlLeft"},
       std::vector<std::string>{"ControlLeft", "KeyK"},
       {{info, R"([Keyhook] custom trigger set: ["ControlLeft", "KeyK"])"}}},
      {{"KeyK", "Nope"}, std::nullopt, {{warn, "[Keyhook] custom trigger rejected; falling back to Fn"}}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FakeKeyHook hook;
    hook.slot = std::vector<std::string>{"stale"};
    PelzanSettings s;
    s.custom_trigger = c.custom;
    s.hold_trigger = "dictationKey";
    s.trackpad_enabled = false;
    LogCapture log("pelzan::keyhook");
    apply_trigger_settings(s, hook);
    EXPECT_EQ(hook.slot, c.slot);
    EXPECT_EQ(hook.hold, "dictationKey");
    EXPECT_EQ(hook.three_finger, false);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST_F(SettingsStore, FirstStartWritesDefaultsWithAnInstallId) {
  init_settings_store(app_);
  EXPECT_EQ(stored_app_handle(), app_);
  ASSERT_TRUE(std::filesystem::exists(file_));
  const std::string text = read_file(file_);
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.size(), 34u);
  auto stored = parse_settings(text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(is_uuid_v4(stored->install_id)) << stored->install_id;
  PelzanSettings want = default_settings();
  want.install_id = stored->install_id;
  EXPECT_EQ(*stored, want);
  EXPECT_EQ(load_settings(), want);
  EXPECT_EQ(app_->hook.calls, (std::vector<std::string>{"slot", "hold", "three-finger"}));
  EXPECT_EQ(app_->hook.hold, "fn");
  EXPECT_TRUE(app_->events.empty()) << "start-up announces nothing";
}

TEST_F(SettingsStore, OlderFileIsMigratedOnceAndTheInstallIdKept) {
  write_file(file_, read_file(std::string(PELZAN_TEST_DATA_DIR) + "/settings/older-version.json"));
  init_settings_store(app_);
  auto stored = parse_settings(read_file(file_));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->review_before_paste);
  EXPECT_TRUE(stored->review_default_v2);
  EXPECT_EQ(stored->install_id, "3c2b1a00-1111-4222-8333-444455556666");
  EXPECT_EQ(stored->hold_trigger, "fn");
  EXPECT_TRUE(stored->trackpad_enabled);
  EXPECT_EQ(stored->cjk_ascii_spacing, "space");
  EXPECT_EQ(stored->recording_audio_mode, "mute");
  EXPECT_TRUE(stored->mute_while_recording);
  EXPECT_EQ(read_file(file_).find("oldUnknownKey"), std::string::npos);
  EXPECT_EQ(app_->hook.three_finger, true);

  // The next start finds nothing to change and leaves the file alone (here: its compact form).
  const std::string compact = settings_to_json(*stored, JsonForm::Compact);
  write_file(file_, compact);
  reset_settings_store_for_tests();
  init_settings_store(std::make_shared<testing::FakeApp>(app_dir_));
  EXPECT_EQ(read_file(file_), compact);
  EXPECT_EQ(load_settings(), *stored);
}

TEST_F(SettingsStore, DamagedFileIsKeptAsideAndReplacedAtStartUp) {
  write_file(file_, "{\"reviewBeforePaste\": fals");
  init_settings_store(app_);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(app_dir_))
    if (e.path().filename().string().starts_with("pelzan-settings.json.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "{\"reviewBeforePaste\": fals");
  auto stored = parse_settings(read_file(file_));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->install_id.empty());
  stored->install_id.clear();
  EXPECT_EQ(*stored, default_settings());
}

TEST_F(SettingsStore, StartUpGoesOnWhenTheDirectoryCannotBeMade) {
  write_file(root_ / "data", "a file where the data folder should be");
  init_settings_store(app_);
  EXPECT_FALSE(std::filesystem::is_directory(app_dir_));
  EXPECT_EQ(load_settings(), default_settings()) << "a failed save leaves the cache as it was";
  EXPECT_EQ(app_->hook.calls.size(), 3u) << "the triggers are applied all the same";
}

}  // namespace
}  // namespace pelzan::settings

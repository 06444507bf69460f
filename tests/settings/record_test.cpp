// The preferences record's JSON forms: both readers, both writers and the two default sets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "settings/settings.hpp"
#include "settings/support.hpp"

namespace pelzan::settings {
namespace {

using testing::read_file;

// Reads through both readers when the text is JSON at all; they must agree.
std::expected<PelzanSettings, std::string> read_both(const std::string& text) {
  auto from_text = parse_settings(text);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    auto from_value = settings_from_value(parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      EXPECT_EQ(*from_text, *from_value) << text;
    }
  }
  return from_text;
}

TEST(SettingsRecord, EmptyFormsReadAsPerKeyDefaults) {
  for (const char* text : {"{}", "[]", " \t\r\n{ }\n"}) {
    auto s = read_both(text);
    ASSERT_TRUE(s) << text << ": " << s.error();
    EXPECT_EQ(*s, PelzanSettings{}) << text;
    EXPECT_FALSE(s->review_default_v2);
    EXPECT_EQ(s->recording_audio_mode, "");
    EXPECT_EQ(s->cloud.api_base, builtin_cloud_api_base());
  }
  // The built-in defaults differ in exactly two fields.
  PelzanSettings builtin = default_settings();
  EXPECT_TRUE(builtin.review_default_v2);
  EXPECT_EQ(builtin.recording_audio_mode, "off");
  builtin.review_default_v2 = false;
  builtin.recording_audio_mode.clear();
  EXPECT_EQ(builtin, PelzanSettings{});
}

struct ReadCase {
  const char* json;
  const char* error;  // a part of the message; nullptr: reads
  std::function<bool(const PelzanSettings&)> check = nullptr;
};

TEST(SettingsRecord, ReadRules) {
  const ReadCase cases[] = {
      // Switches: null reads as true for two of them only.
      {R"({"trackpadEnabled":false,"autoLearnEdits":false})", nullptr,
       [](auto& s) { return !s.trackpad_enabled && !s.auto_learn_edits; }},
      {R"({"trackpadEnabled":null,"autoLearnEdits":null})", nullptr,
       [](auto& s) { return s.trackpad_enabled && s.auto_learn_edits; }},
      {R"({"startCue":null})", "invalid type: null, expected a boolean"},
      {R"({"reviewBeforePaste":1})", "invalid type"},
      // Keys are exact; unknown keys of any shape are skipped.
      {R"({"ReviewBeforePaste":false})", nullptr, [](auto& s) { return s.review_before_paste; }},
      {R"({"x":{"a":[1,{"b":null}]},"y":[[],{}],"holdTrigger":"custom"})", nullptr,
       [](auto& s) { return s.hold_trigger == "custom"; }},
      // The threshold: an unsigned 32-bit integer as written.
      {R"({"reviewLongThreshold":4294967295})", nullptr,
       [](auto& s) { return s.review_long_threshold == 4294967295u; }},
      {R"({"reviewLongThreshold":4294967296})", "invalid value"},
      {R"({"reviewLongThreshold":-1})", "invalid value"},
      {R"({"reviewLongThreshold":200.0})", "invalid type"},
      {R"({"reviewLongThreshold":2e2})", "invalid type"},
      {R"({"reviewLongThreshold":"200"})", "invalid type"},
      {R"({"reviewLongThreshold":null})", "invalid type"},
      // Texts and lists.
      {R"({"nativeMicrophone":null})", "invalid type"},
      {R"({"nativeMicrophone":"  Mic  "})", nullptr, [](auto& s) { return s.native_microphone == "  Mic  "; }},
      {R"({"customTrigger":"KeyK"})", "invalid type"},
      {R"({"customTrigger":["KeyK",1]})", "invalid type"},
      {R"({"customTrigger":null})", "invalid type"},
      // The map: a repeated key inside it keeps the later value; values must be strings.
      {R"({"leaveBlanksModes":{"b":"x","a":"y","b":"z"}})", nullptr,
       [](auto& s) {
         return s.leave_blanks_modes == std::map<std::string, std::string>{{"a", "y"}, {"b", "z"}};
       }},
      {R"({"leaveBlanksModes":{"a":1}})", "invalid type"},
      {R"({"leaveBlanksModes":null})", "invalid type"},
      // The cloud part: object or array of at most one string.
      {R"({"cloud":{}})", nullptr, [](auto& s) { return s.cloud.api_base == builtin_cloud_api_base(); }},
      {R"({"cloud":[]})", nullptr, [](auto& s) { return s.cloud.api_base == builtin_cloud_api_base(); }},
      {R"({"cloud":["https://c.example"]})", nullptr, [](auto& s) { return s.cloud.api_base == "https://c.example"; }},
      {R"({"cloud":{"other":5,"apiBase":"https://d.example"}})", nullptr,
       [](auto& s) { return s.cloud.api_base == "https://d.example"; }},
      {R"({"cloud":["a","b"]})", "invalid length 2"},
      {R"({"cloud":{"apiBase":null}})", "invalid type"},
      {R"({"cloud":null})", "expected struct CloudSettings"},
      {R"({"cloud":"https://e.example"})", "expected struct CloudSettings"},
      // Not a record at all.
      {"null", "expected struct PelzanSettings"},
      {"true", "expected struct PelzanSettings"},
      {"5", "expected struct PelzanSettings"},
      {R"("settings")", "expected struct PelzanSettings"},
      // Array form: fields in declaration order, may stop early, never run long.
      {"[false,true,false,true,true,true,300,true,false,false,true,true,[\"https://f.example\"]]", nullptr,
       [](auto& s) {
         PelzanSettings want;
         want.review_before_paste = false;
         want.always_show_review_card = true;
         want.card_enter_sends = false;
         want.card_tone_options = true;
         want.review_default_v2 = true;
         want.review_long_enabled = true;
         want.review_long_threshold = 300;
         want.auto_approve_terms = true;
         want.classify_memory = false;
         want.telemetry_enabled = false;
         want.memory_sync_enabled = true;
         want.cloud_dictation_decision_enabled = true;
         want.cloud.api_base = "https://f.example";
         return s == want;
       }},
  };
  for (const auto& c : cases) {
    auto s = read_both(c.json);
    if (c.error) {
      ASSERT_FALSE(s) << c.json;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.json << " -> " << s.error();
    } else {
      ASSERT_TRUE(s) << c.json << " -> " << s.error();
      if (c.check) {
        EXPECT_TRUE(c.check(*s)) << c.json;
      }
    }
  }
}

TEST(SettingsRecord, TextReaderRefusesWhatOnlyTextCanShow) {
  // A known key twice, even with equal values; a byte-order mark; anything after the value.
  for (const char* text : {R"({"startCue":true,"startCue":true})", R"({"cloud":{"apiBase":"a","apiBase":"a"}})",
                           "\xEF\xBB\xBF{}", "{} x", "{}{}"}) {
    EXPECT_FALSE(parse_settings(text)) << text;
  }
  EXPECT_NE(parse_settings(R"({"startCue":true,"startCue":true})").error().find("duplicate field `startCue`"),
            std::string::npos);
}

TEST(SettingsRecord, ArrayFormOfAllFieldsAndOneTooMany) {
  PelzanSettings s = default_settings();
  s.install_id = "id-1";
  s.leave_blanks_modes = {{"email", "fix"}};
  s.custom_trigger = {"ControlLeft", "KeyK"};
  s.personal_background = "writes \"docs\"";
  auto as_array = [](const PelzanSettings& r) {
    auto object = nlohmann::ordered_json::parse(settings_to_json(r, JsonForm::Compact));
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto& [k, v] : object.items()) array.push_back(v);
    return array;
  };
  auto array = as_array(s);
  ASSERT_EQ(array.size(), 34u);
  auto back = parse_settings(array.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  array.push_back(true);
  EXPECT_FALSE(parse_settings(array.dump()));
  EXPECT_FALSE(settings_from_value(array));
}

PelzanSettings populated() {
  PelzanSettings s = default_settings();
  s.always_show_review_card = true;
  s.review_long_threshold = 4321;
  s.cloud.api_base = "https://cloud.example.test";
  s.install_id = "0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
  s.leave_blanks_modes = {{"zeta", "full"}, {"Alpha", "fix"}, {"custom", "compact"}};
  s.hold_trigger = "custom";
  s.custom_trigger = {"ControlRight", "KeyK"};
  s.native_microphone = "USB 麦克风";
  s.enabled_skills = {"memo_todo", "work_report"};
  s.recording_audio_mode = "duck";
  s.mute_while_recording = true;
  s.personal_style_rules = {"不要用感叹号", "Say \"we\"\tnot \"I\""};
  s.personal_background = "后端工程师\n\\ backslash";
  return s;
}

TEST(SettingsRecord, WritingThenReadingGivesTheSameRecord) {
  for (const auto& s : {default_settings(), populated()}) {
    for (auto form : {JsonForm::Pretty, JsonForm::Compact}) {
      const std::string text = settings_to_json(s, form);
      auto back = parse_settings(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, s);
    }
  }
  const std::string compact = settings_to_json(populated(), JsonForm::Compact);
  EXPECT_EQ(compact, nlohmann::ordered_json::parse(compact).dump()) << "no white space outside texts";
  EXPECT_NE(compact.find(R"("leaveBlanksModes":{"Alpha":"fix","custom":"compact","zeta":"full"})"), std::string::npos);
  EXPECT_TRUE(compact.starts_with(R"({"reviewBeforePaste":true,"alwaysShowReviewCard":true,)"));
  EXPECT_TRUE(compact.ends_with(R"("personalBackground":"后端工程师\n\\ backslash"})"));
}

TEST(SettingsRecord, PrettyFormMatchesGoldenFiles) {
  PelzanSettings defaults = default_settings();
  defaults.cloud.api_base = "https://cloud.example.test";
  const std::string dir = std::string(PELZAN_TEST_DATA_DIR) + "/settings/";
  EXPECT_EQ(settings_to_json(defaults, JsonForm::Pretty), read_file(dir + "defaults.pretty.json"));
  EXPECT_EQ(settings_to_json(populated(), JsonForm::Pretty), read_file(dir + "populated.pretty.json"));
}

}  // namespace
}  // namespace pelzan::settings

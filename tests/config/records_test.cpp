// The JSON forms of AppConfig and its nested records: what each reader accepts and refuses,
// and exactly what the writers produce.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "config/app_config.hpp"
#include "config/app_config_json.hpp"
#include "config_test_env.hpp"

namespace pc = pelzan::config;
namespace pj = pelzan::json;
using pelzan::cfgtest::fixture;

namespace {

constexpr const char* kProvider =
    R"({"providerType":"ollama","enabled":true,"baseUrl":"http://localhost:11434/v1","apiKey":null,"model":"qwen2.5:3b","timeoutSecs":10})";

// {"scenes":[], <members>}
std::string cfg(const std::string& members) { return R"({"scenes":[])" + (members.empty() ? "" : "," + members) + "}"; }
std::string scene(const std::string& members) { return R"({"scenes":[{)" + members + "}]}"; }
std::string scene_with(const std::string& extra) {
  return scene(R"("id":"1","name":"n","shortcut":"","enabled":true)" + (extra.empty() ? "" : "," + extra));
}
std::string llm(const std::string& provider_members) {
  return cfg(R"("llm":{"enabled":true,"provider":{)" + provider_members + R"(},"systemPrompt":"","maxTokens":1,"temperature":0.5})");
}
std::string instance(const std::string& members) { return cfg(R"("llmProviders":{"x":)" + members + "}"); }
std::string presets(const std::string& value) { return cfg(R"("llmPromptPresets":)" + value); }
std::string profile(const std::string& value) { return cfg(R"("llmProfiles":[)" + value + "]"); }
std::string model(const std::string& value) { return cfg(R"("models":[)" + value + "]"); }
std::string source(const std::string& value) {
  return model(R"({"id":"m","name":"m","size":"1","downloaded":false,"downloadUrls":[)" + value + "]}");
}
std::string dictionary(const std::string& value) { return cfg(R"("userDictionary":)" + value); }

// Both readers: they must agree on the outcome, on the message and on the record.
std::expected<pc::AppConfig, std::string> read_both(const std::string& text, bool text_only = false) {
  auto from_text = pj::from_text<pc::AppConfig>(text);
  if (!text_only) {
    auto parsed = nlohmann::json::parse(text);
    auto from_value = pj::from_value<pc::AppConfig>(parsed);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      EXPECT_TRUE(*from_text == *from_value) << text;
    }
    if (!from_text && !from_value) {
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    }
  }
  if (!from_text) return std::unexpected(from_text.error().message);
  return std::move(*from_text);
}

struct Case {
  std::string json;
  const char* error;  // nullptr: reads
  bool text_only = false;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = read_both(c.json, c.text_only);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(AppConfigReader, TopLevelKeys) {
  run({
      {cfg(""), nullptr},
      {"{}", "missing field `scenes`"},
      {R"({"scenes":[],"scenes":[]})", "duplicate field `scenes`", true},
      {R"({"Scenes":[],"segment_transcribe":false})", "missing field `scenes`"},
      {R"({"scenes":null})", "invalid type: null, expected a sequence"},
      {cfg(R"("autoStart":null,"logLevel":null,"configVersion":null,"llmPromptPresets":null)"), nullptr},
      {cfg(R"("segmentTranscribe":null)"), "invalid type: null, expected a boolean"},
      {cfg(R"("outputScript":null)"), "invalid type: null, expected a string"},
      {cfg(R"("models":null)"), "invalid type: null, expected a sequence"},
      {cfg(R"("configVersion":-3)"), "invalid value: integer `-3`, expected u32"},
      {cfg(R"("asrIdleTimeoutSeconds":0)"), nullptr},
      {cfg(R"("asrIdleTimeoutSeconds":-1)"), "invalid value: integer `-1`, expected u64"},
      {cfg(R"("asrIdleTimeoutSeconds":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {cfg(R"("previewHeight":"medium")"), nullptr},
      {cfg(R"("previewHeight":{"medium":null})"), nullptr},
      {cfg(R"("previewHeight":"Low")"), "unknown variant `Low`, expected one of `high`, `medium`, `low`"},
      {cfg(R"("previewHeight":{"medium":1})"), "invalid type: integer `1`, expected unit variant"},
      {cfg(R"("previewHeight":{})"), "invalid value: map, expected map with a single key"},
      {cfg(R"("modelQuantPrefs":{"a":1})"), "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct AppConfig"},
      // The array form: a short array names the position of the first value without a default.
      {"[]", "invalid length 5, expected struct AppConfig with 29 elements"},
      {R"([null,{},[],{},{}])", "invalid length 5, expected struct AppConfig with 29 elements"},
      {R"([null,{},[],{},{},[]])", "invalid length 11, expected struct AppConfig with 29 elements"},
      {R"([null,{},[],{},{},[],{"enabled":false,"provider":)" + std::string(kProvider) +
           R"(,"systemPrompt":"","maxTokens":1,"temperature":0},)" + kProvider +
           R"(,{},[],null,true,false,null,"mic",true,true,1,2,false,null,{},true,"low"])",
       "invalid length 24, expected struct AppConfig with 29 elements"},
  });
}

TEST(AppConfigReader, ScenesModelRefsAndLoadStrategies) {
  auto ls = [](const std::string& v) { return scene_with(R"("loadStrategy":)" + v); };
  run({
      {scene_with(""), nullptr},
      {scene(R"("id":"1","name":"n","shortcut":"")"), "missing field `enabled`"},
      {scene(R"("id":"1","name":"n","shortcut":"","enabled":null)"), "invalid type: null, expected a boolean"},
      {scene_with(R"("modelId":null,"customPrompt":null)"), nullptr},
      {scene_with(R"("promptType":null)"), "invalid type: null, expected a string"},
      {scene_with(R"("model_id":5,"load_strategy":5)"), nullptr},
      {scene_with(R"("model":{"quantization":"Q8_0"})"), "missing field `modelId`"},
      {ls(R"({"type":"Lazy","idle_timeout":300})"),
       "invalid type: integer `300`, expected struct variant LoadStrategy::Lazy"},
      {ls(R"({"type":"Lazy"})"), "missing field `idle_timeout`"},
      {ls(R"({"idle_timeout":{"idle_timeout":5},"type":"Lazy"})"), nullptr},
      {ls(R"({"type":"Always","idle_timeout":null})"), nullptr},
      {ls(R"({"type":"Always","mode":"x"})"), nullptr},
      {ls(R"({"type":"Always","idle_timeout":5})"), "invalid type: integer `5`, expected unit variant"},
      {ls(R"({"type":"always"})"), "unknown variant `always`, expected `Always` or `Lazy`"},
      {ls(R"({"type":"Lazy","idle_timeout":{"idle_timeout":-1}})"), "invalid value: integer `-1`, expected u64"},
      {ls(R"({"type":"Lazy","idle_timeout":{"other":1}})"), "missing field `idle_timeout`"},
      {ls(R"({"idle_timeout":null})"), "missing field `type`"},
      {ls(R"({"type":"Lazy","idle_timeout":{"idle_timeout":1},"type":"Lazy"})"), "duplicate field `type`", true},
      {ls(R"(["Lazy",[7]])"), nullptr},
      {ls(R"(["Lazy",{"idle_timeout":7}])"), nullptr},
      {ls(R"(["Always",null])"), nullptr},
      {ls(R"(["Always"])"), "invalid length 1, expected adjacently tagged enum LoadStrategy"},
      {ls("5"), "invalid type: integer `5`, expected adjacently tagged enum LoadStrategy"},
  });
  auto lazy = read_both(scene_with(R"("loadStrategy":{"idle_timeout":{"idle_timeout":5},"type":"Lazy"})"));
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy->scenes[0].load_strategy, pc::LoadStrategy::lazy(5));
  auto arr = read_both(scene_with(R"("loadStrategy":["Lazy",[7]])"));
  EXPECT_EQ(arr->scenes[0].load_strategy, pc::LoadStrategy::lazy(7));
}

TEST(AppConfigReader, GlobalChoiceAndLanguageModelSettings) {
  auto global = [](const std::string& v) { return cfg(R"("globalModelConfig":{"llm":)" + v + "}"); };
  const std::string ok_provider = R"("providerType":"ollama","enabled":true,"baseUrl":"u","model":"m","timeoutSecs":1)";
  run({
      {cfg(R"("globalModelConfig":{})"), nullptr},
      {global(R"({"providerId":"openai"})"), "missing field `model`"},
      {global(R"({"providerId":"","model":"","maxTokens":4294967295})"), nullptr},
      {global(R"({"providerId":"","model":"","maxTokens":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {global(R"({"providerId":"","model":"","maxTokens":1.5})"), "invalid type: floating point `1.5`, expected u32"},
      {global(R"(["p","m"])"), nullptr},
      {global(R"(["p"])"), "invalid length 1, expected struct GlobalLlmConfig with 5 elements"},
      // Beyond the 32-bit float range: refused rather than stored as infinity.
      {global(R"({"providerId":"","model":"","temperature":1e39})"), "invalid value: floating point `1e39`, expected f32"},
      {cfg(R"("llm":{})"), "missing field `enabled`"},
      {cfg(R"("llm":{"enabled":true,"provider":)" + std::string(kProvider) + R"(,"maxTokens":1,"temperature":1})"),
       "missing field `systemPrompt`"},
      {cfg(R"("llm":{"enabled":true,"systemPrompt":"","maxTokens":1,"temperature":1})"), "missing field `provider`"},
      {llm(ok_provider), nullptr},
      {llm(R"("providerType":"Ollama","enabled":true,"baseUrl":"u","model":"m","timeoutSecs":1)"),
       "unknown variant `Ollama`, expected one of `ollama`, `openai`, `deepseek`, `gemini`, `custom`"},
      {llm(R"("providerType":{"azure":null},"enabled":true,"baseUrl":"u","model":"m","timeoutSecs":1)"),
       "unknown variant `azure`, expected one of `ollama`, `openai`, `deepseek`, `gemini`, `custom`"},
      {llm(R"("providerType":{"openai":null},"enabled":true,"baseUrl":"u","model":"m","timeoutSecs":1)"), nullptr},
      {llm(ok_provider + R"(,"apiKey":5)"), "invalid type: integer `5`, expected a string"},
      {llm(R"("providerType":"custom","enabled":false,"baseUrl":"","model":"","timeoutSecs":10.0)"),
       "invalid type: floating point `10.0`, expected u64"},
      {llm(R"("providerType":"custom","enabled":false,"baseUrl":"","model":"","timeoutSecs":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {cfg(R"("llmProvider":["ollama",true,"u",null,"m",10])"), nullptr},
      {cfg(R"("llmProvider":["ollama",true])"), "invalid length 2, expected struct LlmProviderConfig with 6 elements"},
      {instance(R"({"metaId":"p","enabled":true,"baseUrl":"u","contextLimit":null})"), nullptr},
      {instance(R"({"metaId":"p","enabled":true})"), "missing field `baseUrl`"},
      {instance(R"({"metaId":"p","enabled":true,"baseUrl":"u","keepAlive":null})"),
       "invalid type: null, expected a string"},
      {instance(R"(["p1",true,"u",null,null])"), nullptr},
      {instance(R"(["p1",true,"u"])"), "invalid length 3, expected struct LlmProviderInstance with 8 elements"},
  });
}

TEST(AppConfigReader, PresetsProfilesAndLanguageModelEntries) {
  const std::string four = R"("lightPolish":"a","translate":"b","professionalPolish":"c","meetingSecretary":"d")";
  const std::string prof = R"("id":"p","sceneId":"1","enabled":true,"model":"m","userPromptType":"t",)";
  run({
      {presets("{" + four + "}"), nullptr},
      {presets(R"({"lightPolish":"a","translate":"b","professionalPolish":"c"})"), "missing field `meetingSecretary`"},
      {presets("{" + four + R"(,"customPresets":null})"), "invalid type: null, expected a map"},
      {presets("{" + four + R"(,"customPresets":{"x":null}})"), "invalid type: null, expected a string"},
      {presets(R"(["a","b","","c","d"])"), nullptr},
      {presets(R"(["a","b"])"), "invalid length 3, expected struct UserPromptPresets with 6 elements"},
      {profile("{" + prof + R"("userPromptCustom":"","maxTokens":1,"temperature":1,"providerId":null})"), nullptr},
      {profile("{" + prof + R"("maxTokens":1,"temperature":1})"), "missing field `userPromptCustom`"},
      {profile("{" + prof + R"("userPromptCustom":"","maxTokens":-1,"temperature":1})"),
       "invalid value: integer `-1`, expected u32"},
      {profile("{" + prof + R"("userPromptCustom":"","maxTokens":1024.0,"temperature":1})"),
       "invalid type: floating point `1024.0`, expected u32"},
      {profile(R"(["p","1",true,"m","t","c",1,0.5])"), "invalid type: integer `1`, expected a string"},
      {profile(R"(["p","1",true,null,"m","t","c",1])"), "invalid length 8, expected struct LlmProfile with 9 elements"},
      {cfg(R"("llmModels":[{"presetId":"x","downloaded":true}])"), nullptr},
      {cfg(R"("llmModels":[{"presetId":"x"}])"), "missing field `downloaded`"},
      {cfg(R"("llmModels":[["x",true]])"), "invalid length 2, expected struct LlmModelConfig with 3 elements"},
  });
}

TEST(AppConfigReader, SpeechModelEntriesAndDictionary) {
  const std::string m = R"("id":"m","name":"M","size":"1 MB","downloaded":false)";
  run({
      {model("{" + m + "}"), nullptr},
      {model(R"({"id":"m","name":"M","downloaded":false})"), "missing field `size`"},
      {model("{" + m + R"(,"backend":{"TranscribeCpp":null},"path":null,"description":null,"ggufConfig":null})"), nullptr},
      {model("{" + m + R"(,"backend":"Whisper"})"), "unknown variant `Whisper`, expected `TranscribeCpp`"},
      {model("{" + m + R"(,"backend":{"TranscribeCpp":1}})"), "invalid type: integer `1`, expected unit variant"},
      {model("{" + m + R"(,"downloadUrls":null})"), "invalid type: null, expected a sequence"},
      {model("{" + m + R"(,"languages":["zh",1]})"), "invalid type: integer `1`, expected a string"},
      {model("{" + m + R"(,"ggufConfig":{"repoId":"r"}})"), "missing field `filename`"},
      {model("{" + m + R"(,"ggufConfig":["r","f"]})"), "invalid length 2, expected struct GgufModelConfig with 3 elements"},
      {model(R"(["m","M","TranscribeCpp","1",false])"), "invalid length 5, expected struct Model with 12 elements"},
      {model(R"(["m","M"])"), "invalid length 3, expected struct Model with 12 elements"},
      {model(R"(["m","M","TranscribeCpp","1",false,null])"), nullptr},
      {source(R"({"name":"a","url":"u","isChinaAccessible":true,"priority":255})"), nullptr},
      {source(R"({"name":"a","url":"u","isChinaAccessible":true,"priority":256})"),
       "invalid value: integer `256`, expected u8"},
      {source(R"({"name":"a","url":"u","isChinaAccessible":true,"priority":-1})"),
       "invalid value: integer `-1`, expected u8"},
      {source(R"({"name":"a","url":"u","isChinaAccessible":true,"priority":1.0})"),
       "invalid type: floating point `1.0`, expected u8"},
      {source(R"({"name":"a","url":"u","is_china_accessible":true,"priority":1})"), "missing field `isChinaAccessible`"},
      {source(R"({"name":"a","url":"u","isChinaAccessible":true})"), "missing field `priority`"},
      {dictionary("{}"), nullptr},
      {dictionary("[]"), nullptr},
      {dictionary(R"({"threshold":"x"})"), "invalid type: string \"x\", expected f32"},
      {dictionary(R"({"threshold":null})"), "invalid type: null, expected f32"},
      {dictionary(R"({"threshold":3.5e38})"), "invalid value: floating point `3.5e38`, expected f32"},
      {dictionary(R"({"enabled":null})"), "invalid type: null, expected a boolean"},
      {dictionary(R"({"entries":[{"word":null}]})"), "invalid type: null, expected a string"},
      {dictionary(R"({"entries":[{"aliases":[]}]})"), "missing field `word`"},
      {dictionary(R"({"entries":[{"word":"w","aliases":null}]})"), "invalid type: null, expected a sequence"},
      {dictionary(R"({"entries":[[]]})"), "invalid length 0, expected struct DictionaryEntry with 2 elements"},
      {dictionary(R"({"entries":[["w"]],"rawText":null})"), nullptr},
      {dictionary(R"({"enabled":true,"enabled":true})"), "duplicate field `enabled`", true},
  });
}

TEST(AppConfigReader, TextErrorsEndWithLineAndColumn) {
  auto r = pc::parse_app_config("{\n  \"scenes\": [],\n  \"asrIdleTimeoutSeconds\": -1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer `-1`, expected u64 at line 3 column 29");
  EXPECT_FALSE(pc::parse_app_config(R"({"scenes":[]} {})"));
}

// ---- writing --------------------------------------------------------------------------------

const std::string kDefaultGlobal =
    R"("globalModelConfig":{"asrModel":{"modelId":""},"llm":{"providerId":"","model":"","maxTokens":1024,"temperature":0.7,"enabled":null}})";
const std::string kDefaultLlm = R"("llm":{"enabled":false,"provider":)" + std::string(kProvider) +
                                R"(,"systemPrompt":"","maxTokens":1024,"temperature":0.1},"llmProvider":)" + kProvider;
const std::string kDefaultDictionary = R"("userDictionary":{"enabled":false,"entries":[],"threshold":0.13,"rawText":null})";

TEST(AppConfigWriter, DefaultRecordHasNineteenKeysInOrder) {
  pelzan::testsupport::EnvVar desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  const std::string expected =
      R"({"configVersion":3,)" + kDefaultGlobal +
      R"(,"scenes":[{"id":"1","name":"润色","shortcut":"RightAlt","model":{"modelId":""},"enabled":true,"loadStrategy":{"type":"Always"},"autoType":true,"promptType":"lightPolish"}],)" +
      kDefaultLlm +
      R"(,"autoStart":true,"minimizeToTrayOnStartup":false,"showInDock":true,"checkUpdates":true,"showShortcutHint":true,"maxHistoryRecords":100,"maxRecordingDuration":180,"tutorialCompleted":false,"logLevel":"warn",)" +
      kDefaultDictionary + R"(,"segmentTranscribe":true,"previewHeight":"low","asrIdleTimeoutSeconds":300,"outputScript":"zh-CN"})";
  EXPECT_EQ(pc::app_config_to_compact(pc::default_app_config()), expected);
  // Fresh values each time: changing one leaves the next untouched.
  auto a = pc::default_app_config();
  a.scenes.clear();
  EXPECT_EQ(pc::default_app_config().scenes.size(), 1u);
  // sway reads no autostart folder: there "Open at login" starts off.
  pelzan::testsupport::EnvVar sway("XDG_CURRENT_DESKTOP", "sway");
  EXPECT_EQ(pc::default_app_config().auto_start, false);
}

TEST(AppConfigWriter, MissingKeysTakeTheirValuesAndOmissionsHold) {
  auto r = read_both(cfg(""));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->config_version || r->auto_start || r->log_level || r->llm_prompt_presets);
  EXPECT_TRUE(r->segment_transcribe);
  EXPECT_EQ(r->llm_provider.base_url, "http://localhost:11434/v1");
  EXPECT_FLOAT_EQ(r->user_dictionary.threshold, 0.13f);
  EXPECT_EQ(pc::app_config_to_compact(*r), R"({"configVersion":null,)" + kDefaultGlobal + R"(,"scenes":[],)" +
                                               kDefaultLlm + R"(,"logLevel":null,)" + kDefaultDictionary +
                                               R"(,"segmentTranscribe":true,"previewHeight":"low","asrIdleTimeoutSeconds":300,"outputScript":"zh-CN"})");

  // A scene with only its required keys gains "model", the nested time-out and "autoType".
  auto s = read_both(scene_with(R"("promptType":"","customPrompt":"")"));
  ASSERT_TRUE(s);
  EXPECT_EQ(pj::to_text(s->scenes[0]),
            R"({"id":"1","name":"n","shortcut":"","model":{"modelId":""},"enabled":true,"loadStrategy":{"type":"Lazy","idle_timeout":{"idle_timeout":300}},"autoType":true,"customPrompt":""})");

  auto m = read_both(model(R"({"id":"m","name":"M","size":"1","downloaded":true,"path":"","downloadUrls":[],"languages":[]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(pj::to_text(m->models[0]),
            R"({"id":"m","name":"M","backend":"TranscribeCpp","size":"1","downloaded":true,"path":"","supportsAutoDetect":false,"defaultLanguage":"auto"})");

  auto p = read_both(instance(R"({"metaId":"p","enabled":true,"baseUrl":"u"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(pj::to_text(p->llm_providers.at("x")),
            R"({"metaId":"p","enabled":true,"baseUrl":"u","apiKey":null,"defaultModel":null,"contextLimit":null,"maxTokens":null,"keepAlive":"5m"})");

  auto d = read_both(dictionary(R"({"entries":[{"word":"w"}],"threshold":1})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(pj::to_text(d->user_dictionary),
            R"({"enabled":false,"entries":[{"word":"w","aliases":[]}],"threshold":1.0,"rawText":null})");
}

TEST(AppConfigWriter, RichFileRoundTripsAndBothReadersAgree) {
  const std::string text = fixture("rich.json");
  auto record = pc::parse_app_config(text);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(pc::app_config_to_pretty(*record), text);
  EXPECT_EQ(record->llm.provider.api_key, "sk-llm-secret");

  // A parsed value presents members in byte order: only the custom presets' order differs.
  auto value = pc::app_config_from_value(nlohmann::json::parse(text));
  ASSERT_TRUE(value) << value.error();
  auto& custom = value->llm_prompt_presets->custom_presets;
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0].first, "alpha");
  std::reverse(custom.begin(), custom.end());
  EXPECT_TRUE(*value == *record);

  // The answer form carries the same keys compactly; reading it back gives the record.
  auto again = pc::parse_app_config(pc::app_config_to_compact(*record));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *record);

  // The file form never carries a provider key.
  const std::string file = pc::config_file_text(*record);
  EXPECT_EQ(file.find("sk-"), std::string::npos);
  auto scrubbed = pc::parse_app_config(file);
  ASSERT_TRUE(scrubbed);
  EXPECT_FALSE(scrubbed->llm.provider.api_key || scrubbed->llm_providers.at("openai").api_key);
}

TEST(AppConfigWriter, CustomPresetOrderFollowsTheReader) {
  const std::string p =
      R"("llmPromptPresets":{"lightPolish":"a","translate":"b","professionalPolish":"c","meetingSecretary":"d","customPresets":{"A":"x","B":"y","A":"z"}})";
  auto t = pc::parse_app_config(cfg(p));
  ASSERT_TRUE(t);
  EXPECT_EQ(pj::to_text(*t->llm_prompt_presets),
            R"({"lightPolish":"a","translate":"b","optimizePrompt":"","professionalPolish":"c","meetingSecretary":"d","customPresets":{"A":"z","B":"y"}})");
  auto v = pc::app_config_from_value(nlohmann::json::parse(cfg(
      R"("llmPromptPresets":{"lightPolish":"a","translate":"b","professionalPolish":"c","meetingSecretary":"d","customPresets":{"b":"2","a":"1"}})")));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->llm_prompt_presets->custom_presets.front().first, "a");
}

TEST(AppConfigWriter, DebugFormsForLogLines) {
  auto s = pc::default_app_config().scenes[0];
  EXPECT_EQ(pc::debug_form(std::vector<pc::Scene>{s}),
            R"([Scene { id: "1", name: "润色", shortcut: "RightAlt", model: ModelRef { model_id: "", quantization: None }, model_id: None, enabled: true, load_strategy: Always, auto_type: true, prompt_type: "lightPolish", custom_prompt: None }])");
  EXPECT_EQ(pc::debug_form(pc::LoadStrategy::lazy(300)), "Lazy { idle_timeout: 300 }");
  EXPECT_EQ(pc::debug_form(std::optional<std::uint32_t>(2)), "Some(2)");
}

}  // namespace

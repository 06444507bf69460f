// The polishing pipeline: the configuration reads, the provider, the call in one of its three
// modes under its timer, and the finishing of the answer.
#include "polish/log.hpp"
#include "polish/pipeline.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>

#include "config/services.hpp"
#include "core/runtime.hpp"
#include "dictionary/hotwords.hpp"
#include "history/performance.hpp"
#include "llm/catalog.hpp"
#include "llm/polish.hpp"
#include "llm/postcheck.hpp"
#include "llm/preset_token.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "llm/text_utils.hpp"
#include "polish/progress.hpp"
#include "settings/settings.hpp"
#include "state/session.hpp"
#include "text/text.hpp"

namespace pelzan::polish {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
PipelineHooks& hooks_cell() {
  static PipelineHooks h;
  return h;
}

std::string read_as_light(std::string_view type) {
  return type == "professionalPolish" ? std::string("lightPolish") : std::string(type);
}

PolishOutput early_result(std::string_view text, std::string note, std::uint8_t blanks_mode) {
  PolishOutput out;
  out.text = std::string(text);
  out.note = std::move(note);
  out.success = false;
  out.blanks_mode = blanks_mode;
  out.scene_code = static_cast<std::uint8_t>(llm::SceneCode::Default);
  return out;
}

// Where one call's result meets its waiter.
struct CallSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<llm::LlmResult> result;
  bool woken = false;  // the caller's cancel fired
};

enum class CallEnd { Done, TimedOut, MarkCancelled, Abandoned };

// Runs `call` on a blocking worker and waits on the clock until `deadline`, looking at the
// cancel mark of `ticket` every 200 ms when asked to.
CallEnd run_under_timer(core::Runtime& runtime, const core::Clock& clock, std::function<llm::LlmResult()> call,
                        core::SteadyTime deadline, std::optional<std::uint64_t> ticket, const core::CancelToken& outer,
                        llm::LlmResult& out) {
  auto slot = std::make_shared<CallSlot>();
  outer.on_cancel([slot] {
    {
      std::lock_guard l(slot->mutex);
      slot->woken = true;
    }
    slot->cv.notify_all();
  });
  runtime.spawn_blocking([slot, call = std::move(call)] {
    auto r = call();
    {
      std::lock_guard l(slot->mutex);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  std::unique_lock l(slot->mutex);
  while (true) {
    if (slot->result) {
      out = std::move(*slot->result);
      // The request's own time-out equals the limit and starts a moment after it, so a failure
      // that comes once the limit has passed is the limit's.
      const bool failed = !out || !out->success;
      return failed && clock.now() >= deadline ? CallEnd::TimedOut : CallEnd::Done;
    }
    if (slot->woken || outer.cancelled()) return CallEnd::Abandoned;
    if (ticket && state::session::polish_session_cancelled(*ticket)) return CallEnd::MarkCancelled;
    const core::SteadyTime now = clock.now();
    if (now >= deadline) return CallEnd::TimedOut;
    const core::SteadyTime until = ticket ? std::min(deadline, now + std::chrono::milliseconds{200}) : deadline;
    clock.wait_until(l, slot->cv, until, [&] { return slot->result.has_value() || slot->woken; });
  }
}

bool starts_incomplete(std::string_view e) { return e.starts_with("POLISH_INCOMPLETE"); }

// A number of seconds as a duration that a deadline can hold (at most about 34 years).
std::chrono::seconds bounded_seconds(std::uint64_t secs) {
  return std::chrono::seconds{static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1ull << 30))};
}

}  // namespace

void set_pipeline_hooks(PipelineHooks hooks) {
  std::lock_guard g(hooks_mutex());
  hooks_cell() = std::move(hooks);
}

PipelineHooks pipeline_hooks() {
  PipelineHooks h;
  {
    std::lock_guard g(hooks_mutex());
    h = hooks_cell();
  }
  if (!h.current_scene) h.current_scene = [] { return llm::SceneCode::Default; };
  if (!h.connector_context) h.connector_context = [](std::string_view) { return std::optional<std::string>(); };
  if (!h.foreground_other_pid) h.foreground_other_pid = [] { return std::optional<std::uint32_t>(); };
  if (!h.read_cursor) h.read_cursor = &delivery::read_cursor_context;
  if (!h.load_settings) h.load_settings = [] { return settings::load_settings(); };
  return h;
}

std::expected<PolishOutput, std::string> process_text_for_scene(const framework::App& app, config::AppServices& services,
                                                                history::LlmPerformanceState& performance,
                                                                const PolishRequest& req, const core::CancelToken& cancel) {
  const PipelineHooks hooks = pipeline_hooks();
  const std::string& text = req.text;
  const std::size_t n = text::count_chars(text);
  llm_log().info("[LLM] Processing text for scene with progress: {}, {} chars", req.scene_id, n);
  const bool rewrite = std::holds_alternative<RewriteKind>(req.kind);
  const settings::PelzanSettings prefs = hooks.load_settings();

  ComposeInput in;
  in.text = text;
  in.hints = req.hints;
  in.kind = req.kind;
  std::string output_script;
  std::optional<std::string> scene_custom_prompt;
  std::string provider_id;
  {
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected(cfg.error());
    const config::AppConfig& c = **cfg;
    const config::Scene* scene = nullptr;
    for (const auto& s : c.scenes)
      if (s.id == req.scene_id) {
        scene = &s;
        break;
      }
    if (!scene) {
      llm_log().info("[LLM] Scene {} not found", req.scene_id);
      return early_result(text, "Scene not found", 0);
    }
    // 3. prompt type
    const auto override_type = req.hints.prompt_type_override
                                   ? std::optional<std::string>(std::string(text::trim(*req.hints.prompt_type_override)))
                                   : std::nullopt;
    const bool has_override = override_type && !override_type->empty();
    const std::string prompt_type = read_as_light(has_override ? *override_type : scene->prompt_type);
    in.scene_prompt_type = read_as_light(scene->prompt_type);
    in.scene_has_custom_prompt = scene->custom_prompt && !text::is_blank(*scene->custom_prompt);
    in.custom = has_override ? *override_type == "custom" : in.scene_has_custom_prompt;
    in.light_polish = !in.custom && (prompt_type == "lightPolish" || prompt_type.empty());
    in.translate = !in.custom && prompt_type == "translate";
    // 4. blanks mode
    if (rewrite) {
      in.blanks_mode = llm::kBlanksFull;
    } else if (const auto* b = std::get_if<BlanksKind>(&req.kind)) {
      if (!prefs.leave_blanks_enabled) in.blanks_mode = llm::kBlanksOff;
      else if (b->mode == llm::kBlanksNoMode) in.blanks_mode = llm::blanks_mode_for_prompt_type(prefs, prompt_type, in.custom);
      else in.blanks_mode = b->mode;
    }
    // 5. global model
    const config::GlobalLlmConfig& g = c.global_model_config.llm;
    if (g.provider_id.empty() || g.model.empty()) {
      llm_log().info("[LLM] Global LLM not configured for scene {}", req.scene_id);
      return early_result(text, "Global LLM not configured", in.blanks_mode);
    }
    provider_id = g.provider_id;
    in.model = g.model;
    in.max_tokens = g.max_tokens;
    in.temperature = g.temperature;
    scene_custom_prompt = scene->custom_prompt;
    output_script = c.output_script;
    llm_log().debug("[LLM] Global LLM config: provider_id={}, model={}, max_tokens={}, temperature={}", provider_id,
                    in.model, in.max_tokens, in.temperature);
    llm_log().debug("[LLM] Scene prompt_type: {}, custom_prompt chars: {}", in.scene_prompt_type,
                    scene_custom_prompt ? fmt::format("Some({})", text::count_chars(*scene_custom_prompt)) : "None");
  }

  // 6. catalogue entry
  llm_log().info("[LLM] Using provider_id: {}", provider_id);
  std::optional<llm::BuiltinProvider> entry;
  for (auto& e : llm::builtin_llm_providers())
    if (e.id == provider_id) {
      entry = std::move(e);
      break;
    }
  if (!entry) return std::unexpected(fmt::format("未找到 Provider: {}", provider_id));
  in.provider_id = provider_id;

  // 7. provider instance and presets
  std::optional<config::UserPromptPresets> presets;
  {
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected(cfg.error());
    const config::AppConfig& c = **cfg;
    if (auto it = c.llm_providers.find(provider_id); it != c.llm_providers.end()) {
      in.instance = it->second;
    } else {
      in.instance = config::LlmProviderInstance{};
      in.instance.meta_id = provider_id;
      in.instance.base_url = entry->default_base_url;
      in.instance.keep_alive = "5m";
      in.instance.enabled = true;
    }
    presets = c.llm_prompt_presets;
  }

  // 8. template
  if (req.prompt) {
    llm_log().info("[LLM] Using prompt from frontend");
    in.template_text = llm::strip_text_placeholder(*req.prompt);
  } else if (scene_custom_prompt) {
    llm_log().info("[LLM] Using scene custom_prompt");
    in.template_text = llm::strip_text_placeholder(*scene_custom_prompt);
  } else {
    const std::string type = in.scene_prompt_type.empty() ? std::string("lightPolish") : in.scene_prompt_type;
    const config::UserPromptPresets* p = presets ? &*presets : nullptr;
    in.template_text = llm::preset_prompt_for_type(p, type);
    if (in.template_text.empty() && type != "lightPolish") in.template_text = llm::preset_prompt_for_type(p, "lightPolish");
  }

  // 9. hot words
  std::vector<config::DictionaryEntry> dictionary;
  bool dictionary_enabled = false;
  {
    auto cfg = services.config->lock();
    if (!cfg) return std::unexpected(cfg.error());
    dictionary_enabled = (*cfg)->user_dictionary.enabled;
    if (dictionary_enabled) dictionary = (*cfg)->user_dictionary.entries;
  }
  if (dictionary_enabled) in.hot_words = dictionary::build_hotword_list(dictionary);
  for (auto& w : in.hot_words) llm::drop_excluded_entries(w.aliases, req.hints.alias_exclusions);

  // 10.–12. scene code, preferences, connector context
  in.scene = in.light_polish && !rewrite ? hooks.current_scene() : llm::SceneCode::Default;
  in.cjk_spacing = llm::parse_cjk_ascii_spacing(prefs.cjk_ascii_spacing);
  in.punctuation_style = llm::parse_punctuation_style(prefs.punctuation_style);
  in.enabled_skills = prefs.enabled_skills;
  in.personal_style_rules = prefs.personal_style_rules;
  in.personal_background = prefs.personal_background;
  in.date_label = llm::prompt_date_label(app.clock());
  if (!rewrite) in.connector_context = hooks.connector_context(text);

  // 13. composition (with the cursor-context stage)
  Composed composed = compose_polish_client(in, [&] {
    auto block = acquire_cursor_context(req.hints, app.clock(), app.runtime());
    if (block.caret || block.window) {
      llm_log().info("[LLM] Context attached (caret {} chars, window {} chars)",
                     block.caret ? text::count_chars(*block.caret) : 0,
                     block.window ? text::count_chars(*block.window) : 0);
    }
    return block;
  });
  llm::LlmClient client = std::move(composed.client);
  const bool traditional = output_script == "zh-TW";

  // The call.
  const std::uint64_t t_secs = rewrite ? 15 : polish_timeout_secs(n, composed.structured);
  client.config.timeout_secs = t_secs;
  llm_log().info("[LLM] Using provider: {}, model: {}", entry->name, in.model);
  llm::ProviderEnv env;
  env.runtime = &app.runtime();
  client.provider = llm::openai_compatible_provider_new(*entry, in.instance, env);
  core::CancelSource abandon;
  cancel.on_cancel([abandon] { abandon.cancel(); });
  client.cancel = abandon.token();

  auto channel = ProgressChannel::make(16);
  llm_log().info("[LLM] 创建进度 channel，开始处理文本，provider_id={}", entry->id);
  // The forwarder waits on its channel for the whole call: a blocking worker, not a task.
  app.runtime().spawn_blocking(
      [app, receiver = std::move(channel.receiver)]() mutable { forward_llm_progress(app, std::move(receiver)); });

  const core::Clock& clock = app.clock();
  const core::SteadyTime start = clock.now();
  llm::LlmResult result = std::unexpected(std::string());
  CallEnd end = CallEnd::Done;
  std::uint64_t cap = 0;
  const std::string input(text);
  if (rewrite) {
    channel.sender.reset();
    end = run_under_timer(app.runtime(), clock, [client, input] { return llm::llm_complete(client, input); },
                          start + std::chrono::seconds{15}, std::nullopt, cancel, result);
  } else if (!req.hints.stream_seq) {
    end = run_under_timer(
        app.runtime(), clock,
        [client, input, sender = std::move(channel.sender)]() mutable {
          return llm::llm_complete_with_progress(client, input, std::move(sender));
        },
        start + bounded_seconds(t_secs), req.hints.cursor_ticket, cancel, result);
  } else {
    channel.sender.reset();
    const std::uint64_t seq = *req.hints.stream_seq;
    auto sink = std::make_shared<PolishStreamSink>(app, seq, composed.structured, traditional, abandon.token());
    const std::uint64_t first = first_token_secs(n);
    cap = t_secs > std::numeric_limits<std::uint64_t>::max() / 3 ? std::numeric_limits<std::uint64_t>::max() : 3 * t_secs;
    llm_log().info("[LLM] streamed polish #{} (first token {}s, idle {}s, cap {}s)", seq, first, 20, cap);
    llm::StreamTimeouts timeouts{bounded_seconds(first), std::chrono::seconds{20}};
    const auto cap_time = bounded_seconds(cap);
    end = run_under_timer(
        app.runtime(), clock,
        [client, input, sink, timeouts]() mutable { return llm::llm_complete_streaming(client, input, sink, timeouts); },
        start + cap_time, std::nullopt, cancel, result);
  }
  if (end != CallEnd::Done) abandon.cancel();
  if (end == CallEnd::Abandoned || cancel.cancelled()) return std::unexpected(std::string("POLISH_CANCELLED"));

  // 7. mapping
  if (end == CallEnd::TimedOut && !req.hints.stream_seq) return std::unexpected(fmt::format("LLM 请求超时（{}秒）", t_secs));
  if (end == CallEnd::TimedOut) result = std::unexpected(fmt::format("LLM stream timeout ({}s)", cap));
  if (end == CallEnd::MarkCancelled) result = std::unexpected(std::string("POLISH_CANCELLED"));
  if (!result && (result.error() == "POLISH_CANCELLED" || starts_incomplete(result.error()))) {
    if (req.hints.stream_seq || end == CallEnd::MarkCancelled)
      result = llm::LlmOutcome{input, result.error(), std::nullopt, false};
  }

  // 8.–9. speed sample and completion log
  const double elapsed_ms = std::chrono::duration<double, std::milli>(clock.now() - start).count();
  if (!rewrite && performance.tracker)
    history::record_llm_sample(*performance.tracker, in.model, static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)),
                               elapsed_ms);
  llm_log().info("[LLM] Process completed in {:.0f}ms for {} chars", elapsed_ms, n);
  if (!result) return std::unexpected(result.error());

  llm::LlmOutcome outcome = std::move(*result);
  std::optional<std::string> note = outcome.error;
  // 10. finishing
  if (outcome.success && !composed.structured && !rewrite) {
    llm::AnswerFinishOptions o;
    o.terms = in.hot_words;
    o.scene = in.scene;
    o.cjk_ascii_spacing = in.cjk_spacing;
    o.punctuation_style = in.punctuation_style;
    o.clean = in.light_polish;
    o.skill_active = composed.skill_active;
    auto finished = llm::finish_polish_answer(input, outcome.text, o);
    outcome.text = std::move(finished.text);
    if (finished.fallback_reason) llm::log_polish_fallback(app, entry->id, *finished.fallback_reason, in.scene);
  }
  // 11. Traditional script
  if (traditional && outcome.success && llm::contains_cjk_ideograph(outcome.text)) {
    llm_log().info("[LLM] 执行简体转繁体转换（output_script=zh-TW）");
    outcome.text = llm::to_traditional_chinese(outcome.text);
  }
  // 12. statistics and post-check
  if (outcome.success) {
    if (!rewrite) {
      std::vector<config::DictionaryEntry> entries;
      {
        auto cfg = services.config->lock();
        if (cfg && (*cfg)->user_dictionary.enabled) entries = (*cfg)->user_dictionary.entries;
      }
      if (!entries.empty()) dictionary::record_hotword_hits(entries, outcome.text);
    }
    if (composed.boundary && !composed.structured) {
      if (auto issue = llm::postcheck_polish(input, outcome.text, !composed.skill_active)) {
        llm_log().warn("[LLM] light polish rejected ({}), using the recognised text",
                       llm::postcheck_issue_word(*issue));
        outcome.text = input;
        note = fmt::format("POSTCHECK:{}", llm::postcheck_issue_word(*issue));
      }
    }
  }

  PolishOutput out;
  out.text = std::move(outcome.text);
  out.note = std::move(note);
  out.total_tokens = outcome.total_tokens;
  out.success = outcome.success;
  out.provider_id = entry->id;
  out.hot_words = std::move(in.hot_words);
  out.structured = composed.structured;
  out.boundary_applied = composed.boundary;
  out.light_polish = in.light_polish;
  out.traditional = traditional;
  out.translate = in.translate;
  out.skill_active = composed.skill_active;
  out.cjk_spacing = static_cast<std::uint8_t>(in.cjk_spacing);
  out.punctuation_style = static_cast<std::uint8_t>(in.punctuation_style);
  out.blanks_mode = in.blanks_mode;
  out.scene_code = static_cast<std::uint8_t>(in.scene);
  return out;
}

}  // namespace pelzan::polish

#include "editing/edit.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <mutex>

#include "config/services.hpp"
#include "core/cancel.hpp"
#include "core/runtime.hpp"
#include "delivery/selection_copy.hpp"
#include "editing/log.hpp"
#include "framework/app.hpp"
#include "llm/catalog.hpp"
#include "text/text.hpp"

namespace pelzan::editing {

namespace prompts {
extern const std::string_view kRewrite, kQuestion, kWriting, kRevise, kTone;
}

namespace {

std::mutex g_selection_mutex;
std::optional<std::string> g_selection;

std::mutex g_capture_mutex;
SelectionCapture g_capture;

SelectionCapture selection_capture() {
  std::lock_guard g(g_capture_mutex);
  if (g_capture) return g_capture;
  return [](const framework::App& app) { return delivery::capture_selection_by_copy(app); };
}

// The part before a final "\n" or "\r\n", when the text ends with one.
std::optional<std::string_view> before_final_break(std::string_view t) {
  if (t.ends_with("\r\n")) return t.substr(0, t.size() - 2);
  if (t.ends_with('\n')) return t.substr(0, t.size() - 1);
  return std::nullopt;
}

}  // namespace

// ---- the selection ------------------------------------------------------------------------------------

std::string_view method_name(SelectionCaptureMethod method) {
  return method == SelectionCaptureMethod::Accessibility ? "Accessibility" : "Copy";
}

std::optional<std::string> accept_captured_selection(const std::optional<std::string>& text,
                                                     SelectionCaptureMethod method) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  if (text::count_chars(*text) > kEditSelectionMaxChars) return std::nullopt;
  if (method == SelectionCaptureMethod::Copy) {
    if (auto line = before_final_break(*text); line && line->find('\n') == std::string_view::npos) return std::nullopt;
  }
  return text;
}

void store_edit_selection(std::optional<std::string> text) {
  std::lock_guard g(g_selection_mutex);
  g_selection = std::move(text);
}

std::optional<std::string> take_edit_selection() {
  std::lock_guard g(g_selection_mutex);
  return std::exchange(g_selection, std::nullopt);
}

bool edit_selection_held() {
  std::lock_guard g(g_selection_mutex);
  return g_selection.has_value();
}

void set_selection_capture(SelectionCapture capture) {
  std::lock_guard g(g_capture_mutex);
  g_capture = std::move(capture);
}

std::expected<EditBeginResult, std::string> pelzan_edit_begin(const framework::App& app, bool for_ask) {
  // An earlier session is gone, whatever this capture yields.
  store_edit_selection(std::nullopt);

  constexpr auto method = SelectionCaptureMethod::Copy;
  std::optional<std::string> captured;
  try {
    auto capture = selection_capture();
    captured = app.runtime().run_blocking([capture, app] { return capture(app); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("selection capture failed"));
  }

  const std::size_t captured_chars = captured ? text::count_chars(*captured) : 0;
  if (for_ask && captured && captured_chars > kEditSelectionMaxChars)
    captured = std::string(text::take_chars(*captured, kEditSelectionMaxChars));

  std::optional<std::string> accepted = accept_captured_selection(captured, method);
  std::uint64_t chars = 0;
  if (accepted) {
    chars = text::count_chars(*accepted);
    edit_log()->info("[pelzan] speak-to-edit: {} chars selected ({})", chars, method_name(method));
  } else if (captured) {
    edit_log()->info("[pelzan] selection of {} chars ({}) not used for edit", captured_chars, method_name(method));
  }
  const bool active = accepted.has_value();
  store_edit_selection(std::move(accepted));

  (void)app.emit_json_to(framework::EventTarget::window("float-panel"), "pelzan-edit",
                         active && !for_ask ? R"({"active":true})" : R"({"active":false})");
  return EditBeginResult{active, chars};
}

void pelzan_edit_cancel() { store_edit_selection(std::nullopt); }

// ---- the model request -----------------------------------------------------------------------------------

std::string_view ask_kind_name(AskKind kind) { return kind == AskKind::Answer ? "Answer" : "Draft"; }

std::expected<std::string, std::string> run_edit_completion(config::AppServices& services, std::string_view system_prompt,
                                                            std::string_view user_message, float temperature,
                                                            const CompletionEnv& env) {
  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return std::unexpected(resolved.error());
  resolved->client.config.timeout_secs = static_cast<std::uint64_t>(kEditCompletionLimit.count());

  llm::LlmClient client = resolved->client;
  client.system_prompt = std::string(system_prompt);
  client.temperature = temperature;
  client.structured_output = nullptr;
  client.provider = llm::openai_compatible_provider_new(resolved->entry, resolved->instance, env.provider);
  const core::Clock& clock = env.clock ? *env.clock : *core::system_clock();
  core::Runtime& runtime = env.provider.runtime ? *env.provider.runtime : core::Runtime::global();
  auto outcome = llm::llm_complete_within(runtime, clock, std::move(client), std::string(user_message), kEditCompletionLimit);
  if (!outcome) return std::unexpected(std::string("timeout"));
  if (!*outcome) return std::unexpected(outcome->error());
  const llm::LlmOutcome& o = **outcome;
  if (!o.success) return std::unexpected(o.error.value_or("LLM error"));
  return o.text;
}

std::expected<CardReviseResult, std::string> pelzan_edit_rewrite(config::AppServices& services,
                                                                 const std::string& instruction,
                                                                 const CompletionEnv& env) {
  auto selection = take_edit_selection();
  if (!selection) return std::unexpected(std::string("no selection to edit"));
  const std::string& sel = *selection;
  auto failed = [&](std::string error) { return CardReviseResult{false, sel, sel, std::move(error)}; };
  const std::string_view wanted = text::trim(instruction);
  if (wanted.empty()) return failed("empty instruction");

  std::string message = "<instruction>";
  message.append(wanted).append("</instruction>\n<selection>").append(sel).append("</selection>");
  auto answer = run_edit_completion(services, rewrite_prompt(), message, 0.3f, env);
  if (!answer) return failed(answer.error());
  auto cleaned = clean_edit_answer(*answer, sel);
  if (!cleaned) {
    edit_log()->warn("[pelzan] speak-to-edit: empty answer");
    return failed("empty answer");
  }
  edit_log()->info("[pelzan] speak-to-edit: {} \u2192 {} chars", text::count_chars(sel), text::count_chars(*cleaned));
  return CardReviseResult{true, std::move(*cleaned), sel, std::nullopt};
}

AskResult pelzan_ask(config::AppServices& services, const std::string& question, const CompletionEnv& env) {
  auto selection = take_edit_selection();
  if (selection && text::is_blank(*selection)) selection.reset();
  const AskKind kind = selection ? AskKind::Answer : AskKind::Draft;
  const std::string_view asked = text::trim(question);
  if (asked.empty()) return AskResult{false, kind, "", std::string("empty question")};

  std::string message;
  std::string_view system;
  float temperature = 0.3f;
  if (kind == AskKind::Answer) {
    message.append("<question>").append(asked).append("</question>\n<selection>").append(*selection).append("</selection>");
    system = question_prompt();
  } else {
    message.append("<request>").append(asked).append("</request>");
    system = writing_prompt();
    temperature = 0.5f;
  }
  auto answer = run_edit_completion(services, system, message, temperature, env);
  if (!answer) return AskResult{false, kind, "", answer.error()};
  auto cleaned = clean_edit_answer(*answer, "");
  if (!cleaned) return AskResult{false, kind, "", std::string("empty answer")};
  edit_log()->info("[pelzan] ask ({}): {} chars", ask_kind_name(kind), text::count_chars(*cleaned));
  return AskResult{true, kind, std::move(*cleaned), std::nullopt};
}

// ---- selection-edit sessions -------------------------------------------------------------------------------

EditSelectionBeginResult pelzan_edit_selection_begin(std::uint64_t) { return {}; }
EditSelectionApplyResult pelzan_edit_selection_apply(std::uint64_t, const std::string&) { return {}; }

// ---- the prompts -----------------------------------------------------------------------------------------

std::string_view rewrite_prompt() { return prompts::kRewrite; }
std::string_view question_prompt() { return prompts::kQuestion; }
std::string_view writing_prompt() { return prompts::kWriting; }
std::string_view revise_prompt() { return prompts::kRevise; }
std::string_view tone_prompt() { return prompts::kTone; }

void reset_edit_state_for_tests() {
  store_edit_selection(std::nullopt);
  set_selection_capture({});
}

}  // namespace pelzan::editing

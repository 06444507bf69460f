#include "memory/classify.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>

#include "config/paths.hpp"
#include "config/services.hpp"
#include "core/cancel.hpp"
#include "core/json/format.hpp"
#include "core/json/nesting.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "llm/catalog.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "memory/log.hpp"
#include "memory/memory.hpp"
#include "text/text.hpp"

namespace pelzan::memory {

extern const std::string_view kClassificationPrompt;

namespace {

constexpr auto kClassifyLimit = std::chrono::seconds(30);
constexpr std::array<std::string_view, 4> kClassifiedKinds = {"todo", "memo", "idea", "meeting"};

}  // namespace

std::string_view classification_prompt() { return kClassificationPrompt; }

std::string note_debug_form(const std::optional<std::string>& note) {
  return note ? "Some(" + json::debug_quote(*note) + ")" : std::string("None");
}

std::optional<Classification> parse_classification_answer(std::string_view answer) {
  const std::string_view t = text::trim(answer);
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  const auto value = json::parse_outside_or_discarded(t.substr(open, close - open + 1));
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  const std::string k = text::lower(text::trim(kind->get_ref<const std::string&>()));
  if (std::find(kClassifiedKinds.begin(), kClassifiedKinds.end(), k) == kClassifiedKinds.end()) return std::nullopt;
  const auto body = value.find("text");
  if (body == value.end() || !body->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(body->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return Classification{k, std::string(trimmed)};
}

std::expected<void, std::string> add_classified_memory_item(const Classification& c, std::string_view dictated,
                                                            const std::optional<std::string>& source_app,
                                                            std::uint64_t time) {
  MemoryItem item;
  item.id = config::new_uuid();
  item.kind = c.kind;
  item.text = c.text;
  item.note = std::string(text::take_chars(dictated, 2000));
  item.source_app = source_app;
  item.created_at = item.updated_at = time;
  item.status = std::string(kStatusPending);
  return with_memory_store([&](MemoryStoreAccess& access) {
    access.edit().items.push_back(std::move(item));
    return access.save();
  });
}

void classify_dictation_memory(const framework::App& app, const std::string& text,
                               const std::optional<std::string>& source_app) {
  auto services = app.try_state<config::AppServices>();
  if (!services || !services->config) return;
  config::AppConfig config;
  {
    auto guard = services->config->lock();
    if (!guard) return;
    if ((*guard)->global_model_config.llm.enabled == false) return;
    config = **guard;
  }
  auto resolved = llm::resolve_global_llm(config);
  if (!resolved) return;
  llm::LlmClient client = resolved->client;
  client.system_prompt = std::string(kClassificationPrompt);
  client.temperature = 0.1f;
  client.config.timeout_secs = kClassifyLimit.count();
  client.structured_output.reset();
  client.provider = llm::openai_compatible_provider_new(resolved->entry, resolved->instance,
                                                        llm::ProviderEnv{&app.runtime(), nullptr, {}});

  // Raced against the 30 s limit on the application's clock; a call that loses is abandoned.
  auto finished = llm::llm_complete_within(app.runtime(), app.clock(), std::move(client), text, kClassifyLimit);
  if (!finished) return;
  if (!*finished) {
    memory_log()->warn("[pelzan] classify failed: {}", finished->error());
    return;
  }
  if (!(*finished)->success) {
    memory_log()->warn("[pelzan] classify failed: {}", note_debug_form((*finished)->error));
    return;
  }
  auto parsed = parse_classification_answer((*finished)->text);
  if (!parsed) return;
  if (!add_classified_memory_item(*parsed, text, source_app, now_millis(app.clock()))) return;
  memory_log()->info("[pelzan] proposed memory item ({})", parsed->kind);
  emit_memory_changed(app);
}

}  // namespace pelzan::memory

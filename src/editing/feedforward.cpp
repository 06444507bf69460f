#include "editing/feedforward.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "editing/anchor.hpp"
#include "framework/app.hpp"
#include "memory/lookups.hpp"
#include "settings/settings.hpp"
#include "state/app_state.hpp"

namespace pelzan::editing {
namespace {

namespace fw = pelzan::framework;

std::shared_ptr<spdlog::logger> ff_log() { return config::log_target("pelzan::commands::pelzan_ff"); }

struct FfSlot {
  std::optional<FfState> context;
  std::optional<FfChoice> choice;
  std::uint64_t revision = 0;
};

std::mutex g_slot_mutex;
FfSlot g_slot;
std::atomic<std::uint64_t> g_session_counter{0};

std::mutex g_pause_mutex;
std::function<void()> g_show_pause;

FfSlot take_slot() {
  std::lock_guard g(g_slot_mutex);
  return std::exchange(g_slot, FfSlot{});
}

void emit_to_panel(const fw::App& app, std::string_view event, std::string payload) {
  (void)app.emit_json_to(fw::EventTarget::window(std::string(kPanelLabel)), event, std::move(payload));
}

// The streaming-mode flag of AppState; true when it cannot be read.
bool live_text_flag(const fw::App& app) {
  auto state = app.try_state<state::AppState>();
  if (!state || !state->streaming_mode) return true;
  auto flag = state->streaming_mode->lock();
  if (!flag) return true;
  return **flag;
}

// Whether the panel opens below its anchor: the anchor's say, else whether the work area
// leaves less than 380 logical pixels above the pill's bottom edge.
bool panel_opens_below(const fw::App& app) {
  if (auto below = current_anchor()) return *below;
  auto origin = float_panel_origin(app);
  if (!origin) return false;
  return origin->work.top > origin->pill.y + kPillHeight - kRoomNeeded;
}

std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(" + json::to_text(*value) + ")" : "None";
}

}  // namespace

std::vector<FfTerm> collect_ff_terms(const fw::App& app) {
  std::vector<FfTerm> terms;
  for (auto& entry : memory::approved_term_entries())
    terms.push_back(FfTerm{std::move(entry.text), std::move(entry.aliases)});

  auto services = app.try_state<config::AppServices>();
  if (!services || !services->config) return terms;
  auto config = services->config->lock();
  if (!config) return terms;
  const auto& dictionary = (**config).user_dictionary;
  if (!dictionary.enabled) return terms;
  for (const auto& entry : dictionary.entries)
    if (!entry.aliases.empty()) terms.push_back(FfTerm{entry.word, entry.aliases});
  return terms;
}

bool pelzan_ff_show(const fw::App& app, const FfShowArgs& args) {
  // An earlier session goes first, whatever the preference says.
  (void)take_slot();
  {
    std::function<void()> pause;
    {
      std::lock_guard g(g_pause_mutex);
      pause = g_show_pause;
    }
    if (pause) pause();
  }

  if (!settings::load_settings().feedforward_enabled) {
    emit_to_panel(app, "ff-end", "null");
    return false;
  }

  const std::uint64_t session = g_session_counter.fetch_add(1) + 1;
  std::vector<FfTerm> terms = collect_ff_terms(app);
  const bool live_text = live_text_flag(app);
  const bool below = panel_opens_below(app);
  set_surface_below(below);

  // The flag jevManaged of the arguments is not carried into the context.
  FfState context;
  context.jev_managed = false;
  context.session = session;
  context.scene_id = args.scene_id;
  context.scenes = args.scenes;
  context.app_bundle = std::nullopt;
  context.terms = std::move(terms);
  context.live_text = live_text;
  context.below = below;

  ff_log()->info("[feedforward] show session={} app={} terms={} live_text={} below={}", session,
                 debug_form(context.app_bundle), context.terms.size(), live_text, below);

  std::string payload = json::to_text(context);
  {
    std::lock_guard g(g_slot_mutex);
    g_slot.context = std::move(context);
  }
  emit_to_panel(app, "ff-open", std::move(payload));
  return true;
}

void pelzan_ff_update(std::uint64_t session, std::optional<std::uint64_t> revision, std::string choice_json) {
  std::lock_guard g(g_slot_mutex);
  const std::uint64_t next =
      revision ? *revision : (g_slot.revision == kFfRevisionMax ? kFfRevisionMax : g_slot.revision + 1);
  if (!g_slot.context || g_slot.context->session != session || g_slot.revision >= next) return;
  g_slot.revision = next;
  g_slot.choice = FfChoice{std::move(choice_json)};
}

std::string pelzan_ff_take(const fw::App& app, bool include_terms) {
  FfSlot taken = take_slot();
  emit_to_panel(app, "ff-end", "null");
  if (!include_terms) return taken.choice ? taken.choice->json : std::string("null");

  FfTakeResult result;
  result.choice = std::move(taken.choice);
  result.terms = taken.context ? std::move(taken.context->terms) : collect_ff_terms(app);
  result.confirmed_names = memory::approved_term_name_contexts();
  return json::to_text(result);
}

void pelzan_ff_close(const fw::App& app) {
  emit_to_panel(app, "ff-end", "null");
  (void)take_slot();
}

std::optional<FfState> pelzan_ff_context() {
  std::lock_guard g(g_slot_mutex);
  return g_slot.context;
}

void cancel_ff(const fw::App& app) {
  emit_to_panel(app, "ff-close", "null");
  reset_float_surface();
}

void set_ff_show_pause_for_tests(std::function<void()> pause) {
  std::lock_guard g(g_pause_mutex);
  g_show_pause = std::move(pause);
}

void reset_ff_state_for_tests() {
  (void)take_slot();
  g_session_counter.store(0);
  set_ff_show_pause_for_tests(nullptr);
}

}  // namespace pelzan::editing

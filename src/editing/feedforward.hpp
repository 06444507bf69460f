// Feed-forward mode of the floating panel: while the user speaks, the panel offers choices that
// steer the coming polish (scene, tone, format, the written form of known terms). One session at
// a time, in a process-wide slot behind its own lock:
//
//   pelzan_ff_show      clears the slot, opens a session, sends the panel "ff-open"
//   pelzan_ff_update    the panel's latest choice (newer revision, same session only)
//   pelzan_ff_take      ends the session, answers the choice (and the term lists)
//   pelzan_ff_close     ends the session without an answer
//   pelzan_ff_context   a copy of the open session's context
//   cancel_ff           the panel was hidden: "ff-close", the surface reset, the session kept
//
// The choice is opaque here: the JSON text the panel sent is stored and handed back unchanged.
// Events go to the window "float-panel" only; a failure to send one is ignored. The slot lock
// is never held while an event is sent or while terms are collected (those take the memory
// lock and the configuration lock, one after the other).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "dictation/commit.hpp"

namespace pelzan::framework {
class App;
}

namespace pelzan::editing {

// One scene the panel offers.
struct FfScene {
  std::string id;
  std::string name;
  std::string prompt_type;
  bool custom = false;
  bool operator==(const FfScene&) const = default;
};

// The argument of pelzan_ff_show (an object, or an array in field order).
struct FfShowArgs {
  std::string scene_id;
  std::vector<FfScene> scenes;
  // Accepted but not copied into the context (which always says false).
  bool jev_managed = false;
  bool operator==(const FfShowArgs&) const = default;
};

// A term the panel watches for in the live text.
struct FfTerm {
  std::string right;
  std::vector<std::string> wrongs;
  bool operator==(const FfTerm&) const = default;
};

// The context of one session.
struct FfState {
  bool jev_managed = false;
  std::uint64_t session = 0;
  std::string scene_id;
  std::vector<FfScene> scenes;
  std::optional<std::string> app_bundle;  // the foreground application's identifier: not known here
  std::vector<FfTerm> terms;
  bool live_text = true;
  bool below = false;
  bool operator==(const FfState&) const = default;
};

// A choice as the JSON text the panel sent (written back as it is).
struct FfChoice {
  std::string json;
  bool operator==(const FfChoice&) const = default;
};

// The answer of pelzan_ff_take when the terms are asked for.
struct FfTakeResult {
  std::optional<FfChoice> choice;
  std::vector<FfTerm> terms;
  std::vector<dictation::NameContextHint> confirmed_names;
};

inline constexpr std::uint64_t kFfRevisionMax = UINT64_MAX;

// Opens a session; false (after "ff-end") when the preference feedforwardEnabled is off.
bool pelzan_ff_show(const framework::App& app, const FfShowArgs& args);
// Stores `choice_json` for the open session `session` when `revision` (or, absent, the stored
// revision + 1, saturating) is higher than the stored one; otherwise drops it.
void pelzan_ff_update(std::uint64_t session, std::optional<std::uint64_t> revision, std::string choice_json);
// Ends the session: the choice's JSON text ("null" when none), or an FfTakeResult's JSON text
// when `include_terms` is true.
std::string pelzan_ff_take(const framework::App& app, bool include_terms);
void pelzan_ff_close(const framework::App& app);
std::optional<FfState> pelzan_ff_context();

// The panel was hidden: "ff-close" to the panel, the surface back to the pill, the slot kept.
void cancel_ff(const framework::App& app);

// The approved plain terms of the memory in store order, then (when the user dictionary is
// enabled) each dictionary entry with at least one alias.
std::vector<FfTerm> collect_ff_terms(const framework::App& app);

// For tests: runs inside pelzan_ff_show right after the slot was cleared.
void set_ff_show_pause_for_tests(std::function<void()> pause);
// For tests: the slot empty, the session counter back to 0, no pause.
void reset_ff_state_for_tests();

}  // namespace pelzan::editing

template <>
struct pelzan::json::Record<pelzan::editing::FfScene> {
  using S = pelzan::editing::FfScene;
  static constexpr std::string_view name = "FfScene";
  static constexpr auto fields = std::make_tuple(field("id", &S::id), field("name", &S::name),
                                                 field("promptType", &S::prompt_type), field("custom", &S::custom));
};
template <>
struct pelzan::json::Record<pelzan::editing::FfShowArgs> {
  using S = pelzan::editing::FfShowArgs;
  static constexpr std::string_view name = "FfShowArgs";
  static constexpr auto fields = std::make_tuple(field("sceneId", &S::scene_id), field("scenes", &S::scenes),
                                                 field("jevManaged", &S::jev_managed).defaulted());
};
template <>
struct pelzan::json::Record<pelzan::editing::FfTerm> {
  using S = pelzan::editing::FfTerm;
  static constexpr std::string_view name = "FfTerm";
  static constexpr auto fields = std::make_tuple(field("right", &S::right), field("wrongs", &S::wrongs));
};
template <>
struct pelzan::json::Record<pelzan::editing::FfState> {
  using S = pelzan::editing::FfState;
  static constexpr std::string_view name = "FfState";
  static constexpr auto fields = std::make_tuple(
      field("jevManaged", &S::jev_managed), field("session", &S::session), field("sceneId", &S::scene_id),
      field("scenes", &S::scenes), field("appBundle", &S::app_bundle).optional(), field("terms", &S::terms),
      field("liveText", &S::live_text), field("below", &S::below));
};
template <>
struct pelzan::json::Codec<pelzan::editing::FfChoice> {
  static Result<pelzan::editing::FfChoice> read(const Node& n) {
    return pelzan::editing::FfChoice{pelzan::json::to_text(n)};
  }
  static void write(Writer& w, const pelzan::editing::FfChoice& v) { w.raw(v.json); }
};
template <>
struct pelzan::json::Record<pelzan::dictation::NameContextHint> {
  using S = pelzan::dictation::NameContextHint;
  static constexpr std::string_view name = "NameContextHint";
  static constexpr auto fields =
      std::make_tuple(field("heard", &S::heard), field("right", &S::right), field("anchor", &S::anchor));
};
template <>
struct pelzan::json::Record<pelzan::editing::FfTakeResult> {
  using S = pelzan::editing::FfTakeResult;
  static constexpr std::string_view name = "FfTakeResult";
  static constexpr auto fields = std::make_tuple(field("choice", &S::choice).optional(), field("terms", &S::terms),
                                                 field("confirmedNames", &S::confirmed_names));
};

// The review card: the native half of the card that the floating panel's page draws. It holds
// the record the card shows (ReviewPayload), the process-wide card state, the opening command
// (pelzan_show_review), the pending-card query (pelzan_get_review), the focus hand-over
// (pelzan_card_focus and its 496 ms fallback), the operations that close a card, the delayed
// hiding of the panel after a card closed and the clipboard notice.
//
// A card is closed exactly once, whichever path closes it: every closing operation but the
// put-away clears `card_open` with an atomic exchange and goes on only when it saw it set.
// Timers carry the generation they started with and do nothing once it moved on.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "dictation/card_target.hpp"

namespace pelzan::framework {
class App;
class Window;
}  // namespace pelzan::framework

namespace pelzan::dictation {

struct LexicalChoice {
  std::string heard;
  std::vector<std::string> options;
  bool operator==(const LexicalChoice&) const = default;
};

struct ReviewPayload {
  bool jev_managed = false;
  std::optional<std::uint64_t> blanks_produced;
  std::optional<json::Node> approved_lexical;
  std::optional<json::Node> clarification;
  std::optional<std::vector<LexicalChoice>> lexical_choices;
  std::optional<std::string> delivery_warning;
  std::optional<std::string> delivery_notice;
  bool copy_on_confirm = false;
  bool passive_recovery = false;
  std::optional<std::uint64_t> direct_session;
  std::string text;
  std::string raw;
  std::string scene_id;
  double speech_secs = 0;
  bool insert_only = false;
  std::optional<std::vector<json::Node>> segments;
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_type;

  // Neither a draft session nor a delivery warning.
  bool plain() const { return !direct_session && !delivery_warning; }
};

// What a closing operation answers.
struct ClosedCard {
  std::optional<ReviewPayload> review;
  std::optional<std::uint32_t> target_pid;
  bool was_open = false;
};

// ---- the card state (process-wide) ----
bool card_open();
std::uint64_t card_generation();
bool card_focus_taken();
// A copy of the pending payload.
std::optional<ReviewPayload> pending_review();
// Runs `fn` on the pending payload under the slot's lock (the commit's classification).
template <class F>
auto with_review_slot(F&& fn);
std::optional<std::uint32_t> card_target_pid();

// The current panel generation (raised by every showing of the floating panel).
std::uint64_t panel_generation();

// ---- commands ----
std::expected<void, std::string> pelzan_show_review(const framework::App& app, ReviewPayload payload);
std::optional<ReviewPayload> pelzan_get_review();
void pelzan_card_focus(const framework::App& app, std::optional<std::uint64_t> recovery_session);

// ---- operations of the other paths ----
void close_review_card_on_hide(const framework::App& app);
void put_away_confirm_card(const framework::App& app);
ClosedCard take_open_card(const framework::App& app);
ClosedCard take_session_card(const framework::App& app, std::optional<std::uint64_t> session);
ClosedCard close_card_with_outcome(const framework::App& app, std::uint8_t outcome, std::uint64_t panel_gen,
                                   std::uint64_t card_gen, std::uint64_t session);
void announce_clipboard_copy(const framework::App& app, std::uint8_t outcome, std::uint64_t panel_gen, bool explained);
void reset_card_state();
void release_card_focus(const framework::App& app);

// Shows the floating panel at its place without taking the keyboard focus.
std::expected<void, std::string> show_float_panel_noactivate(const framework::App& app, const framework::Window& window);

// ---- used by the commit: the slot under its lock ----
namespace detail {
std::mutex& review_slot_mutex();
std::optional<ReviewPayload>& review_slot();
}  // namespace detail

template <class F>
auto with_review_slot(F&& fn) {
  std::lock_guard l(detail::review_slot_mutex());
  return fn(detail::review_slot());
}

// Tests: every slot emptied, counters kept (they only grow).
void reset_review_card_for_tests();

}  // namespace pelzan::dictation

template <>
struct pelzan::json::Record<pelzan::dictation::LexicalChoice> {
  using T = pelzan::dictation::LexicalChoice;
  static constexpr std::string_view name = "LexicalChoice";
  static constexpr auto fields = std::make_tuple(field("heard", &T::heard), field("options", &T::options));
};

template <>
struct pelzan::json::Record<pelzan::dictation::ReviewPayload> {
  using T = pelzan::dictation::ReviewPayload;
  static constexpr std::string_view name = "ReviewPayload";
  static constexpr auto fields = std::make_tuple(
      field("jevManaged", &T::jev_managed).defaulted(),
      field("blanksProduced", &T::blanks_produced).optional().skip_if_none(),
      field("approvedLexical", &T::approved_lexical).optional().skip_if_none(),
      field("clarification", &T::clarification).optional().skip_if_none(),
      field("lexicalChoices", &T::lexical_choices).optional().skip_if_none(),
      field("deliveryWarning", &T::delivery_warning).optional().skip_if_none(),
      field("deliveryNotice", &T::delivery_notice).optional().skip_if_none(),
      field("copyOnConfirm", &T::copy_on_confirm).defaulted(),
      field("passiveRecovery", &T::passive_recovery).defaulted(),
      field("directSession", &T::direct_session).optional().skip_if_none(),
      field("text", &T::text), field("raw", &T::raw), field("sceneId", &T::scene_id),
      field("speechSecs", &T::speech_secs), field("insertOnly", &T::insert_only).defaulted(),
      field("segments", &T::segments).optional().skip_if_none(),
      field("prompt", &T::prompt).optional().skip_if_none(),
      field("promptType", &T::prompt_type).optional().skip_if_none());
};

#include "dictation/commit.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <mutex>

#include "core/runtime.hpp"
#include "dictation/log.hpp"
#include "dictation/review.hpp"
#include "framework/app.hpp"
#include "settings/settings.hpp"

namespace pelzan::dictation {

namespace {

std::mutex& commit_lock() {
  static std::mutex m;
  return m;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0xFFFD;
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      len = 1;
    } else {
      c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool is_lower_hex16(std::string_view a) {
  if (a.size() != 16) return false;
  for (char ch : a)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

bool term_candidate(std::string_view text) {
  auto ports = review_ports();
  return ports.is_term_candidate && ports.is_term_candidate(text);
}

}  // namespace

std::optional<NameCorrection> parse_name_correction(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto slot = v.find("slotId");
  const auto right = v.find("right");
  const auto start = v.find("start");
  if (slot == v.end() || right == v.end() || start == v.end()) return std::nullopt;
  if (!slot->is_string() || !right->is_string()) return std::nullopt;
  if (!start->is_number_unsigned() && !(start->is_number_integer() && start->get<std::int64_t>() >= 0))
    return std::nullopt;
  NameCorrection nc;
  nc.slot_id = slot->get<std::string>();
  nc.right = right->get<std::string>();
  nc.start = start->is_number_unsigned() ? start->get<std::uint64_t>() : static_cast<std::uint64_t>(start->get<std::int64_t>());
  return nc;
}

std::optional<NameContextHint> name_context_hint(std::string_view heard, std::string_view right,
                                                    std::string_view anchor) {
  if (!is_lower_hex16(anchor) || heard == right) return std::nullopt;
  if (!term_candidate(heard) || !term_candidate(right)) return std::nullopt;
  return NameContextHint{std::string(heard), std::string(right), std::string(anchor)};
}

std::optional<NameContextHint> confirmed_name_correction(const ReviewPayload& card, std::string_view committed,
                                                       const std::optional<NameCorrection>& nc) {
  if (!nc) return std::nullopt;
  if (!card.jev_managed || !card.direct_session || card.delivery_warning) return std::nullopt;
  if (!card.approved_lexical || !card.approved_lexical->is_object()) return std::nullopt;
  const json::Node* slots = card.approved_lexical->find("slots");
  if (!slots || !slots->is_array()) return std::nullopt;
  const json::Node* named = nullptr;
  int count = 0;
  for (const auto& s : slots->items) {
    if (!s.is_object()) continue;
    const json::Node* anchor = s.find("nameAnchor");
    if (anchor && !anchor->is_null()) {
      ++count;
      named = &s;
    }
  }
  if (count != 1) return std::nullopt;
  const json::Node* id = named->find("id");
  const json::Node* heard = named->find("heard");
  const json::Node* anchor = named->find("nameAnchor");
  if (!id || !id->is_string() || id->text != nc->slot_id) return std::nullopt;
  if (!heard || !heard->is_string() || !anchor->is_string()) return std::nullopt;
  auto entry = name_context_hint(heard->text, nc->right, anchor->text);
  if (!entry) return std::nullopt;
  if (card.raw.find(heard->text) == std::string::npos) return std::nullopt;
  const std::u16string text16 = to_utf16(committed);
  const std::u16string right16 = to_utf16(nc->right);
  if (nc->start > text16.size() || text16.compare(static_cast<std::size_t>(nc->start), right16.size(), right16) != 0 ||
      text16.size() - static_cast<std::size_t>(nc->start) < right16.size())
    return std::nullopt;
  return entry;
}

bool spawn_memory_classification(const framework::App& app, const std::string& text) {
  if (!settings::load_settings().classify_memory) return false;
  if (count_scalars(trim_white(text)) <= 7) return false;
  auto ports = review_ports();
  if (!ports.classify_dictation_memory) return false;
  app.runtime().spawn_blocking([app, text, classify = ports.classify_dictation_memory] { classify(app, text); });
  return true;
}

namespace {

std::expected<void, std::string> commit_clipboard(const framework::App& app, const std::string& text, bool send) {
  const ClosedCard closed = take_open_card(app);
  if (!closed.was_open) {
    commands_log().warn("[pelzan] commit for a card that is no longer open: ignored (nothing pasted, no return)");
    return {};
  }
  if (trim_white(text).empty()) return {};
  const bool insert_only = closed.review && closed.review->insert_only;
  const bool enter_sends = settings::load_settings().card_enter_sends;
  const bool want_return = send && !insert_only && enter_sends;
  commands_log().info("[pelzan] commit: return wanted={} (send={}, insert_only={}, enter_sends={}, target={})",
                      want_return, send, insert_only, enter_sends, closed.target_pid ? "known" : "none");
  app.clock().sleep_for(std::chrono::milliseconds(250));
  if (want_return) commands_log().info("[pelzan] return after paste: skipped (unsupported_platform)");
  arm_fallback_watch(1500);
  auto ports = review_ports();
  std::expected<void, std::string> pasted =
      ports.paste_text ? ports.paste_text(app, text) : std::unexpected(std::string("clipboard paste unavailable"));
  if (!pasted) {
    if (want_return) commands_log().info("[pelzan] return after paste: skipped (paste_failed)");
    return pasted;
  }
  touch_dictation_record();
  record_dictation_event("dictation", nlohmann::json{{"selectionChars", count_scalars(text)}, {"via", "review"}});
  (void)spawn_memory_classification(app, text);
  return {};
}

struct DraftCommit {
  std::uint64_t session = 0;
  std::uint64_t card_gen = 0;
  std::uint64_t panel_gen = 0;
  bool copy_on_confirm = false;
  std::optional<NameContextHint> name;
};

std::expected<void, std::string> commit_draft(const framework::App& app, const std::string& text, const DraftCommit& d) {
  if (trim_white(text).empty()) {
    (void)close_card_with_outcome(app, kNoOutcome, d.panel_gen, d.card_gen, d.session);
    return {};
  }
  if (!d.copy_on_confirm) direct_log().info("[pelzan-direct] {} reason={}", "prepare", "review_focus_unavailable");
  std::expected<DeliveryOutcome, std::string> outcome = std::unexpected(std::string());
  try {
    outcome = app.runtime().run_blocking(
        [&] { return card_draft_clipboard_fallback(app, d.session, text, d.card_gen, d.panel_gen); });
  } catch (...) {
    outcome = std::unexpected(std::string("worker failed"));
  }
  if (!outcome) {
    const std::string answer(d.copy_on_confirm ? kClipboardUnavailable : std::string_view("notInserted"));
    with_review_slot([&](std::optional<ReviewPayload>& slot) {
      if (slot && slot->direct_session == d.session && card_generation() == d.card_gen) {
        slot->text = text;
        slot->delivery_warning = answer;
        slot->segments.reset();
        slot->lexical_choices.reset();
        slot->approved_lexical.reset();
        slot->clarification.reset();
      }
    });
    return std::unexpected(answer);
  }
  const ClosedCard closed =
      close_card_with_outcome(app, static_cast<std::uint8_t>(*outcome), d.panel_gen, d.card_gen, d.session);
  if (d.name && *outcome == DeliveryOutcome::NotInserted && closed.was_open) {
    auto ports = review_ports();
    std::expected<void, std::string> stored = ports.remember_confirmed_name
                                                  ? ports.remember_confirmed_name(app, *d.name)
                                                  : std::unexpected(std::string("memory store unavailable"));
    if (!stored) commands_log().warn("[pelzan] confirmed name memory write failed");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> pelzan_commit(const framework::App& app, const std::string& text,
                                               std::optional<bool> send, std::optional<std::uint64_t> direct_session,
                                               const std::optional<nlohmann::json>& name_correction) {
  std::lock_guard commit(commit_lock());
  const auto correction = name_correction ? parse_name_correction(*name_correction) : std::nullopt;
  enum class Mode { Answer, Clipboard, Draft };
  std::string answer;
  DraftCommit draft;
  const Mode mode = with_review_slot([&](std::optional<ReviewPayload>& slot) {
    if (slot && slot->direct_session) {
      if (!direct_session || *direct_session != *slot->direct_session) {
        answer = "uncertain";
        return Mode::Answer;
      }
    } else if (direct_session) {
      answer = "uncertain";
      return Mode::Answer;
    }
    if (slot && slot->delivery_warning) {
      answer = *slot->delivery_warning;
      return Mode::Answer;
    }
    if (slot && slot->direct_session) {
      draft.name = confirmed_name_correction(*slot, text, correction);
      slot->text = text;
      draft.session = *slot->direct_session;
      draft.card_gen = card_generation();
      draft.panel_gen = panel_generation();
      draft.copy_on_confirm = slot->copy_on_confirm;
      return Mode::Draft;
    }
    return Mode::Clipboard;
  });
  switch (mode) {
    case Mode::Answer:
      return std::unexpected(answer);
    case Mode::Draft:
      return commit_draft(app, text, draft);
    case Mode::Clipboard:
      break;
  }
  return commit_clipboard(app, text, send.value_or(false));
}

}  // namespace pelzan::dictation

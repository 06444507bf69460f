// The card target: what a spoken revision of the open review card applies to, as the card's
// page last reported it (pelzan_card_target), and which target a dictation started now uses
// (pelzan_card_dictation_target).
#pragma once

#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace pelzan::dictation {

struct CardTarget {
  enum class Kind : std::uint8_t { Insert, Rewrite, Other };
  Kind kind = Kind::Insert;
  std::string selection;  // Rewrite only
  bool operator==(const CardTarget&) const = default;
};

// pelzan_card_target {target}: kept while a card is open, dropped otherwise.
void pelzan_card_target(CardTarget target);
// pelzan_card_dictation_target: the target, or nothing when the card is not a dictation target.
std::optional<CardTarget> pelzan_card_dictation_target();

// The stored target (the card state's slot; emptied at every opening and reset).
void clear_card_target();
std::optional<CardTarget> stored_card_target();

}  // namespace pelzan::dictation

// {"kind": "insert"} · {"kind": "rewrite", "selection": …} · {"kind": "other"}; other keys ignored, a
// second "selection" refused.
template <>
struct pelzan::json::Codec<pelzan::dictation::CardTarget> {
  using T = pelzan::dictation::CardTarget;
  static Result<T> read(const Node& n) {
    static constexpr std::string_view kinds[] = {"insert", "rewrite", "other"};
    if (!n.is_object()) return std::unexpected(err::invalid_type(n, "internally tagged enum CardTarget"));
    const Node* kind = n.find("kind");
    if (!kind) return std::unexpected(err::missing_field("kind", n.end));
    if (!kind->is_string()) return std::unexpected(err::invalid_type(*kind, "a string"));
    T t;
    if (kind->text == "insert") {
      t.kind = T::Kind::Insert;
    } else if (kind->text == "other") {
      t.kind = T::Kind::Other;
    } else if (kind->text == "rewrite") {
      t.kind = T::Kind::Rewrite;
      const Node* sel = nullptr;
      for (const auto& [k, v] : n.members) {
        if (k != "selection") continue;
        if (sel) return std::unexpected(err::duplicate_field(k, v.end));
        sel = &v;
      }
      if (!sel) return std::unexpected(err::missing_field("selection", n.end));
      if (!sel->is_string()) return std::unexpected(err::invalid_type(*sel, "a string"));
      t.selection = sel->text;
    } else {
      return std::unexpected(err::unknown_variant(kind->text, kinds, kind->end));
    }
    return t;
  }
  static void write(Writer& w, const T& t) {
    w.begin_object();
    w.key("kind");
    switch (t.kind) {
      case T::Kind::Insert:
        w.string("insert");
        break;
      case T::Kind::Rewrite:
        w.string("rewrite");
        w.key("selection");
        w.string(t.selection);
        break;
      case T::Kind::Other:
        w.string("other");
        break;
    }
    w.end_object();
  }
};

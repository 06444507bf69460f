// The feed-forward intent: the tone, output format and written forms that the user settled in
// the floating panel while speaking. From it come the processing-intent block of the polish
// prompt and the confirmed written forms put into the dictated text before it is polished.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::llm {

struct Pinned {
  std::string wrong;
  std::string right;
  bool operator==(const Pinned&) const = default;
};

struct Feedforward {
  std::optional<std::string> scene_prompt_type;
  std::optional<std::array<double, 2>> tone;  // [x polite..direct, y brief..detailed]
  std::optional<std::string> format;          // "paragraph", "list" or "bullets"
  std::optional<std::vector<Pinned>> pinned;
  std::vector<std::string> preserve;
  bool operator==(const Feedforward&) const = default;
};

// The `pinned` entries whose two spellings are non-empty after trimming, trimmed, in order.
std::vector<Pinned> confirmed_pairs(const Feedforward& ff);

std::optional<std::string> feedforward_tone_text(const std::optional<std::array<double, 2>>& tone);
std::optional<std::string_view> feedforward_format_text(const std::optional<std::string>& format);
// The trimmed non-empty `preserve` entries that no confirmed `right` equals (ASCII case ignored).
std::vector<std::string> kept_forms(const Feedforward& ff);

// Two line feeds, the heading and the present lines; nothing when all four parts are empty.
std::optional<std::string> feedforward_prompt_block(const Feedforward& ff);

// Writes each pair's `right` over the occurrences of its `wrong` (ASCII case ignored, longest
// `wrong` first), leaving the ones inside an occurrence of `right` alone. A side of `wrong` that
// is an ASCII letter, digit or "_" matches only where the neighbouring byte is not one.
std::string apply_feedforward(std::string_view text, const std::vector<Pinned>& pairs);

}  // namespace pelzan::llm

template <>
struct pelzan::json::Record<pelzan::llm::Pinned> {
  using T = pelzan::llm::Pinned;
  static constexpr std::string_view name = "Pinned";
  static constexpr auto fields = std::make_tuple(field("wrong", &T::wrong), field("right", &T::right));
};

template <>
struct pelzan::json::Record<pelzan::llm::Feedforward> {
  using T = pelzan::llm::Feedforward;
  static constexpr std::string_view name = "Feedforward";
  static constexpr auto fields = std::make_tuple(
      field("scenePromptType", &T::scene_prompt_type).optional(), field("tone", &T::tone).optional(),
      field("format", &T::format).optional(), field("pinned", &T::pinned).optional(),
      field("preserve", &T::preserve).defaulted());
};

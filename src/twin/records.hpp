// The JSON forms of the digital twin's records (keys and order as stored and answered).
#pragma once

#include <tuple>

#include "core/json/codec.hpp"
#include "twin/model.hpp"
#include "twin/twin.hpp"

namespace pelzan::json {

template <>
struct Record<twin::TwinEvidenceItem> {
  using T = twin::TwinEvidenceItem;
  static constexpr std::string_view name = "TwinEvidenceItem";
  static constexpr auto fields =
      std::make_tuple(field("label", &T::label), field("detail", &T::detail), field("evidence", &T::evidence));
};

template <>
struct Record<twin::DigitalTwinProfile> {
  using T = twin::DigitalTwinProfile;
  static constexpr std::string_view name = "DigitalTwinProfile";
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version), field("generatedAt", &T::generated_at), field("activeDays", &T::active_days),
      field("sampleCount", &T::sample_count), field("archetype", &T::archetype), field("headline", &T::headline),
      field("briefStyleSummary", &T::brief_style_summary), field("briefTraits", &T::brief_traits),
      field("speechTraits", &T::speech_traits), field("blindSpots", &T::blind_spots), field("aiPrompt", &T::ai_prompt),
      field("archetypeCode", &T::archetype_code).defaulted(), field("purity", &T::purity).defaulted(),
      field("cardQuote", &T::card_quote).defaulted(), field("shareQuote", &T::share_quote).defaulted());
};

template <>
struct Record<twin::RawTwinProfile> {
  using T = twin::RawTwinProfile;
  static constexpr std::string_view name = "RawTwinProfile";
  static constexpr auto fields = std::make_tuple(
      field("archetype", &T::archetype).defaulted(), field("headline", &T::headline).defaulted(),
      field("briefStyleSummary", &T::brief_style_summary).defaulted(),
      field("briefTraits", &T::brief_traits).defaulted(), field("speechTraits", &T::speech_traits).defaulted(),
      field("blindSpots", &T::blind_spots).defaulted(), field("aiPrompt", &T::ai_prompt).defaulted(),
      field("archetypeCode", &T::archetype_code).defaulted(), field("purity", &T::purity).defaulted(),
      field("cardQuote", &T::card_quote).defaulted(), field("shareQuote", &T::share_quote).defaulted());
};

template <>
struct Record<twin::ContextEntity> {
  using T = twin::ContextEntity;
  static constexpr std::string_view name = "ContextEntity";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("kind", &T::kind), field("summary", &T::summary).defaulted(),
      field("aliases", &T::aliases).defaulted(), field("corrections", &T::corrections).defaulted(),
      field("firstSeen", &T::first_seen).defaulted(), field("lastSeen", &T::last_seen).defaulted(),
      field("mentions", &T::mentions).defaulted(), field("source", &T::source).defaulted());
};

template <>
struct Record<twin::ContextEdge> {
  using T = twin::ContextEdge;
  static constexpr std::string_view name = "ContextEdge";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("srcId", &T::src_id), field("rel", &T::rel), field("dstId", &T::dst_id),
      field("fact", &T::fact).defaulted(), field("validAt", &T::valid_at).defaulted(),
      field("invalidAt", &T::invalid_at).optional().array_defaulted(),
      field("supersededBy", &T::superseded_by).optional().array_defaulted(),
      field("confidence", &T::confidence).defaulted());
};

template <>
struct Record<twin::ContextGraph> {
  using T = twin::ContextGraph;
  static constexpr std::string_view name = "ContextGraph";
  static constexpr auto fields = std::make_tuple(field("version", &T::version).defaulted(),
                                                 field("entities", &T::entities).defaulted(),
                                                 field("edges", &T::edges).defaulted());
};

}  // namespace pelzan::json

namespace pelzan::json {

template <>
struct Record<twin::TwinChatMessage> {
  using T = twin::TwinChatMessage;
  static constexpr std::string_view name = "TwinChatMessage";
  static constexpr auto fields = std::make_tuple(field("role", &T::role), field("content", &T::content));
};

template <>
struct Record<twin::TwinChatReply> {
  using T = twin::TwinChatReply;
  static constexpr std::string_view name = "TwinChatReply";
  static constexpr auto fields = std::make_tuple(field("reply", &T::reply));
};

template <>
struct Record<twin::TwinDraft> {
  using T = twin::TwinDraft;
  static constexpr std::string_view name = "TwinDraft";
  static constexpr auto fields = std::make_tuple(field("draft", &T::draft), field("note", &T::note));
};

}  // namespace pelzan::json

namespace pelzan::twin {

// A record of one of the twin's stores written whole, in the pretty form, through
// a temporary file of its own (see write_json_text_atomically).
template <class T>
std::expected<void, std::string> write_json_atomically(std::string_view file_name, const T& record) {
  return write_json_text_atomically(file_name, json::to_pretty(record));
}

}  // namespace pelzan::twin

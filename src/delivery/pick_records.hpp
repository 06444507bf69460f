// JSON forms of the pick window's records (the command argument and the payload).
#pragma once

#include "core/json/codec.hpp"
#include "delivery/pick.hpp"

template <>
struct pelzan::json::Record<pelzan::delivery::PostInsertPickRequest> {
  using T = pelzan::delivery::PostInsertPickRequest;
  static constexpr std::string_view name = "PostInsertPickRequest";
  static constexpr auto fields = std::make_tuple(
      field("insertedText", &T::inserted_text), field("word", &T::word), field("before", &T::before),
      field("after", &T::after), field("candidates", &T::candidates).defaulted(), field("raw", &T::raw),
      field("sceneId", &T::scene_id), field("autoDismissMs", &T::auto_dismiss_ms).optional());
};

template <>
struct pelzan::json::Record<pelzan::delivery::PickPayload> {
  using T = pelzan::delivery::PickPayload;
  static constexpr std::string_view name = "PickPayload";
  static constexpr auto fields = std::make_tuple(
      field("selected", &T::selected), field("before", &T::before), field("after", &T::after), field("raw", &T::raw),
      field("sceneId", &T::scene_id), field("seq", &T::seq), field("above", &T::above), field("mode", &T::mode),
      field("presetCandidates", &T::preset_candidates), field("autoDismissMs", &T::auto_dismiss_ms));
};

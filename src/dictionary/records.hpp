// The JSON form of the dictionary's answer records (record toolkit descriptions).
#pragma once

#include "core/json/codec.hpp"
#include "dictionary/local_import.hpp"

template <>
struct pelzan::json::Record<pelzan::dictionary::LexiconPreview> {
  using T = pelzan::dictionary::LexiconPreview;
  static constexpr std::string_view name = "LexiconPreview";
  static constexpr auto fields = std::make_tuple(field("found", &T::found), field("words", &T::words),
                                                 field("sourceLabel", &T::source_label));
};

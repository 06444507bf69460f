// Text helpers of the preferences: Unicode trimming, ASCII lower-casing and cutting a text to
// a number of Unicode characters (scalar values, not bytes). They are the shared helpers of
// src/text under the names the preferences use.
#pragma once

#include "text/text.hpp"

namespace pelzan::settings::text {

using pelzan::text::ascii_lower;
using pelzan::text::is_valid_utf8;
using pelzan::text::take_chars;
using pelzan::text::trim;
using pelzan::text::trim_lower;

}  // namespace pelzan::settings::text

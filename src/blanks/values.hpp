// Values of blanks and their texts: the display and comparison texts of field values, the
// matching rule of show conditions, a blank's effective values, the template renderer and its
// placeholder list, and the rendering of a segment list to text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blanks/records.hpp"

namespace pelzan::blanks {

// A blank's values by field name, and the answer's values by blank id (keys in byte order).
using BlankValues = std::map<std::string, json::Node>;
using AnswerValues = std::map<std::string, BlankValues>;

// JSON equality that keeps the number kinds apart (3 and 3.0 differ), as values are read.
bool same_json_value(const json::Node& a, const json::Node& b);
// Equal conditions: both absent, or the same field and equal `equals`.
bool same_condition(const std::optional<Cond>& a, const std::optional<Cond>& b);

json::Node string_value(std::string s);
json::Node number_value(double v);

// A whole number (within 1e-9) without decimals, otherwise two decimals without trailing zeros
// ("3", "2.5", "1234.57", "0"; never "-0").
std::string format_blank_number(double x);
// A boolean as "true"/"false", a number by format_blank_number, a string trimmed, else "".
std::string value_compare_text(const json::Node& v);
// An array matches when an element does; otherwise equal values, or the same non-empty
// comparison text.
bool value_matches(const json::Node& v, const json::Node& expected);
// The text a value shows in a template ("是"/"否", numbers, a grid point as its nearest end
// labels joined by "·" or "适中", other lists joined by "、").
std::string field_value_display(const UiNode* leaf, const json::Node& v);

// Every leaf's default by field, replaced by the provided non-null values of known fields.
BlankValues effective_blank_values(const Blank& blank, const BlankValues* provided);

using PlaceholderLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Replaces each "{name}" (name trimmed) by the lookup's text; an unknown name vanishes, "{}" and
// names holding "{" stay as written, an unclosed "{" and the rest are copied.
std::string render_template(std::string_view tmpl, const PlaceholderLookup& lookup);
std::string render_blank_template(const Blank& blank, const BlankValues* provided);
// The placeholder names in order (repeats kept), skipping empty ones, names holding "{" and
// names of more than 32 characters.
std::vector<std::string> template_placeholders(std::string_view tmpl);

// The visible segments joined: texts as written, blanks as their rendered templates; a segment
// whose condition names no known field, or does not match, is left out.
std::string render_segments_text(const std::vector<Segment>& segments, const AnswerValues* values);

}  // namespace pelzan::blanks

#include "framework/page_message.hpp"

#include <fmt/format.h>

#include "core/json/nesting.hpp"
#include "utf8.hpp"

namespace pelzan::framework {

namespace {

// The page's token and the call's number from the front of a message's text, read one token at a
// time: the reader stops once it has both, and whatever stops it later (a byte that is not UTF-8,
// an unpaired surrogate, a level too deep) comes after them, as the bridge writes them first.
class FrontOfMessage final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> page;
  std::optional<double> id;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    if (at_top() && key_ == "page" && !page) page = v;
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    ++depth_;
    return depth_ > 1;  // a message is an object
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool at_top() const { return top_is_object_ && depth_ == 1; }
  bool number(double v) {
    if (at_top() && key_ == "id" && !id) id = v;
    return scalar();
  }
  bool scalar() {
    if (depth_ == 1) key_.clear();
    return !(page && id) && depth_ > 0;
  }
  bool close() {
    if (depth_ > 0) --depth_;
    if (depth_ == 1) key_.clear();
    return depth_ > 0;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
};

std::optional<unsigned> hex4(std::string_view t, std::size_t at) {
  if (t.size() < at + 4) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = t[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::size_t> unpaired_surrogate_at(std::string_view t, std::size_t from) {
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= t.size()) continue;
    if (t[i + 1] != 'u') {
      ++i;  // the escaped character
      continue;
    }
    const auto unit = hex4(t, i + 2);
    if (!unit) {
      ++i;
      continue;
    }
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      if (i >= from) return i;
    } else if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const bool paired = i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u';
      const auto low = paired ? hex4(t, i + 8) : std::nullopt;
      if (!low || *low < 0xDC00 || *low > 0xDFFF) {
        if (i >= from) return i;
      } else {
        i += 6;  // the first half; the second follows
      }
    }
    i += 5;
  }
  return std::nullopt;
}

std::optional<std::string> unpaired_surrogate_escape(std::string_view t) {
  const auto at = unpaired_surrogate_at(t);
  if (!at) return std::nullopt;
  return std::string(t.substr(*at + 2, 4));
}

std::optional<std::string> json_but_for_lone_surrogates(std::string_view text) {
  auto out = page_json_text(std::string(text));
  if (!out) return std::nullopt;
  if (nlohmann::json::accept(*out)) return out;
  std::string checked = *out;
  bool any = false;
  for (auto at = unpaired_surrogate_at(checked); at; at = unpaired_surrogate_at(checked, *at + 6)) {
    checked.replace(*at, 6, "\\ufffd");
    any = true;
  }
  if (!any || !nlohmann::json::accept(checked)) return std::nullopt;
  return out;
}

std::optional<BridgeCall> read_page_call(std::string_view text) {
  BridgeCall call;
  if (!detail::valid_utf8(text)) {
    call.refused = "invalid bridge message: not UTF-8 text";
  } else if (!json::nesting_within(text, json::kMaxNesting + 1)) {
    // The envelope adds one level to the page's arguments. A message nested deeper is read only
    // for its top level, to answer it.
    using Event = nlohmann::ordered_json::parse_event_t;
    call.message = nlohmann::ordered_json::parse(
        text,
        [](int depth, Event event, nlohmann::ordered_json&) {
          return depth == 0 || (event != Event::object_start && event != Event::array_start);
        },
        false);
    call.refused = "invalid bridge message: nested deeper than " + std::to_string(json::kMaxNesting) + " levels";
  } else {
    call.message = nlohmann::ordered_json::parse(text, nullptr, false);
    if (call.message.is_discarded()) {
      if (const auto unit = unpaired_surrogate_escape(text))
        call.refused = fmt::format("invalid bridge message: an unpaired UTF-16 surrogate (\\u{})", *unit);
      else
        call.refused = "invalid bridge message: not JSON";
    }
  }
  const auto page = call.message.is_object() ? call.message.find("page") : call.message.end();
  const auto id = call.message.is_object() ? call.message.find("id") : call.message.end();
  if (call.message.is_object() && page != call.message.end() && page->is_string() && id != call.message.end() &&
      id->is_number()) {
    call.page = page->get<std::string>();
    call.id = id->get<double>();
    return call;
  }
  if (call.refused.empty()) return std::nullopt;
  // Unreadable: answered all the same when its front names the call.
  FrontOfMessage front;
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &front, nlohmann::json::input_format_t::json, false);
  if (!front.page || !front.id) return std::nullopt;
  call.message = nlohmann::ordered_json();
  call.page = std::move(*front.page);
  call.id = *front.id;
  return call;
}

std::optional<std::string> page_json_text(std::string text) {
  if (detail::valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 64);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t n = detail::utf8_sequence_length(text, at)) {
      out.append(text, at, n);
      at += n;
    } else if (byte(at) == 0xED && at + 2 < text.size() && byte(at + 1) >= 0xA0 && byte(at + 1) <= 0xBF &&
               byte(at + 2) >= 0x80 && byte(at + 2) <= 0xBF) {
      const unsigned unit = 0xD000u | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
      out += fmt::format("\\u{:04x}", unit);
      at += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace pelzan::framework

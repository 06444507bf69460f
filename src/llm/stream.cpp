#include "llm/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "core/json/nesting.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) text::append_char(out, text::next_char(bytes, i));
  return out;
}

std::string join_lines(std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(lines[i]);
  }
  lines.clear();
  return out;
}

}  // namespace

std::vector<std::string> SseDecoder::feed(std::string_view bytes) {
  std::vector<std::string> out;
  // The bytes buffered before these hold no line feed: only the new ones are searched, so a
  // line that arrives in many chunks costs its length once, not once per chunk.
  std::size_t search = buffer_.size();
  buffer_.append(bytes);
  std::size_t start = 0;
  while (true) {
    const auto lf = buffer_.find('\n', search);
    if (lf == std::string::npos) break;
    search = lf + 1;
    std::size_t end = lf;
    if (end > start && buffer_[end - 1] == '\r') --end;
    if (auto ev = handle_line(decode_lossy(std::string_view(buffer_).substr(start, end - start)))) out.push_back(std::move(*ev));
    start = lf + 1;
  }
  buffer_.erase(0, start);
  return out;
}

std::vector<std::string> SseDecoder::finish() {
  std::vector<std::string> out;
  if (!buffer_.empty()) {
    std::string line = decode_lossy(buffer_);
    buffer_.clear();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto ev = handle_line(line)) out.push_back(std::move(*ev));
  }
  if (!data_lines_.empty()) out.push_back(join_lines(data_lines_));
  return out;
}

std::optional<std::string> SseDecoder::handle_line(std::string_view line) {
  if (line.empty()) {
    if (data_lines_.empty()) return std::nullopt;
    return join_lines(data_lines_);
  }
  if (line.front() == ':') return std::nullopt;
  const auto colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") data_lines_.emplace_back(value);
  return std::nullopt;
}

namespace {

// The value at a path of object keys and array indexes, as a JSON pointer names it, without
// building one: this runs for every event of a stream.
const nlohmann::json* at_path(const nlohmann::json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &v;
  for (const std::string_view step : path) {
    if (at->is_object()) {
      const auto it = at->find(step);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      std::size_t index = 0;
      const auto [end, error] = std::from_chars(step.data(), step.data() + step.size(), index);
      if (error != std::errc{} || end != step.data() + step.size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::optional<std::uint32_t> usage_tokens(const nlohmann::json& v) {
  const nlohmann::json* found = at_path(v, {"usage", "total_tokens"});
  if (!found) return std::nullopt;
  const auto& t = *found;
  if (t.is_number_unsigned()) return static_cast<std::uint32_t>(t.get<std::uint64_t>());
  if (t.is_number_integer() && t.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(t.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

StreamEvent parse_stream_chunk(std::string_view data) {
  const auto trimmed = text::trim(data);
  if (trimmed == "[DONE]") return StreamDone{};
  auto v = pelzan::json::parse_outside_or_discarded(trimmed);
  if (v.is_discarded()) return StreamSkip{};
  if (v.is_object()) {
    if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
      if (it->is_object()) {
        if (auto m = it->find("message"); m != it->end() && m->is_string()) return StreamError{m->get<std::string>()};
      }
      return StreamError{it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    }
  }
  const auto tokens = usage_tokens(v);
  const nlohmann::json* choice = at_path(v, {"choices", "0"});
  if (!choice) {
    if (tokens) return StreamDelta{"", std::nullopt, tokens};
    return StreamSkip{};
  }
  const nlohmann::json* refusal = at_path(*choice, {"delta", "refusal"});
  if (!refusal) refusal = at_path(*choice, {"message", "refusal"});
  if (refusal && refusal->is_string() && !text::is_blank(refusal->get_ref<const std::string&>())) return StreamRefusal{};

  StreamDelta delta;
  delta.total_tokens = tokens;
  if (auto c = at_path(*choice, {"delta", "content"}); c && c->is_string()) {
    delta.content = c->get<std::string>();
  } else if (auto m = at_path(*choice, {"message", "content"}); m && m->is_string()) {
    delta.content = m->get<std::string>();
  }
  if (choice->is_object()) {
    if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string()) delta.finish_reason = f->get<std::string>();
  }
  return delta;
}

std::optional<std::string> finish_reason_error(std::string_view reason) {
  if (reason == "length" || reason == "refusal" || reason == "max_tokens" || reason == "content_filter")
    return fmt::format("{}:{}", "POLISH_INCOMPLETE", reason);
  return std::nullopt;
}

// ---- display text of a partial answer -----------------------------------------------------------

namespace {

struct ScanFrame {
  bool object = true;
  std::optional<std::string> key;
  bool expecting_key = true;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `i`; -1 when they are not all there.
int read_hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Reads a string whose opening quote is at i - 1; `i` ends past the closing quote (or at the end).
std::string read_scan_string(std::string_view s, std::size_t& i) {
  std::string out;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {
      i = s.size();
      return out;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int unit = read_hex4(s, i);
        if (unit < 0) {
          // An incomplete escape ends the string here.
          i = s.size();
          return out;
        }
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            const int low = read_hex4(s, i + 2);
            if (low >= 0) {
              i += 6;
              text::append_char(out, static_cast<char32_t>(0x10000 + (unit - 0xD800) * 1024 + (low % 1024)));
            }
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // an unpaired low surrogate is dropped
        } else {
          text::append_char(out, static_cast<char32_t>(unit));
        }
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return out;
}

bool at_segment_position(const std::vector<ScanFrame>& st) {
  if (st.size() == 2) return !st[0].object && st[1].object;
  if (st.size() == 3) return st[0].object && !st[1].object && st[1].key == "segments" && st[2].object;
  return false;
}

std::string scan_segments_json(std::string_view s) {
  std::vector<ScanFrame> st;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{') {
      st.push_back(ScanFrame{true, std::nullopt, true});
      ++i;
    } else if (c == '[') {
      std::optional<std::string> key;
      if (!st.empty() && st.back().object && st.back().key) key = st.back().key;
      st.push_back(ScanFrame{false, std::move(key), false});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!st.empty()) st.pop_back();
      if (!st.empty() && st.back().object) st.back().expecting_key = false;
      ++i;
    } else if (c == ':') {
      if (!st.empty() && st.back().object) st.back().expecting_key = false;
      ++i;
    } else if (c == ',') {
      if (!st.empty() && st.back().object) {
        st.back().expecting_key = true;
        st.back().key.reset();
      }
      ++i;
    } else if (c == '"') {
      ++i;
      std::string str = read_scan_string(s, i);
      if (st.empty() || !st.back().object) continue;
      const bool segment = at_segment_position(st);
      ScanFrame& top = st.back();
      if (top.expecting_key) {
        if (segment && str == "blank") out.append("…");
        top.key = std::move(str);
      } else if (segment && top.key == "text") {
        out.append(str);
      }
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_streaming_segments(std::string_view input, bool structured) {
  std::string_view t = text::trim_start(input);
  if (t.size() >= 7 && t.starts_with("<think>")) {
    const auto close = t.find("</think>", 7);
    if (close == std::string_view::npos) return std::nullopt;
    t = text::trim_start(t.substr(close + 8));
  }
  if (t.size() >= 3 && t.starts_with("```")) {
    const auto lf = t.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    t = text::trim_start(t.substr(lf + 1));
    if (t.empty()) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::string taken;
  const bool json_like = (t[0] == '{' || t[0] == '[') &&
                         (structured || t.starts_with("{\"") || t.starts_with("[{"));
  if (json_like) taken = scan_segments_json(t);
  else taken = std::string(t);
  while (!taken.empty() && taken.back() == '`') taken.pop_back();
  if (text::is_blank(taken)) return std::nullopt;
  return taken;
}

}  // namespace pelzan::llm

#include "llm/stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  buffer_.append(bytes);
  std::size_t start = 0;
  while (true) {
    const auto lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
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

std::optional<std::uint32_t> usage_tokens(const nlohmann::json& v) {
  const auto ptr = nlohmann::json::json_pointer("/usage/total_tokens");
  if (!v.contains(ptr)) return std::nullopt;
  const auto& t = v.at(ptr);
  if (t.is_number_unsigned()) return static_cast<std::uint32_t>(t.get<std::uint64_t>());
  if (t.is_number_integer() && t.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(t.get<std::int64_t>());
  return std::nullopt;
}

const nlohmann::json* at_pointer(const nlohmann::json& v, const char* pointer) {
  const auto ptr = nlohmann::json::json_pointer(pointer);
  if (!v.contains(ptr)) return nullptr;
  return &v.at(ptr);
}

}  // namespace

StreamEvent parse_stream_chunk(std::string_view data) {
  const auto trimmed = text::trim(data);
  if (trimmed == "[DONE]") return StreamDone{};
  auto v = nlohmann::json::parse(trimmed, nullptr, false);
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
  const nlohmann::json* choice = at_pointer(v, "/choices/0");
  if (!choice) {
    if (tokens) return StreamDelta{"", std::nullopt, tokens};
    return StreamSkip{};
  }
  const nlohmann::json* refusal = at_pointer(*choice, "/delta/refusal");
  if (!refusal) refusal = at_pointer(*choice, "/message/refusal");
  if (refusal && refusal->is_string() && !text::is_blank(refusal->get_ref<const std::string&>())) return StreamRefusal{};

  StreamDelta delta;
  delta.total_tokens = tokens;
  if (auto c = at_pointer(*choice, "/delta/content"); c && c->is_string()) {
    delta.content = c->get<std::string>();
  } else if (auto m = at_pointer(*choice, "/message/content"); m && m->is_string()) {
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

}  // namespace pelzan::llm

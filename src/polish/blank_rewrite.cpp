// pelzan_blank_rewrite: the text around a changed blank rewritten by the model, every blank kept.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "blanks/normalize.hpp"
#include "blanks/parse.hpp"
#include "config/services.hpp"
#include "dictation/event_log.hpp"
#include "history/performance.hpp"
#include "llm/polish.hpp"
#include "polish/blanks_commands.hpp"
#include "polish/pipeline.hpp"
#include "text/text.hpp"

namespace pelzan::polish {

namespace {

using nlohmann::json;

const blanks::Blank* find_blank(const std::vector<blanks::Segment>& segments, std::string_view id) {
  for (const auto& s : segments)
    if (const auto* b = s.blank(); b && b->id == id) return b;
  return nullptr;
}

}  // namespace

blanks::AnswerValues answer_values_from_json(const json& values) {
  blanks::AnswerValues out;
  if (!values.is_object()) return out;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!it.value().is_object()) continue;
    blanks::BlankValues fields;
    for (auto f = it.value().begin(); f != it.value().end(); ++f) fields[f.key()] = pelzan::json::Node::from_nlohmann(f.value());
    out[it.key()] = std::move(fields);
  }
  return out;
}

json build_rewrite_request(const std::vector<blanks::Segment>& segments, const json& values, std::string_view blank_id) {
  const blanks::AnswerValues answer = answer_values_from_json(values);
  const blanks::Blank* blank = find_blank(segments, blank_id);
  bool pad = false;
  if (blank)
    for (const auto* leaf : blanks::ui_leaves(blank->ui)) pad = pad || leaf->kind() == blanks::UiKind::Grid2d;
  const std::string label = blank ? blank->label : std::string();
  const std::string task =
      pad ? fmt::format("用户刚拖了「{}」面板。按 values 里的坐标调整全文的语气和详略，意思不变；blank 原样照抄。", label)
          : fmt::format("用户刚把「{}」改了。按 choice 和 text 找出全文里和这个新选择矛盾、不再成立的说法（尤其是跟着原来的选择而来的安排和请求），改写那些 text 段；blank 原样照抄。",
                        label);
  json req = json::object();
  req["segments"] = blanks::segment_list_to_json_value(segments);
  req["values"] = values;
  req["changed"] = std::string(blank_id);
  if (blank) {
    const auto it = answer.find(blank->id);
    req["choice"] = json{{"label", blank->label},
                         {"shows", blanks::render_blank_template(*blank, it == answer.end() ? nullptr : &it->second)}};
  } else {
    req["choice"] = nullptr;
  }
  req["text"] = blanks::render_segments_text(segments, &answer);
  req["task"] = task;
  return req;
}

std::expected<std::vector<blanks::Segment>, std::string> merge_rewritten_segments(const std::vector<blanks::Segment>& old,
                                                                                  const std::vector<blanks::Segment>& rewritten) {
  std::map<std::string, const blanks::Blank*> old_blanks;
  for (const auto& s : old)
    if (const auto* b = s.blank()) old_blanks[b->id] = b;
  std::set<std::string> placed;
  std::vector<blanks::Segment> out;
  for (const auto& s : rewritten) {
    const auto* b = s.blank();
    if (!b) {
      out.push_back(s);
      continue;
    }
    const auto it = old_blanks.find(b->id);
    if (it == old_blanks.end()) {
      out.push_back(blanks::Segment::of_text(blanks::render_blank_template(*b, nullptr), s.show_if()));
    } else if (placed.contains(b->id)) {
      return std::unexpected("rewrite_repeated_blank:" + b->id);
    } else {
      out.push_back(blanks::Segment::of_blank(*it->second, s.show_if()));
      placed.insert(b->id);
    }
  }
  for (const auto& [id, _] : old_blanks)  // in byte order of the ids
    if (!placed.contains(id)) return std::unexpected("rewrite_dropped_blank:" + id);
  auto resolved = blanks::resolve_blanks(std::move(out), blanks::kModeFull);
  if (!resolved) return std::unexpected(resolved.error());
  const std::size_t o = text::count_chars(blanks::render_segments_text(old, nullptr));
  const std::size_t n = text::count_chars(blanks::render_segments_text(*resolved, nullptr));
  if (n < 1 || n > 2 * o + 80) return std::unexpected(std::string("rewrite_too_far"));
  return std::move(*resolved);
}

std::expected<std::string, std::string> blank_rewrite(const framework::App& app, config::AppServices& services,
                                                      history::LlmPerformanceState& performance,
                                                      const std::string& scene_id, const json& segments_json,
                                                      const json& values, const std::string& blank_id,
                                                      const std::optional<std::string>& prompt) {
  auto read = blanks::read_segment_list(pelzan::json::Node::from_nlohmann(segments_json));
  if (!read) return std::unexpected(read.error().text());
  auto resolved = blanks::resolve_blanks(std::move(*read), blanks::kModeFull);
  if (!resolved) return std::unexpected(resolved.error());
  const blanks::Blank* blank = find_blank(*resolved, blank_id);
  if (!blank) return std::unexpected("unknown blank " + blank_id);
  if (!blank->rewrite) return std::unexpected("not a rewrite blank " + blank_id);

  const std::string request_text =
      build_rewrite_request(*resolved, values, blank_id).dump(-1, ' ', false, json::error_handler_t::replace);
  PolishRequest req;
  req.scene_id = scene_id;
  req.text = request_text;
  if (prompt && !text::is_blank(*prompt)) req.prompt = prompt;
  req.kind = RewriteKind{blank_id};
  auto out = process_text_for_scene(app, services, performance, req);
  if (!out) return std::unexpected(out.error());
  if (!out->success) return std::unexpected(out->note ? *out->note : std::string("rewrite failed"));
  auto parsed = blanks::parse_blanks_response(out->text, blanks::kModeFull);
  if (!parsed) return std::unexpected(parsed.error());

  auto merged = merge_rewritten_segments(*resolved, *parsed);
  if (merged)
    for (auto& s : *merged)
      if (auto* t = s.text()) t->text = llm::restore_term_spellings(t->text, out->hot_words);
  json event{{"ev", "blank_rewrite_result"},
             {"ok", merged.has_value()},
             {"provider", out->provider_id},
             {"reason", merged ? json(nullptr) : json(merged.error())}};
  (void)dictation::append_event_log(app, event);
  if (!merged) return std::unexpected(merged.error());
  return blanks::serialize_segment_list(*merged);
}

}  // namespace pelzan::polish

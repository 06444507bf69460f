// pelzan_polish_with_blanks: the polish of a dictation with the blanks the model leaves for the
// user, its fallbacks (one plain retry, the format failure, finishing, the post-check), the
// adjustments of the blanks and the usage records, under the command's 4.5-second deadline.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <set>

#include "blanks/normalize.hpp"
#include "blanks/parse.hpp"
#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "core/runtime.hpp"
#include "dictation/event_log.hpp"
#include "history/performance.hpp"
#include "llm/polish.hpp"
#include "llm/postcheck.hpp"
#include "llm/text_utils.hpp"
#include "polish/blanks_commands.hpp"
#include "polish/pipeline.hpp"
#include "text/text.hpp"

namespace pelzan::polish {

namespace {

using nlohmann::json;
using blanks::Segment;

spdlog::logger& blanks_log() {
  static const auto l = config::log_target("pelzan::commands::blanks");
  return *l;
}

bool spelling_equal(std::string_view a, std::string_view b) {
  return text::equals_ignore_ascii_case(text::trim(a), text::trim(b));
}

// A text in double quotes with quotes and backslashes escaped, as the log lines write texts.
std::string debug_quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string debug_text(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

std::string debug_float(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool looks_like_blanks_answer(std::string_view answer) {
  const auto head = text::trim_start(answer);
  return head.starts_with("{") || head.starts_with("```") || answer.find("\"segments\"") != std::string_view::npos;
}

void join_text(std::vector<Segment>& out, Segment s) {
  if (const auto* t = s.text(); t && !out.empty()) {
    if (auto* prev = out.back().text(); prev && blanks::same_condition(prev->show_if, t->show_if)) {
      prev->text += t->text;
      return;
    }
  }
  out.push_back(std::move(s));
}

std::size_t blank_count(const std::vector<Segment>& segments) {
  return static_cast<std::size_t>(std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.is_blank(); }));
}

// finish_blanks_answer of the body.
std::pair<std::vector<Segment>, std::optional<std::string>> finish_blanks_answer(std::string_view reference,
                                                                                 std::vector<Segment> segments,
                                                                                 const llm::AnswerFinishOptions& o) {
  if (!o.clean) return {llm::finish_answer_segments(std::move(segments), o), std::nullopt};
  if (segments.size() == 1 && segments[0].text() && !segments[0].text()->show_if)
    segments[0].text()->text = llm::clean_llm_answer(segments[0].text()->text, reference);
  const std::string plain = blanks::render_segments_text(segments, nullptr);
  std::optional<llm::BadAnswerReason> verdict;
  if (blank_count(segments) > 0 || o.skill_active) {
    verdict = llm::detect_answer_artifact(plain);
  } else {
    std::vector<std::string> words;
    for (const auto& t : o.terms)
      if (auto w = text::trim(t.word); !w.empty()) words.emplace_back(w);
    verdict = llm::classify_bad_answer(reference, plain, words);
  }
  if (verdict)
    return {{Segment::of_text(llm::restore_term_spellings(text::trim(reference), o.terms))}, std::string(*verdict)};
  return {llm::finish_answer_segments(std::move(segments), o), std::nullopt};
}

}  // namespace

// ---- the adjustments ---------------------------------------------------------------------------------

std::vector<Segment> settle_pinned_blanks(std::vector<Segment> segments, const std::vector<llm::Pinned>& pairs) {
  std::vector<Segment> out;
  for (auto& s : segments) {
    const blanks::Blank* b = s.blank();
    if (!b) {
      out.push_back(std::move(s));
      continue;
    }
    const auto matches = [&](std::string_view t) {
      return std::any_of(pairs.begin(), pairs.end(),
                         [&](const llm::Pinned& p) { return spelling_equal(t, p.right) || spelling_equal(t, p.wrong); });
    };
    const auto leaves = blanks::ui_leaves(b->ui);
    bool settled = matches(blanks::render_blank_template(*b, nullptr));
    blanks::BlankValues values;
    for (const auto* leaf : leaves) {
      if (const auto* c = leaf->as<blanks::ChoiceNode>()) {
        settled = settled || std::any_of(c->options.begin(), c->options.end(), matches);
        bool found = false;
        for (const auto& option : c->options) {
          for (const auto& p : pairs)
            if (spelling_equal(option, p.right)) {
              values[c->field] = blanks::string_value(option);
              found = true;
              break;
            }
          if (found) break;
        }
      } else if (const auto* r = leaf->as<blanks::RespeakNode>()) {
        settled = settled || matches(r->default_value);
      }
    }
    if (!settled) {
      out.push_back(std::move(s));
      continue;
    }
    out.push_back(Segment::of_text(llm::apply_feedforward(blanks::render_blank_template(*b, &values), pairs), s.show_if()));
  }
  return out;
}

std::vector<Segment> add_lexicon_blanks(std::vector<Segment> segments, std::string_view recognised,
                                        const std::vector<dictation::TermHint>& entries) {
  const std::size_t count = blank_count(segments);
  if (count >= 3 || entries.empty()) return segments;
  std::size_t quota = 3 - count;
  std::set<std::string> used;
  std::set<std::string> taken;
  for (const auto& s : segments) {
    const auto* b = s.blank();
    if (!b) continue;
    taken.insert(b->id);
    for (const auto* leaf : blanks::ui_leaves(b->ui))
      if (const auto* c = leaf->as<blanks::ChoiceNode>()) used.insert(c->options.begin(), c->options.end());
    used.insert(blanks::render_blank_template(*b, nullptr));
  }
  const std::string p = blanks::render_segments_text(segments, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& e : entries)
    for (const auto& a : e.aliases) {
      std::string alias(text::trim(a));
      std::string term(text::trim(e.term));
      if (text::count_chars(alias) >= 2 && text::count_chars(term) >= 2 && alias != term)
        pairs.emplace_back(std::move(alias), std::move(term));
    }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return text::count_chars(x.first) > text::count_chars(y.first); });
  std::size_t counter = 0;
  for (const auto& [alias, term] : pairs) {
    if (quota == 0) break;
    if (used.contains(alias) || used.contains(term)) continue;
    std::string found;
    if (p.find(alias) != std::string::npos) found = alias;
    else if (recognised.find(alias) != std::string_view::npos && p.find(term) != std::string::npos) found = term;
    else continue;
    std::optional<std::pair<std::size_t, std::size_t>> hit;  // segment index, byte offset
    for (std::size_t i = 0; i < segments.size() && !hit; ++i) {
      const auto* t = segments[i].text();
      if (!t) continue;
      std::vector<std::pair<std::size_t, std::size_t>> terms_at;
      if (found == alias)
        for (auto at = t->text.find(term); at != std::string::npos; at = t->text.find(term, at + term.size()))
          terms_at.emplace_back(at, at + term.size());
      for (auto at = t->text.find(found); at != std::string::npos; at = t->text.find(found, at + found.size())) {
        const bool inside = std::any_of(terms_at.begin(), terms_at.end(), [&](const auto& r) {
          return r.first <= at && at + found.size() <= r.second;
        });
        if (!inside) {
          hit.emplace(i, at);
          break;
        }
      }
    }
    if (!hit) continue;
    std::string id;
    do id = fmt::format("lex{}", ++counter);
    while (taken.contains(id));
    taken.insert(id);
    const Segment original = segments[hit->first];
    const std::string& whole = original.text()->text;
    blanks::Blank b;
    b.id = id;
    b.label = "可能听错";
    b.kind = blanks::BlankKind::Fix;
    b.template_text = "{w}";
    b.type = std::string("choice");
    b.ui = blanks::ChoiceNode{"w", {term, alias}, term};
    std::vector<Segment> parts;
    if (hit->second > 0) parts.push_back(Segment::of_text(whole.substr(0, hit->second), original.show_if()));
    parts.push_back(Segment::of_blank(std::move(b), original.show_if()));
    if (const auto rest = whole.substr(hit->second + found.size()); !rest.empty())
      parts.push_back(Segment::of_text(rest, original.show_if()));
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(hit->first));
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(hit->first), parts.begin(), parts.end());
    used.insert(alias);
    used.insert(term);
    --quota;
  }
  return segments;
}

std::vector<Segment> settle_known_words(std::vector<Segment> segments, const std::vector<config::DictionaryEntry>& hot_words) {
  if (hot_words.empty()) return segments;
  std::map<std::string, std::string> keys;
  for (const auto& w : hot_words) {
    const std::string word(text::trim(w.word));
    if (word.empty()) continue;
    keys[text::ascii_lower(word)] = word;
    for (const auto& a : w.aliases)
      if (auto alias = text::trim(a); !alias.empty()) keys.emplace(text::ascii_lower(alias), word);
  }
  std::vector<Segment> out;
  for (auto& s : segments) {
    if (const auto* b = s.blank()) {
      const auto it = keys.find(text::ascii_lower(text::trim(blanks::render_blank_template(*b, nullptr))));
      if (it != keys.end()) {
        join_text(out, Segment::of_text(it->second, s.show_if()));
        continue;
      }
    }
    join_text(out, std::move(s));
  }
  return out;
}

ParsedAnswer parse_segments_answer(std::string_view answer, std::uint8_t mode) {
  auto parsed = blanks::parse_blanks_response(answer, mode);
  if (parsed) return {std::move(*parsed), std::nullopt};
  if (!looks_like_blanks_answer(answer) && !text::is_blank(answer))
    return {std::vector<Segment>{Segment::of_text(std::string(answer))}, parsed.error()};
  return {std::nullopt, parsed.error()};
}

// ---- intake --------------------------------------------------------------------------------------------

bool feedforward_is_empty(const llm::Feedforward& ff) {
  if (ff.scene_prompt_type && !text::is_blank(*ff.scene_prompt_type)) return false;
  if (llm::feedforward_tone_text(ff.tone)) return false;
  if (llm::feedforward_format_text(ff.format)) return false;
  if (!llm::confirmed_pairs(ff).empty()) return false;
  return std::all_of(ff.preserve.begin(), ff.preserve.end(), [](const std::string& t) { return text::is_blank(t); });
}

std::vector<dictation::TermHint> merge_term_hints(const std::vector<dictation::TermHint>& hints,
                                                  const std::vector<llm::Pinned>& keep) {
  if (keep.empty()) return hints;
  std::vector<dictation::TermHint> out;
  for (const auto& h : hints) {
    if (std::any_of(keep.begin(), keep.end(), [&](const llm::Pinned& k) { return spelling_equal(h.term, k.right); })) continue;
    dictation::TermHint kept{h.term, {}};
    for (const auto& a : h.aliases)
      if (!std::any_of(keep.begin(), keep.end(), [&](const llm::Pinned& k) { return spelling_equal(a, k.wrong); }))
        kept.aliases.push_back(a);
    if (!kept.aliases.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::string blanks_polish_result_json(const BlanksPolishResult& r) {
  nlohmann::ordered_json j;
  j["text"] = r.text;
  j["segments"] = r.segments ? nlohmann::ordered_json(blanks::segment_list_to_json_value(*r.segments)) : nullptr;
  j["fallbackReason"] = r.fallback_reason ? nlohmann::ordered_json(*r.fallback_reason) : nullptr;
  j["mode"] = r.mode;
  j["success"] = r.success;
  j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nullptr;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- the body ------------------------------------------------------------------------------------------

std::expected<BlanksPolishResult, std::string> polish_with_blanks(const framework::App& app, config::AppServices& services,
                                                                  history::LlmPerformanceState& performance,
                                                                  const PolishWithBlanksArgs& args,
                                                                  const core::CancelToken& cancel) {
  const auto alive = [&] { return !cancel.cancelled(); };
  const auto record = [&](const json& event) {
    if (alive()) (void)dictation::append_event_log(app, event);
  };
  // 1.–2. intake and the pinned replacement
  std::optional<llm::Feedforward> ff = args.feedforward;
  if (ff && feedforward_is_empty(*ff)) ff.reset();
  const std::vector<llm::Pinned> pinned = ff ? llm::confirmed_pairs(*ff) : std::vector<llm::Pinned>{};
  const std::string reference = pinned.empty() ? args.text : llm::apply_feedforward(args.text, pinned);
  // 3.–5. term hints and keep pairs
  const std::vector<dictation::TermHint> hints = dictation::collect_term_hints(services).entries;
  std::vector<llm::Pinned> keep = pinned;
  if (ff)
    for (const auto& t : ff->preserve)
      if (auto trimmed = std::string(text::trim(t)); !trimmed.empty()) keep.push_back({trimmed, trimmed});
  const std::vector<dictation::TermHint> merged = merge_term_hints(hints, keep);
  // 6.–7. the hints of the request
  PolishHints ph;
  if (args.stream && *args.stream != 0) {
    ph.stream_seq = *args.stream;
    ph.cursor_ticket = *args.stream;
  }
  for (const auto& k : keep) ph.alias_exclusions.push_back(k.right);
  if (ff) {
    ph.intent_block = llm::feedforward_prompt_block(*ff);
    ph.prompt_type_override = ff->scene_prompt_type;
    // 8.
    if (alive())
      blanks_log().info(
          "[feedforward] scene={} tone={} format={} pinned={}", debug_text(ff->scene_prompt_type),
          ff->tone ? fmt::format("Some([{}, {}])", debug_float((*ff->tone)[0]), debug_float((*ff->tone)[1])) : "None",
          debug_text(ff->format), pinned.size());
    record(json{{"ev", "feedforward_applied"},
                {"scene", ff->scene_prompt_type && !text::is_blank(*ff->scene_prompt_type)},
                {"tone", llm::feedforward_tone_text(ff->tone).has_value()},
                {"format", llm::feedforward_format_text(ff->format).has_value()},
                {"pinned", pinned.size()}});
  }
  // 9. mode
  const std::uint8_t mode = args.mode ? llm::parse_blanks_mode(*args.mode) : llm::kBlanksNoMode;
  if (mode == llm::kBlanksCompact) ph.stream_seq.reset();
  // 10. the first request
  BlanksKind kind;
  kind.mode = mode;
  for (const auto& h : merged)
    for (const auto& a : h.aliases) kind.corrections.emplace_back(a, h.term);
  PolishRequest req;
  req.scene_id = args.scene_id;
  req.text = reference;
  req.prompt = args.prompt;
  req.hints = ph;
  req.kind = kind;
  auto first = process_text_for_scene(app, services, performance, req, cancel);
  if (!first) return std::unexpected(first.error());
  if (!alive()) return std::unexpected(std::string("POLISH_TIMEOUT"));
  const PolishOutput& out = *first;
  const std::string mode_name(blanks::blanks_mode_name(out.blanks_mode));

  std::vector<Segment> segments;
  std::optional<std::string> fallback;
  bool format_failed = false;
  if (!out.success || !out.structured) {
    segments = {Segment::of_text(out.text)};
  } else {
    // 12.–14.
    auto parsed = parse_segments_answer(out.text, out.blanks_mode);
    fallback = parsed.reason;
    if (parsed.segments) {
      segments = out.translate ? std::move(*parsed.segments) : blanks::promote_heard_options(std::move(*parsed.segments), reference);
    } else {
      if (alive())
        blanks_log().warn("[blanks] structured output unusable ({}), falling back to plain polish",
                          fallback.value_or(""));
      PolishRequest plain = req;
      plain.kind = PlainKind{};
      auto second = alive() ? process_text_for_scene(app, services, performance, plain, cancel)
                            : std::expected<PolishOutput, std::string>(std::unexpected(std::string("POLISH_TIMEOUT")));
      if (!alive()) return std::unexpected(std::string("POLISH_TIMEOUT"));
      if (second && second->success && !looks_like_blanks_answer(second->text)) {
        segments = {Segment::of_text(second->text)};
      } else {
        format_failed = true;
        segments = {Segment::of_text(reference)};
      }
    }
    // 15. finishing
    std::string finish_ref = reference;
    if (out.traditional && llm::contains_cjk_ideograph(finish_ref)) finish_ref = llm::to_traditional_chinese(finish_ref);
    llm::AnswerFinishOptions o;
    o.terms = out.hot_words;
    o.scene = static_cast<llm::SceneCode>(out.scene_code);
    o.cjk_ascii_spacing = static_cast<llm::CjkAsciiSpacing>(out.cjk_spacing);
    o.punctuation_style = static_cast<llm::PunctuationStyle>(out.punctuation_style);
    o.clean = out.light_polish;
    o.skill_active = out.skill_active;
    auto [finished, reason] = finish_blanks_answer(finish_ref, std::move(segments), o);
    segments = std::move(finished);
    if (reason && alive()) llm::log_polish_fallback(app, out.provider_id, *reason, o.scene);
  }
  // 16.
  if (fallback) record(json{{"ev", "genui_fallback"}, {"provider", out.provider_id}, {"reason", *fallback}, {"mode", mode_name}});
  // 17.–18.
  if (!pinned.empty()) segments = settle_pinned_blanks(std::move(segments), pinned);
  if (out.blanks_mode == llm::kBlanksCompact) segments = settle_known_words(std::move(segments), out.hot_words);
  else if ((out.blanks_mode == llm::kBlanksFix || out.blanks_mode == llm::kBlanksFull) && !out.translate)
    segments = add_lexicon_blanks(std::move(segments), reference, merged);
  // 19. post-check
  if (out.boundary_applied && out.structured && out.success) {
    const std::string plain = blanks::render_segments_text(segments, nullptr);
    if (auto issue = llm::postcheck_polish(reference, plain, !out.skill_active && blank_count(segments) == 0)) {
      const std::string word(llm::postcheck_issue_word(*issue));
      if (alive()) blanks_log().warn("[blanks] light polish rejected ({}), using the recognised text", word);
      fallback = "postcheck:" + word;
      record(json{{"ev", "polish_postcheck"}, {"reason", word}, {"mode", mode_name}});
      segments = add_lexicon_blanks({Segment::of_text(reference)}, reference, merged);
    }
  }
  // 20.–22.
  const std::size_t blanks_n = blank_count(segments);
  BlanksPolishResult result;
  result.text = blanks::render_segments_text(segments, nullptr);
  if (alive()) {
    std::vector<std::string> quoted;
    for (const auto& s : blanks::blank_control_summaries(segments)) quoted.push_back(debug_quoted(s));
    blanks_log().info("[blanks] scene={} mode={} blanks={} [{}] fallback={}", args.scene_id, mode_name, blanks_n,
                      fmt::join(quoted, ", "), debug_text(fallback));
  }
  if (blanks_n > 0) result.segments = std::move(segments);
  result.fallback_reason = std::move(fallback);
  result.mode = mode_name;
  result.success = out.success && !format_failed;
  result.error = format_failed ? std::optional<std::string>("POLISH_FORMAT_FAILED") : out.note;
  if (!alive()) return std::unexpected(std::string("POLISH_TIMEOUT"));
  return result;
}

std::expected<std::string, std::string> polish_with_blanks_command(const framework::App& app, config::AppServices& services,
                                                                   history::LlmPerformanceState& performance,
                                                                   PolishWithBlanksArgs args) {
  const core::Clock& clock = app.clock();
  const core::SteadyTime deadline = clock.now() + kPolishDeadline;
  core::CancelSource cancel;
  core::DeadlineRace<std::expected<BlanksPolishResult, std::string>> race;
  // The body holds shared references to the states, so dropping it here leaves nothing dangling.
  auto services_copy = std::make_shared<config::AppServices>(services);
  auto performance_copy = std::make_shared<history::LlmPerformanceState>(performance);
  app.runtime().spawn_blocking([app, race, services_copy, performance_copy, args = std::move(args), token = cancel.token()] {
    race.complete(polish_with_blanks(app, *services_copy, *performance_copy, args, token));
  });
  auto done = race.wait(clock, deadline);
  if (!done) {
    cancel.cancel();
    return std::unexpected(std::string("POLISH_TIMEOUT"));
  }
  if (!*done) return std::unexpected(done->error());
  return blanks_polish_result_json(**done);
}

}  // namespace pelzan::polish

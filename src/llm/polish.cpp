#include "llm/polish.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

#include "blanks/records.hpp"
#include "config/app_config.hpp"
#include "config/log_settings.hpp"
#include "dictation/event_log.hpp"
#include "llm/envelope.hpp"
#include "llm/prompts/answer_checks.hpp"
#include "text/text.hpp"

namespace pelzan::llm {

namespace p = prompts;

namespace {

constexpr std::string_view kFence = "```";

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool word_byte(char c) { return ascii_alnum(static_cast<unsigned char>(c)) || c == '_'; }
bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }
bool cjk(char32_t c) { return text::is_cjk_ideograph(c); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Tags of the request's envelope left inside an answer after its clean-up would reach the
// document and the history: such an answer is not used.
bool holds_envelope_tag(std::string_view t) {
  return contains(t, "<" + std::string(kTranscriptEnvelopeTag) + ">") ||
         contains(t, "</" + std::string(kTranscriptEnvelopeTag) + ">");
}

std::string remove_replacement_chars(std::string_view s) {
  constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i).starts_with(kFffd)) {
      if (!out.empty() && out.back() == ' ') out.pop_back();
      i += kFffd.size();
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

// ---- cleaning ---------------------------------------------------------------------------------

std::string clean_llm_answer(std::string_view answer, std::string_view raw) {
  constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  std::string t = contains(answer, kFffd) && !contains(raw, kFffd) ? remove_replacement_chars(answer) : std::string(answer);

  for (auto name : p::kReasoningTags) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    while (true) {
      const auto o = t.find(open);
      if (o == std::string::npos) break;
      const auto c = t.find(close, o);
      if (c == std::string::npos) {
        t.erase(o);
        break;
      }
      t.erase(o, c + close.size() - o);
    }
  }
  t = std::string(text::trim(t));

  if (t.size() >= 6 && t.starts_with(kFence) && t.ends_with(kFence) && !contains(raw, kFence)) {
    std::string inner = t.substr(3, t.size() - 6);
    if (const auto lf = inner.find('\n'); lf != std::string::npos) {
      const auto first = text::trim(std::string_view(inner).substr(0, lf));
      if (first.empty() || !contains(first, " ")) inner.erase(0, lf + 1);
    }
    t = std::string(text::trim(inner));
  }

  // An answer that repeats the request's own envelope around the text (small local models do)
  // loses it, whether the envelope is the outermost wrapper or inside another one. A sentence
  // mark the model put after the envelope's end goes with the text.
  const std::string envelope_open = "<" + std::string(kTranscriptEnvelopeTag) + ">";
  const std::string envelope_close = "</" + std::string(kTranscriptEnvelopeTag) + ">";
  const auto unwrap = [&t](std::string_view open, std::string_view close, bool keep_mark) {
    if (!t.starts_with(open)) return;
    std::string_view body = t;
    std::string_view mark;
    if (keep_mark) {
      for (std::string_view m : {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"}) {
        if (body.size() > m.size() && body.ends_with(m) && body.substr(0, body.size() - m.size()).ends_with(close)) {
          mark = m;
          body.remove_suffix(m.size());
          break;
        }
      }
    }
    if (body.size() < open.size() + close.size() || !body.ends_with(close)) return;
    std::string inner(text::trim(body.substr(open.size(), body.size() - open.size() - close.size())));
    if (!inner.empty()) inner.append(mark);
    t = std::move(inner);
  };
  unwrap(envelope_open, envelope_close, true);
  unwrap("<content>", "</content>", false);
  unwrap("<transcript>", "</transcript>", false);
  unwrap(envelope_open, envelope_close, true);

  const std::string_view raw_start = text::trim_start(raw);
  for (auto prefix : p::kAnswerPrefixes) {
    if (!t.starts_with(prefix)) continue;
    std::string_view base = prefix;
    while (base.ends_with(":") || base.ends_with("：")) base.remove_suffix(base.ends_with(":") ? 1 : 3);
    if (raw_start.starts_with(base)) continue;
    t = std::string(text::trim(std::string_view(t).substr(prefix.size())));
  }

  const std::string_view raw_trim = text::trim(raw);
  for (auto [open, close] : p::kQuotePairs) {
    if (text::count_chars(t) < 2 || !t.starts_with(open) || !t.ends_with(close)) continue;
    if (t.size() < open.size() + close.size()) continue;
    const std::string_view inner = std::string_view(t).substr(open.size(), t.size() - open.size() - close.size());
    if (contains(inner, open) || contains(inner, close)) continue;
    if (raw_trim.size() >= open.size() + close.size() && raw_trim.starts_with(open) && raw_trim.ends_with(close)) continue;
    t = std::string(text::trim(inner));
  }
  return t;
}

// ---- checks -------------------------------------------------------------------------------------

std::optional<BadAnswerReason> detect_answer_artifact(std::string_view answer) {
  if (text::is_blank(answer)) return "empty";
  const std::string lowered = text::lower(text::trim_start(answer));
  for (auto o : p::kAnswerOpeners)
    if (lowered.starts_with(o)) return "answer_opener";
  if (contains(answer, kFence)) return "code_block";
  if (holds_envelope_tag(answer)) return "prompt_tag";
  return std::nullopt;
}

bool shows_retraction(std::string_view t) {
  for (auto phrase : p::kRetractionPhrases)
    if (contains(t, phrase)) return true;
  for (auto marker : p::kCorrectionMarkers) {
    std::size_t from = 0;
    while (true) {
      const auto at = t.find(marker, from);
      if (at == std::string_view::npos) break;
      from = at + marker.size();
      // The characters around the occurrence are not ASCII letters or digits.
      if (at > 0 && ascii_alnum(static_cast<unsigned char>(t[at - 1]))) continue;
      if (at + marker.size() < t.size() && ascii_alnum(static_cast<unsigned char>(t[at + marker.size()]))) continue;
      std::string_view before = text::trim_end(t.substr(0, at));
      while (before.ends_with(",")) before.remove_suffix(1);
      before = text::trim_end(before);
      if (before.empty()) continue;
      const auto last = text::to_u32(text::last_chars(before, 1));
      const char32_t c = last.empty() ? 0 : last[0];
      if (c == U'\n' || c == U'!' || c == U'.' || c == U'?' || c == U'。' || c == U'！' || c == U'？') continue;
      return true;
    }
  }
  return false;
}

std::optional<BadAnswerReason> classify_bad_answer(std::string_view raw, std::string_view answer,
                                                   const std::vector<std::string>& dictionary_words) {
  const std::size_t r = answer_length(raw);
  if (r == 0) return std::nullopt;
  if (text::is_blank(answer)) return "empty";

  const std::string lowered_answer_start = text::lower(text::trim_start(answer));
  const std::string lowered_raw = text::lower(raw);
  for (auto o : p::kAnswerOpeners) {
    if (!lowered_answer_start.starts_with(o)) continue;
    std::string core;
    std::size_t i = 0;
    while (i < o.size()) {
      const char32_t c = text::next_char(o, i);
      if (letter_or_digit(c) || text::is_white_space(c)) text::append_char(core, c);
    }
    if (!contains(lowered_raw, text::trim(core))) return "answer_opener";
    break;
  }

  if (contains(answer, kFence) && !contains(raw, kFence)) return "code_block";
  if (holds_envelope_tag(answer) && !holds_envelope_tag(raw)) return "prompt_tag";

  const std::size_t a = answer_length(answer);
  const double rd = static_cast<double>(r);
  const double ad = static_cast<double>(a);
  if (ad > 1.6 * rd + 6.0) return "too_long";
  if (r >= 10) {
    const double factor = shows_retraction(lowered_raw) ? 0.15 : 0.4;
    if (factor * rd > ad) return "too_short";
  }

  std::string lowered = text::lower(answer);
  std::vector<std::string> words;
  for (const auto& w : dictionary_words) {
    auto l = text::lower(w);
    if (!l.empty()) words.push_back(std::move(l));
  }
  std::stable_sort(words.begin(), words.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  for (const auto& w : words) {
    std::string out;
    std::size_t from = 0;
    while (true) {
      const auto at = lowered.find(w, from);
      if (at == std::string::npos) break;
      out.append(lowered, from, at - from);
      out.push_back(' ');
      from = at + w.size();
    }
    out.append(lowered, from, std::string::npos);
    lowered = std::move(out);
  }
  std::unordered_set<char32_t> raw_chars;
  for (char32_t c : text::to_u32(lowered_raw)) raw_chars.insert(c);
  std::size_t collected = 0;
  std::size_t absent = 0;
  for (char32_t c : text::to_u32(lowered)) {
    if (!text::is_alphabetic(c)) continue;
    ++collected;
    if (!raw_chars.contains(c)) ++absent;
  }
  if (collected == 0) return std::nullopt;
  if (collected >= 8 && static_cast<double>(absent) / static_cast<double>(collected) > 0.4) return "not_a_rewrite";
  return std::nullopt;
}

// ---- finishing -----------------------------------------------------------------------------------

std::string restore_term_spellings(std::string_view input, const std::vector<config::DictionaryEntry>& terms) {
  struct Pair {
    std::string needle;
    std::string replacement;
  };
  std::vector<Pair> pairs;
  for (const auto& e : terms) {
    const auto word = text::trim(e.word);
    if (word.empty()) continue;
    for (const auto& alias : e.aliases) {
      const auto a = text::trim(alias);
      if (text::count_chars(a) < 2 || a == word) continue;
      pairs.push_back({text::ascii_lower(a), std::string(word)});
    }
  }
  if (pairs.empty()) return std::string(input);
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.needle.size() > y.needle.size(); });

  const std::string lowered = text::ascii_lower(input);
  std::vector<bool> mask(input.size(), false);
  for (const auto& e : terms) {
    const auto word = text::trim(e.word);
    if (word.empty()) continue;
    std::size_t from = 0;
    while (true) {
      const auto at = input.find(word, from);
      if (at == std::string_view::npos) break;
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(at), mask.begin() + static_cast<std::ptrdiff_t>(at + word.size()), true);
      from = at + word.size();
    }
  }
  struct Record {
    std::size_t s, e;
    const std::string* replacement;
  };
  std::vector<Record> records;
  for (const auto& pr : pairs) {
    const bool left = word_byte(pr.needle.front());
    const bool right = word_byte(pr.needle.back());
    std::size_t from = 0;
    while (true) {
      const auto s = lowered.find(pr.needle, from);
      if (s == std::string::npos) break;
      const std::size_t e = s + pr.needle.size();
      from = e;
      if (std::any_of(mask.begin() + static_cast<std::ptrdiff_t>(s), mask.begin() + static_cast<std::ptrdiff_t>(e), [](bool b) { return b; }))
        continue;
      if (left && s > 0 && word_byte(input[s - 1])) continue;
      if (right && e < input.size() && word_byte(input[e])) continue;
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(s), mask.begin() + static_cast<std::ptrdiff_t>(e), true);
      records.push_back({s, e, &pr.replacement});
    }
  }
  if (records.empty()) return std::string(input);
  std::sort(records.begin(), records.end(), [](const Record& x, const Record& y) { return x.s < y.s; });
  std::string out;
  std::size_t at = 0;
  for (const auto& r : records) {
    out.append(input.substr(at, r.s - at));
    out.append(*r.replacement);
    at = r.e;
  }
  out.append(input.substr(at));
  return out;
}

std::string apply_cjk_ascii_spacing(std::string_view input, CjkAsciiSpacing mode) {
  if (input.empty() || mode == CjkAsciiSpacing::Unset) return std::string(input);
  std::vector<std::pair<std::size_t, std::size_t>> protected_ranges;
  for (auto word : text::split_white_space(input)) {
    const std::string l = text::ascii_lower(word);
    if (contains(l, "http://") || contains(l, "https://") || contains(l, "www.") || contains(word, "@")) {
      const auto begin = static_cast<std::size_t>(word.data() - input.data());
      protected_ranges.emplace_back(begin, begin + word.size());
    }
  }
  struct Ch {
    char32_t c;
    std::size_t offset;
    std::size_t end;
  };
  std::vector<Ch> chars;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_char(input, i);
    chars.push_back({c, start, i});
  }
  const auto inside = [&](const Ch& ch) {
    return std::any_of(protected_ranges.begin(), protected_ranges.end(),
                       [&](const auto& r) { return ch.offset >= r.first && ch.offset < r.second; });
  };
  const auto mixed = [](char32_t x, char32_t y) { return (cjk(x) && ascii_alnum(y)) || (ascii_alnum(x) && cjk(y)); };
  std::string out;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const auto& ch = chars[k];
    if (mode == CjkAsciiSpacing::None && ch.c == U' ' && k > 0 && k + 1 < chars.size() && mixed(chars[k - 1].c, chars[k + 1].c) &&
        !inside(chars[k - 1]) && !inside(chars[k + 1]))
      continue;
    out.append(input.substr(ch.offset, ch.end - ch.offset));
    if (mode == CjkAsciiSpacing::Space && k + 1 < chars.size() && mixed(ch.c, chars[k + 1].c) &&
        !(inside(ch) && inside(chars[k + 1])))
      out.push_back(' ');
  }
  return out;
}

std::size_t count_sentences(std::string_view t) {
  std::size_t n = 0;
  for (std::size_t at = t.find(". "); at != std::string_view::npos; at = t.find(". ", at + 2)) ++n;
  for (char32_t c : text::to_u32(t))
    if (c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？') ++n;
  if (text::trim_end(t).ends_with(".")) ++n;
  return n == 0 ? 1 : n;
}

std::string punctuation_finish(std::string_view input, SceneCode scene, PunctuationStyle style) {
  if (style == PunctuationStyle::Full) return std::string(input);
  const std::string_view t = text::trim_end(input);
  const bool lf = contains(t, "\n");
  if (style == PunctuationStyle::Minimal) {
    if (lf || count_sentences(t) >= 4) return std::string(input);
  } else {
    if (scene == SceneCode::Code) {
      if (lf) return std::string(input);
    } else if (scene == SceneCode::Chat) {
      if (count_sentences(t) >= 3 || lf) return std::string(input);
    } else {
      return std::string(input);
    }
  }
  if (t.ends_with("。")) return std::string(t.substr(0, t.size() - 3));
  if (t.ends_with(".") && !(t.size() >= 2 && t[t.size() - 2] == '.')) return std::string(t.substr(0, t.size() - 1));
  return std::string(input);
}

FinishedAnswer finish_polish_answer(std::string_view raw, std::string_view answer, const AnswerFinishOptions& o) {
  FinishedAnswer out;
  std::string t;
  if (o.clean) {
    t = clean_llm_answer(answer, raw);
    std::optional<BadAnswerReason> reason;
    if (o.skill_active) {
      reason = detect_answer_artifact(t);
    } else {
      std::vector<std::string> words;
      for (const auto& e : o.terms)
        if (auto w = text::trim(e.word); !w.empty()) words.emplace_back(w);
      reason = classify_bad_answer(raw, t, words);
    }
    if (reason) {
      out.fallback_reason = std::string(*reason);
      t = std::string(text::trim(raw));
    }
  } else {
    t = std::string(answer);
  }
  t = restore_term_spellings(t, o.terms);
  if (o.clean && !out.fallback_reason) {
    t = apply_cjk_ascii_spacing(t, o.cjk_ascii_spacing);
    t = punctuation_finish(t, o.scene, o.punctuation_style);
  }
  out.text = std::move(t);
  return out;
}

std::vector<blanks::Segment> finish_answer_segments(std::vector<blanks::Segment> segments, const AnswerFinishOptions& o) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto* seg = std::get_if<blanks::TextSegment>(&segments[i].value);
    if (!seg) continue;
    std::string t = restore_term_spellings(seg->text, o.terms);
    if (o.clean) {
      t = apply_cjk_ascii_spacing(t, o.cjk_ascii_spacing);
      if (i + 1 == segments.size() && !seg->show_if) t = punctuation_finish(t, o.scene, o.punctuation_style);
    }
    seg->text = std::move(t);
  }
  return segments;
}

namespace {
nlohmann::json fallback_record(std::string_view provider_id, std::string_view reason, SceneCode scene) {
  static const auto l = config::log_target("pelzan::commands::llm");
  if (l->should_log(spdlog::level::warn)) l->warn("[polish] output rejected ({}), using the raw transcript", reason);
  return nlohmann::json{{"ev", "polish_fallback"}, {"reason", reason}, {"provider", provider_id}, {"scene", scene_code_word(scene)}};
}
}  // namespace

void log_polish_fallback(const framework::App& app, std::string_view provider_id, std::string_view reason, SceneCode scene) {
  (void)dictation::append_event_log(app, fallback_record(provider_id, reason, scene));
}

void log_polish_fallback_in(const std::filesystem::path& dir, std::string_view provider_id, std::string_view reason,
                            SceneCode scene) {
  (void)dictation::append_event_log_in(dir, fallback_record(provider_id, reason, scene));
}

}  // namespace pelzan::llm

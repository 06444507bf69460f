// pelzan_digital_twin_chat: one turn of a conversation with the twin, in the user's voice.
#include <algorithm>

#include "history/history.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"
#include "twin/model.hpp"
#include "twin/prompt_text.hpp"
#include "twin/texts.hpp"

namespace pelzan::twin {
namespace {

constexpr std::size_t kConversationLimit = 12;
constexpr std::uint32_t kChatRecords = 100;
constexpr std::size_t kChatUtterances = 40;
constexpr std::size_t kChatBudget = 4500;
constexpr std::size_t kChatUtteranceChars = 220;
constexpr std::size_t kCatchphrasesShown = 8;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::uint64_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

std::string item_text(const TwinEvidenceItem& item) { return item.label + " (" + item.detail + ")"; }

std::string chat_persona(const std::optional<DigitalTwinProfile>& profile) {
  if (!profile) return {};
  const auto& p = *profile;
  std::string out = "Archetype: " + p.archetype + " — " + p.headline;
  out += "\nBrief style: " + p.brief_style_summary;
  if (!p.ai_prompt.empty()) out += "\nCore instruction: " + p.ai_prompt;
  std::vector<std::string> traits;
  for (const auto& i : p.speech_traits) traits.push_back(item_text(i));
  for (const auto& i : p.brief_traits) traits.push_back(item_text(i));
  auto join = [](const std::vector<std::string>& items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) s += (i > 0 ? "; " : "") + items[i];
    return s;
  };
  if (!traits.empty()) out += "\nTraits: " + join(traits);
  if (!p.blind_spots.empty()) {
    std::vector<std::string> spots;
    for (const auto& i : p.blind_spots) spots.push_back(item_text(i));
    out += "\nBlind spots: " + join(spots);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& twin_catchphrase_list() {
  static const std::vector<std::string> phrases = [] {
    std::vector<std::string> out;
    std::string_view all = twin_text("catchphrases");
    while (!all.empty()) {
      const auto nl = all.find('\n');
      const std::string_view line = all.substr(0, nl);
      if (!line.empty()) out.emplace_back(line);
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    return out;
  }();
  return phrases;
}

std::expected<std::string, std::string> build_twin_conversation(const std::vector<TwinChatMessage>& messages,
                                                                std::size_t limit, bool english) {
  std::vector<std::pair<bool, std::string_view>> kept;  // (twin, content)
  for (const auto& m : messages) {
    const std::string_view content = text::trim(m.content);
    if (content.empty()) continue;
    const std::string role = text::trim_lower(m.role);
    kept.emplace_back(role == "twin" || role == "assistant", content);
  }
  if (kept.empty()) return std::unexpected(std::string("TWIN_EMPTY_MESSAGES"));
  const std::size_t first = kept.size() > limit ? kept.size() - limit : 0;
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) out += "\n\n";
    out += kept[i].first ? (english ? "Digital Twin" : "分身") : (english ? "User" : "用户");
    out += ": ";
    out += kept[i].second;
  }
  return out;
}

std::vector<Catchphrase> scan_catchphrases(const std::vector<std::string>& utterances) {
  std::vector<std::string> lowered;
  lowered.reserve(utterances.size());
  for (const auto& u : utterances) lowered.push_back(text::ascii_lower(u));
  std::vector<Catchphrase> found;
  for (const auto& phrase : twin_catchphrase_list()) {
    const bool ascii = is_ascii(phrase);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < utterances.size(); ++i) total += count_occurrences(ascii ? lowered[i] : utterances[i], phrase);
    if (total >= 2) found.push_back({phrase, total});
  }
  std::sort(found.begin(), found.end(), [](const Catchphrase& a, const Catchphrase& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.phrase < b.phrase;  // byte order
  });
  if (found.size() > kCatchphrasesShown) found.resize(kCatchphrasesShown);
  return found;
}

std::string build_twin_chat_prompt(const std::optional<DigitalTwinProfile>& profile, std::string_view context_summary,
                                   const std::vector<Catchphrase>& phrases, std::string_view sample_text, bool english) {
  std::string phrase_text;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) phrase_text += ", ";
    phrase_text += phrases[i].phrase + " (" + std::to_string(phrases[i].count) + "x)";
  }
  std::string out(twin_text("chat_lead", english));
  out += block("persona", chat_persona(profile),
               english ? "Grounded in recent utterances below." : "请直接根据下方真实听写记录还原口吻与思维方式。");
  out += block("catchphrases", phrase_text, english ? "None detected" : "暂无显著口头禅");
  out += block("context", context_summary, english ? "None" : "无");
  out += block("recent_utterances", sample_text, english ? "None" : "无");
  return out;
}

std::string build_twin_chat_user_message(std::string_view conversation, bool english) {
  std::string out = "<conversation>\n";
  out.append(conversation).append("\n</conversation>\n").append(twin_text("chat_instruction", english));
  return out;
}

std::string clean_twin_reply(std::string_view answer) {
  std::string_view t = text::trim(answer);
  for (std::string_view label : {"分身：", "分身:", "Digital Twin:", "Digital Twin：", "Twin:", "Twin："}) {
    if (t.starts_with(label)) {
      t.remove_prefix(label.size());
      break;
    }
  }
  return std::string(text::trim(t));
}

std::expected<TwinChatReply, std::string> twin_chat(config::AppServices& services,
                                                    const std::vector<TwinChatMessage>& messages,
                                                    const std::optional<std::string>& lang, const TwinModelEnv& env) {
  const bool english = is_english_lang(lang);
  auto conversation = build_twin_conversation(messages, kConversationLimit, english);
  if (!conversation) return std::unexpected(conversation.error());
  std::optional<DigitalTwinProfile> profile;
  {
    auto guard = twin_lock().lock();
    if (!guard) return std::unexpected(std::string(kTwinLockPoisoned));
    if (auto loaded = load_cached_twin_profile(); loaded && *loaded) profile = std::move(**loaded);
  }
  const auto settings = settings::load_settings();
  const ContextGraph graph = load_context_graph().value_or(ContextGraph{});
  const std::string context = build_twin_context(settings, graph, english);
  auto records = history::load_history_paged(1, kChatRecords);
  const TwinSampleSet sample = build_twin_samples(records ? *records : std::vector<history::HistoryRecord>{},
                                                  kChatUtterances, kChatBudget, kChatUtteranceChars);
  const auto phrases = scan_catchphrases(sample.utterances);
  const std::string system = build_twin_chat_prompt(profile, context, phrases, sample.text, english);
  auto answer = twin_llm_call(system, build_twin_chat_user_message(*conversation, english), services, env);
  if (!answer) return std::unexpected(answer.error());
  std::string reply = clean_twin_reply(*answer);
  if (reply.empty()) return std::unexpected(std::string("TWIN_EMPTY_REPLY"));
  return TwinChatReply{std::move(reply)};
}

}  // namespace pelzan::twin

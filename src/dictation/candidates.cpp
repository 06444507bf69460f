#include "dictation/candidates.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>

#include "config/log_settings.hpp"
#include "config/services.hpp"
#include "core/cancel.hpp"
#include "core/json/nesting.hpp"
#include "core/runtime.hpp"
#include "dictionary/hotwords.hpp"
#include "llm/catalog.hpp"
#include "llm/providers/openai_compatible.hpp"
#include "text/text.hpp"

namespace pelzan::dictation {

namespace {

spdlog::logger& log() {
  static const auto l = config::log_target("pelzan::commands::pelzan_candidates");
  return *l;
}

std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CandidateMemory>& memory_cell() {
  static std::shared_ptr<CandidateMemory> m;
  return m;
}
std::shared_ptr<CandidateMemory> memory() {
  std::lock_guard g(memory_mutex());
  return memory_cell();
}

constexpr std::string_view kPrompt =
    "你是语音输入法的改错助手。用户口述了一段中文，识别后由 AI 润色过。用户在其中选中了一段（用 <sel></sel> 标出），认为这段写错了。\n"
    "\n"
    "你的任务：给出这段选中文字最可能的正确写法，作为替换候选。\n"
    "\n"
    "判断依据：\n"
    "1. 同音字、近音字、声调相近的词，这是语音识别最常见的错误。\n"
    "2. 人名、公司名、产品名、专业术语。用户词库里的词优先。\n"
    "3. 上下文语义。\n"
    "4. \"原始识别\"是润色前的文字。如果润色改错了，原始识别里对应的说法可能才是对的。\n"
    "5. 如果给了\"重说\"，那是用户对着选中部分重新说的话，识别结果可能有三种情况：\n"
    "   a. 直接就是正确的词，可能仍有同音错字，需要结合上下文校正；\n"
    "   b. 在描述字形或组词，比如\"弓长张\"\"耳东陈\"\"草字头的芊\"\"立早章\"\"成功的成\"，要据此推出正确的字，再替换回原词里对应的位置；\n"
    "   c. 是修改指令，比如\"删掉\"\"去掉这个\"（返回空字符串 \"\"）、\"改成英文\"、\"加个逗号\"等，按指令给出改后的文字。\n"
    "   有重说时，第一个候选必须是对重说的最佳解读。\n"
    "\n"
    "要求：\n"
    "- 候选是用来直接替换 <sel></sel> 里那段文字的，长度和范围跟选中部分对应，不要带上下文。\n"
    "- 不要输出和选中文字一模一样的候选。\n"
    "- 用户选中它就说明用户认为它错了。即使你觉得原文没问题，也必须给出至少 3 个最接近的其他写法（同音词、近音词、近义词、英文或中文写法互换等）。重说是修改指令时例外。\n"
    "- 最多 6 个，按可能性从高到低排。\n"
    "- 只输出一个 JSON 字符串数组，不要任何解释。例如：[\"某甲\",\"某乙\",\"某丙\"]";

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_char(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else text::append_char(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view strip_item_start(std::string_view line) {
  while (!line.empty()) {
    const char c = line.front();
    if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*' || c == ' ') {
      line.remove_prefix(1);
    } else if (line.starts_with("、")) {
      line.remove_prefix(std::string_view("、").size());
    } else {
      break;
    }
  }
  return line;
}

std::string_view strip_quotes(std::string_view s) {
  static constexpr std::string_view kQuotes[] = {"\"", "“", "”"};
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto q : kQuotes) {
      if (s.starts_with(q)) {
        s.remove_prefix(q.size());
        changed = true;
      }
      if (s.ends_with(q) && !s.empty()) {
        s.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  return s;
}

}  // namespace

void set_candidate_memory(std::shared_ptr<CandidateMemory> m) {
  std::lock_guard g(memory_mutex());
  memory_cell() = std::move(m);
}

std::string_view candidates_system_prompt() { return kPrompt; }

TermHints collect_term_hints(config::AppServices& services) {
  TermHints out;
  if (auto m = memory()) out.entries = m->approved_term_entries();
  std::vector<config::DictionaryEntry> dictionary;
  if (services.config) {
    if (auto cfg = services.config->lock()) dictionary = (*cfg)->user_dictionary.entries;
  }
  const auto hot = dictionary::build_hotword_list(dictionary);
  std::set<std::string> seen;
  const auto take = [&](const std::string& t) {
    if (out.terms.size() >= kMaxHintTerms || seen.contains(t)) return;
    seen.insert(t);
    out.terms.push_back(t);
  };
  for (const auto& w : hot) take(w.word);
  for (const auto& e : out.entries) take(e.term);
  return out;
}

std::string candidates_user_message(const CandidateRequest& r, const TermHints& hints) {
  std::string msg = fmt::format("全文：{}<sel>{}</sel>{}\n\n原始识别：{}\n", r.before, r.selected, r.after, r.raw);
  if (!hints.terms.empty()) msg += fmt::format("\n用户词库：{}\n", fmt::join(hints.terms, "、"));
  std::vector<std::string> pairs;
  for (const auto& e : hints.entries)
    for (const auto& a : e.aliases)
      if (pairs.size() < kMaxCorrectionPairs) pairs.push_back(fmt::format("{}→{}", a, e.term));
  if (!pairs.empty()) msg += fmt::format("\n用户以前改过的错（错→对）：{}\n", fmt::join(pairs, "；"));
  if (r.respoken && !text::is_blank(*r.respoken)) msg += fmt::format("\n\n重说：{}\n", text::trim(*r.respoken));
  return msg;
}

std::vector<std::string> parse_candidate_list(std::string_view answer, std::string_view selected) {
  const std::string_view a = text::trim(answer);
  std::vector<std::string> items;
  bool from_json = false;
  const auto open = a.find('[');
  const auto close = a.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    try {
      auto j = json::parse_outside(a.substr(open, close - open + 1));
      if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& v : j) items.push_back(v.template get<std::string>());
        from_json = true;
      }
    } catch (const std::exception&) {
    }
  }
  if (!from_json) {
    std::size_t start = 0;
    while (start <= a.size()) {
      const auto lf = a.find('\n', start);
      std::string_view line = a.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
      line = strip_quotes(strip_item_start(text::trim(line)));
      if (!line.empty()) items.emplace_back(line);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  std::vector<std::string> out;
  for (auto& item : items) {
    if (out.size() >= kMaxCandidates) break;
    if (item == selected || std::find(out.begin(), out.end(), item) != out.end()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> pelzan_candidates(config::AppServices& services,
                                                                       const CandidateRequest& request,
                                                                       core::Runtime* runtime_in) {
  core::Runtime& runtime = runtime_in ? *runtime_in : core::Runtime::global();
  auto resolved = llm::resolve_global_llm(services);
  if (!resolved) return std::unexpected(resolved.error());
  llm::LlmClient client = std::move(resolved->client);
  client.system_prompt = std::string(kPrompt);
  client.temperature = 0.2f;
  client.config.timeout_secs = 20;
  client.structured_output.reset();
  const TermHints hints = collect_term_hints(services);
  const std::string message = candidates_user_message(request, hints);
  llm::ProviderEnv env;
  env.runtime = &runtime;
  client.provider = llm::openai_compatible_provider_new(resolved->entry, resolved->instance, env);
  auto result = llm::llm_complete_within(runtime, runtime.clock(), std::move(client), message, std::chrono::seconds{20});
  if (!result) return std::unexpected(std::string("候选生成超时"));
  if (!*result) return std::unexpected(result->error().empty() ? std::string("候选生成失败") : result->error());
  if (!(*result)->success)
    return std::unexpected((*result)->error && !(*result)->error->empty() ? *(*result)->error : std::string("候选生成失败"));
  std::vector<std::string> list = parse_candidate_list((*result)->text, request.selected);
  if (auto m = memory()) {
    const bool respoken = request.respoken && !text::is_blank(*request.respoken);
    list = m->rank_candidates_by_name_memory(std::move(list), request.selected, respoken, hints.terms);
  }
  std::erase(list, request.selected);
  log().info("[pelzan] {} candidates for {}", list.size(), debug_quoted(request.selected));
  return list;
}

}  // namespace pelzan::dictation

// The review card's draft: a spoken continuation merged into it, and a re-toned version.
#include <spdlog/spdlog.h>

#include <array>

#include "editing/edit.hpp"
#include "editing/log.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace pelzan::editing {
namespace {

bool unusable_draft(std::string_view draft) {
  return text::is_blank(draft) || text::count_chars(draft) > kDraftMaxChars;
}

CardReviseResult failure(const std::string& reference, std::string error) {
  return CardReviseResult{false, reference, reference, std::move(error)};
}

struct TonePreset {
  std::string_view key;
  std::string_view instruction;
};
constexpr std::array<TonePreset, 3> kTones = {{
    {"direct", "直接、犀利：开门见山、简洁有力，去掉客套和含糊，但不人身攻击、不加狠话"},
    {"gentle", "委婉、高情商：体贴、给对方留面子，但该说的意思一点不少"},
    {"encouraging", "鼓励：积极、温暖、肯定对方，但不夸大、不加原文没有的夸奖内容"},
}};

}  // namespace

std::optional<std::string_view> tone_instruction(std::string_view key) {
  for (const auto& t : kTones)
    if (t.key == key) return t.instruction;
  return std::nullopt;
}

std::string build_card_revise_message(std::string_view draft, std::string_view speech,
                                      const std::optional<std::string>& target, std::optional<std::uint64_t> caret) {
  std::string part;
  if (!target && caret && *caret < text::count_chars(draft)) {
    const std::string_view head = text::take_chars(draft, static_cast<std::size_t>(*caret));
    part.append(head).append(kInsertionMarker).append(draft.substr(head.size()));
  } else {
    part = std::string(draft);
  }
  std::string message = "<draft>";
  message.append(part).append("</draft>\n<speech>").append(text::trim(speech)).append("</speech>");
  if (target) message.append("\n<target>").append(*target).append("</target>");
  return message;
}

std::expected<CardReviseResult, std::string> pelzan_card_revise(config::AppServices& services, const std::string& speech,
                                                                const std::string& draft, std::optional<std::string> target,
                                                                std::optional<std::uint64_t> caret,
                                                                const CompletionEnv& env) {
  if (target && text::is_blank(*target)) target.reset();
  if (unusable_draft(draft)) return std::unexpected(std::string("no draft to revise"));
  const std::string& reference = target ? *target : draft;
  if (text::is_blank(speech)) return failure(reference, "empty speech");

  const std::string message = build_card_revise_message(draft, speech, target, caret);
  auto answer = run_edit_completion(services, revise_prompt(), message, 0.3f, env);
  if (!answer) return failure(reference, answer.error());
  auto cleaned = clean_card_answer(*answer, reference);
  if (!cleaned) {
    edit_log()->warn("[pelzan] card revise: empty answer");
    return failure(reference, "empty answer");
  }
  edit_log()->info("[pelzan] card revise ({}): {} \u2192 {} chars", target ? "selection" : "draft",
                   text::count_chars(reference), text::count_chars(*cleaned));
  return CardReviseResult{true, std::move(*cleaned), reference, std::nullopt};
}

std::expected<CardReviseResult, std::string> pelzan_card_tone(config::AppServices& services, const std::string& draft,
                                                              const std::string& tone, const CompletionEnv& env) {
  if (!settings::load_settings().card_tone_options) return std::unexpected(std::string("tone options are off"));
  const auto instruction = tone_instruction(tone);
  if (!instruction) return std::unexpected("unknown tone: " + tone);
  if (unusable_draft(draft)) return std::unexpected(std::string("no draft to rewrite"));

  std::string message = "<tone>";
  message.append(*instruction).append("</tone>\n<draft>").append(draft).append("</draft>");
  auto answer = run_edit_completion(services, tone_prompt(), message, 0.3f, env);
  if (!answer) return failure(draft, answer.error());
  auto cleaned = clean_card_answer(*answer, draft);
  if (!cleaned) {
    edit_log()->warn("[pelzan] card tone ({}): empty answer", tone);
    return failure(draft, "empty answer");
  }
  edit_log()->info("[pelzan] card tone ({}): {} \u2192 {} chars", tone, text::count_chars(draft),
                   text::count_chars(*cleaned));
  return CardReviseResult{true, std::move(*cleaned), draft, std::nullopt};
}

}  // namespace pelzan::editing

// The polishing pipeline's commands (polish with blanks, blank rewrite) and the corrections
// after a dictation (the candidate list, the re-speak clips).
#include "dictation/candidates.hpp"
#include "dictation/respeak_clips.hpp"
#include "dispatch/registry.hpp"
#include "polish/blanks_commands.hpp"

namespace pelzan::dispatch {

void wire_polish(Registry& r) {
  r.bind<"pelzan_polish_with_blanks">(
      [](const framework::App& app, AppServices& services, LlmPerformanceState& performance, std::string scene_id,
         std::string text, std::optional<std::string> prompt, std::optional<std::string> mode,
         std::optional<llm::Feedforward> feedforward,
         std::optional<std::uint64_t> stream) -> std::expected<RawJson, std::string> {
        polish::PolishWithBlanksArgs args{std::move(scene_id), std::move(text), std::move(prompt),
                                          std::move(mode),     std::move(feedforward), stream};
        auto answer = polish::polish_with_blanks_command(app, services, performance, std::move(args));
        if (!answer) return std::unexpected(answer.error());
        return RawJson{std::move(*answer)};
      });
  r.bind<"pelzan_blank_rewrite">(
      [](const framework::App& app, AppServices& services, LlmPerformanceState& performance, const std::string& scene_id,
         const nlohmann::json& segments, const nlohmann::json& values, const std::string& blank_id,
         const std::optional<std::string>& prompt) -> std::expected<RawJson, std::string> {
        auto answer = polish::blank_rewrite(app, services, performance, scene_id, segments, values, blank_id, prompt);
        if (!answer) return std::unexpected(answer.error());
        return RawJson{std::move(*answer)};
      });
  r.bind<"pelzan_candidates">([](AppServices& services, const dictation::CandidateRequest& request) {
    return dictation::pelzan_candidates(services, request);
  });
  r.bind<"pelzan_save_wav">([](const std::vector<std::uint8_t>& data) { return dictation::save_respeak_clip(data); });
  r.bind<"pelzan_discard_wav">([](const std::string& path) { return dictation::discard_respeak_clip(path); });
}

}  // namespace pelzan::dispatch

// Voice editing's commands: the floating panel's surface size, the voice-edit session over a
// captured selection, the review card's revision and tone, the selection-edit sessions and the
// panel's feed-forward mode.
#include "dispatch/registry.hpp"
#include "editing/anchor.hpp"
#include "editing/edit.hpp"
#include "editing/feedforward.hpp"

namespace pelzan::dispatch {

void wire_editing(Registry& r) {
  r.bind<"pelzan_surface_resize">([](const framework::App& app, double height, std::optional<double> width) {
    editing::pelzan_surface_resize(app, height, width);
  });

  r.bind<"pelzan_edit_begin">([](const framework::App& app, bool for_ask) { return editing::pelzan_edit_begin(app, for_ask); });
  r.bind<"pelzan_edit_cancel">([] { editing::pelzan_edit_cancel(); });
  r.bind<"pelzan_edit_rewrite">([](AppServices& services, const std::string& instruction) {
    return editing::pelzan_edit_rewrite(services, instruction);
  });
  r.bind<"pelzan_ask">(
      [](AppServices& services, const std::string& question) { return editing::pelzan_ask(services, question); });
  r.bind<"pelzan_card_revise">([](AppServices& services, const std::string& speech, const std::string& draft,
                                  std::optional<std::string> target, std::optional<std::uint64_t> caret) {
    return editing::pelzan_card_revise(services, speech, draft, std::move(target), caret);
  });
  r.bind<"pelzan_card_tone">([](AppServices& services, const std::string& draft, const std::string& tone) {
    return editing::pelzan_card_tone(services, draft, tone);
  });

  r.bind<"pelzan_edit_selection_begin">(
      [](std::uint64_t session) { return editing::pelzan_edit_selection_begin(session); });
  r.bind<"pelzan_edit_selection_apply">(
      [](const framework::App&, AppServices&, std::uint64_t session, const std::string& instruction) {
        return editing::pelzan_edit_selection_apply(session, instruction);
      });

  r.bind<"pelzan_ff_show">(
      [](const framework::App& app, const editing::FfShowArgs& args) { return editing::pelzan_ff_show(app, args); });
  r.bind<"pelzan_ff_update">(
      [](std::uint64_t session, std::optional<std::uint64_t> revision, const nlohmann::ordered_json& choice)
          -> std::expected<void, std::string> {
        auto text = detail::dump_json(choice);
        if (!text) return std::unexpected(text.error());
        editing::pelzan_ff_update(session, revision, std::move(*text));
        return {};
      });
  r.bind<"pelzan_ff_take">([](const framework::App& app, std::optional<bool> include_terms) {
    return RawJson{editing::pelzan_ff_take(app, include_terms.value_or(false))};
  });
  r.bind<"pelzan_ff_close">([](const framework::App& app) { editing::pelzan_ff_close(app); });
  r.bind<"pelzan_ff_context">([] { return editing::pelzan_ff_context(); });
}

}  // namespace pelzan::dispatch

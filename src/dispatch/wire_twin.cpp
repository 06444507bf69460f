// The digital twin's commands: the stored profile, the context graph and the share card.
#include "dispatch/registry.hpp"
#include "twin/model.hpp"
#include "twin/records.hpp"
#include "twin/twin.hpp"

namespace pelzan::dispatch {

void wire_twin(Registry& r) {
  using namespace pelzan::twin;

  r.bind<"pelzan_digital_twin_get">([]() -> std::expected<RawJson, std::string> {
    auto profile = get_twin_profile();
    if (!profile) return std::unexpected(profile.error());
    if (!*profile) return RawJson{"null"};
    return RawJson{twin_profile_json(**profile)};
  });
  r.bind<"pelzan_context_get">([]() { return load_context_graph(); });
  r.bind<"pelzan_context_save">([](const ContextGraph& graph) { return save_context_graph(graph); });
  r.bind<"pelzan_digital_twin_save_card_png">(
      [](const std::string& path, const std::string& png_base64) { return save_twin_card_png(path, png_base64); });

  r.bind<"pelzan_digital_twin_generate">(
      [](AppServices& services, const std::optional<std::string>& lang) { return generate_twin_profile(services, lang); });
  r.bind<"pelzan_digital_twin_chat">([](AppServices& services, const std::vector<TwinChatMessage>& messages,
                                        const std::optional<std::string>& lang) { return twin_chat(services, messages, lang); });
  r.bind<"pelzan_digital_twin_draft">([](AppServices& services, const std::string& input, const std::string& scenario,
                                         const std::optional<std::string>& lang) {
    return twin_draft(services, input, scenario, lang);
  });
}

}  // namespace pelzan::dispatch

#include "app/memory_ports.hpp"

#include "app/small_commands.hpp"
#include "dictation/candidates.hpp"
#include "dictation/review.hpp"
#include "framework/app.hpp"
#include "memory/classify.hpp"
#include "memory/gates.hpp"
#include "memory/learning.hpp"
#include "memory/lookups.hpp"

namespace pelzan::app {

using namespace memory;

namespace {

const std::string kAppGone = "application is shutting down";

// The candidate list's view of the term memory.
class CandidateMemoryPort final : public dictation::CandidateMemory {
 public:
  std::vector<dictation::TermHint> approved_term_entries() override {
    std::vector<dictation::TermHint> out;
    for (auto& entry : memory::approved_term_entries()) out.push_back({std::move(entry.text), std::move(entry.aliases)});
    return out;
  }
  std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> candidates, std::string_view selected,
                                                          bool respoken, const std::vector<std::string>& terms) override {
    return memory::rank_candidates_by_name_memory(std::move(candidates), std::string(selected), respoken, terms);
  }
};

}  // namespace

void install_memory_ports(const framework::App& app) {
  app::update_shell_command_hooks([weak = app.downgrade()](app::ShellCommandHooks& h) {
    h.add_memory_correction = [weak](const std::string& wrong, const std::string& right,
                                     bool confirmed) -> std::expected<std::optional<std::string>, std::string> {
      auto a = weak.upgrade();
      if (!a) return std::unexpected(kAppGone);
      return add_memory_correction(*a, wrong, right, std::nullopt, confirmed);
    };
  });
  dictation::ReviewPorts ports = dictation::review_ports();
  ports.is_term_candidate = [](std::string_view text) { return is_term_candidate(text); };
  ports.classify_dictation_memory = [](const framework::App& a, const std::string& text) {
    classify_dictation_memory(a, text, std::nullopt);
  };
  ports.remember_confirmed_name = [](const framework::App& a, const dictation::NameContextHint& hint) {
    return learn_confirmed_name(a, hint);
  };
  dictation::install_review_ports(std::move(ports));
  dictation::set_candidate_memory(std::make_shared<CandidateMemoryPort>());
}

std::function<std::expected<void, std::string>(std::string_view, std::string_view)> pick_learning_port(
    const framework::App& app) {
  return [weak = app.downgrade()](std::string_view wrong, std::string_view right) -> std::expected<void, std::string> {
    auto a = weak.upgrade();
    if (!a) return std::unexpected(kAppGone);
    auto learned = add_memory_correction(*a, std::string(wrong), std::string(right), std::nullopt, true);
    if (!learned) return std::unexpected(learned.error());
    return {};
  };
}

}  // namespace pelzan::app

// The candidate list of the pick window: other spellings of a selected stretch of delivered
// text, asked of the language model with the whole text, the recognised text, the user's
// dictionary and memory terms and the corrections remembered from earlier. The memory module
// is reached through `CandidateMemory`, which the composition root sets.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace pelzan::config {
struct AppServices;
}
namespace pelzan::core {
class Runtime;
}

namespace pelzan::dictation {

struct CandidateRequest {
  std::string before;
  std::string selected;
  std::string after;
  std::string raw;
  std::optional<std::string> respoken;
};

// An approved memory term with its other spellings.
struct TermHint {
  std::string term;
  std::vector<std::string> aliases;
  bool operator==(const TermHint&) const = default;
};

struct TermHints {
  std::vector<std::string> terms;  // dictionary then memory terms, each once, at most 200
  std::vector<TermHint> entries;   // the memory's approved term entries
};

// What the candidate list needs of the memory module. Until one is set: no memory terms, and
// the candidates keep the model's order.
class CandidateMemory {
 public:
  virtual ~CandidateMemory() = default;
  virtual std::vector<TermHint> approved_term_entries() = 0;
  virtual std::vector<std::string> rank_candidates_by_name_memory(std::vector<std::string> candidates,
                                                                  std::string_view selected, bool respoken,
                                                                  const std::vector<std::string>& terms) = 0;
};
void set_candidate_memory(std::shared_ptr<CandidateMemory> memory);

inline constexpr std::size_t kMaxHintTerms = 200;
inline constexpr std::size_t kMaxCorrectionPairs = 60;
inline constexpr std::size_t kMaxCandidates = 6;

// The fixed system prompt (21 lines).
std::string_view candidates_system_prompt();
TermHints collect_term_hints(config::AppServices& services);
std::string candidates_user_message(const CandidateRequest& request, const TermHints& hints);
std::vector<std::string> parse_candidate_list(std::string_view answer, std::string_view selected);

// pelzan_candidates. `runtime`: the global one when null (tests hand in one in virtual time).
std::expected<std::vector<std::string>, std::string> pelzan_candidates(config::AppServices& services,
                                                                       const CandidateRequest& request,
                                                                       core::Runtime* runtime = nullptr);

}  // namespace pelzan::dictation

template <>
struct pelzan::json::Record<pelzan::dictation::CandidateRequest> {
  using T = pelzan::dictation::CandidateRequest;
  static constexpr std::string_view name = "CandidateRequest";
  static constexpr auto fields = std::make_tuple(field("before", &T::before), field("selected", &T::selected),
                                                 field("after", &T::after), field("raw", &T::raw),
                                                 field("respoken", &T::respoken).optional());
};

#include "config/signature.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/log_settings.hpp"

namespace pelzan::config {

std::string_view signature_decision_word(SignatureDecision decision) {
  switch (decision) {
    case SignatureDecision::FirstLaunch: return "first_launch";
    case SignatureDecision::Unchanged: return "unchanged";
    case SignatureDecision::SameTeamUpdate: return "same_team_update";
    case SignatureDecision::AdHocToTeam: return "ad_hoc_to_team";
    case SignatureDecision::TeamChanged: return "team_changed";
    case SignatureDecision::TeamToAdHoc: return "team_to_ad_hoc";
    case SignatureDecision::AdHocChanged: return "ad_hoc_changed";
  }
  return "unchanged";
}

void to_json(nlohmann::ordered_json& out, const SignatureCheck& check) {
  out = nlohmann::ordered_json::object();
  if (check.decision) {
    out["decision"] = std::string(signature_decision_word(*check.decision));
  } else {
    out["decision"] = nullptr;
  }
  out["cleared"] = check.cleared;
  out["regrant"] = check.regrant;
}

std::string signature_check_json(const SignatureCheck& check) {
  nlohmann::ordered_json j;
  to_json(j, check);
  return j.dump();
}

SignatureCheck check_signature_changed() {
  static const auto log = log_target("pelzan::permissions");
  log->warn("[Signature] Could not read the current signature, skip");
  return SignatureCheck{};
}

}  // namespace pelzan::config

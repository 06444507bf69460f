// The install-signature check: whether the program's code signature changed since the last
// launch, so that system permissions must be granted again. This platform reads no code
// signature, so the answer is always "nothing known, nothing to grant again".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelzan::config {

enum class SignatureDecision {
  FirstLaunch,
  Unchanged,
  SameTeamUpdate,
  AdHocToTeam,
  TeamChanged,
  TeamToAdHoc,
  AdHocChanged,
};

// "first_launch", "unchanged", "same_team_update", "ad_hoc_to_team", "team_changed",
// "team_to_ad_hoc", "ad_hoc_changed".
std::string_view signature_decision_word(SignatureDecision decision);

struct SignatureCheck {
  std::optional<SignatureDecision> decision;
  bool cleared = false;
  bool regrant = false;
};

// {"decision": word or null, "cleared": bool, "regrant": bool}, keys in this order.
void to_json(nlohmann::ordered_json& out, const SignatureCheck& check);
std::string signature_check_json(const SignatureCheck& check);

// Body of the command check_signature_changed: logs one warning and answers the record
// with no decision, cleared false and regrant false.
SignatureCheck check_signature_changed();

}  // namespace pelzan::config

// Learning from the user's corrections: a corrected word becomes (or strengthens) a term item
// whose text is the right form and whose aliases collect the heard forms; a name confirmed in
// a review card becomes a name term with the context it was heard in.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace pelzan::framework {
class App;
}
namespace pelzan::dictation {
struct NameContextHint;
}

namespace pelzan::memory {

using dictation::NameContextHint;

// Learns the pair (trimmed `wrong` → trimmed `right`) when the term gates let it through:
// answers the learned item's status ("approved", "pending" or an earlier status it kept), nothing
// when the pair was refused, or an error text (the save's, or the dictionary mirroring's after
// the item was saved). `confirmed`: the user confirmed it (a pick, a confirmation); otherwise
// the preference autoApproveTerms decides.
std::expected<std::optional<std::string>, std::string> add_memory_correction(const framework::App& app,
                                                                            const std::string& wrong,
                                                                            const std::string& right,
                                                                            const std::optional<std::string>& source_app,
                                                                            bool confirmed);

// Records a name the user confirmed in a committed review card: one name context per (heard,
// anchor) on the approved name term of `right`. Works on a copy of the store that replaces the
// cache only once saved, so a failed save leaves the cache as it was. The dictionary is not
// touched.
std::expected<void, std::string> learn_confirmed_name(const framework::App& app, const NameContextHint& hint);

}  // namespace pelzan::memory

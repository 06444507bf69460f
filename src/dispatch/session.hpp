// The dispatch layer's session values live in state/session.hpp, below the feature modules
// that share them; this name stays for the dispatch layer and its tests.
#pragma once

#include "state/session.hpp"

namespace pelzan::dispatch {
namespace session = ::pelzan::state::session;
}  // namespace pelzan::dispatch

// The shell's managed states (state/app_state.hpp), under the shell's own names.
#pragma once

#include "state/app_state.hpp"

namespace pelzan::app {
using state::AppState;
using state::LlmPerformanceState;
using state::PerformanceState;
using state::StopSignal;
}  // namespace pelzan::app

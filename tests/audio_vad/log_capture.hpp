// Collects the records of one named logger while a test runs.
#pragma once

#include "support/log_capture.hpp"

namespace pelzan::audio::testing {
using testsupport::LogCapture;
}  // namespace pelzan::audio::testing

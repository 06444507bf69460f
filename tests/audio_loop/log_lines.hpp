// The log records of the capture loop's targets, collected by one capture attached before any
// test runs; LogLines shows what one target wrote since it was made and can wait for a line.
#pragma once

#include <string_view>

#include "support/log_capture.hpp"

namespace pelzan::audio::testing {

inline testsupport::LogCapture& log_hub() {
  static testsupport::LogCapture& hub =
      testsupport::process_log_capture({"pelzan::audio::capture", "pelzan::audio::streaming"}, spdlog::level::debug);
  return hub;
}
inline const bool kLogHubReady = (log_hub(), true);

class LogLines : public testsupport::LogLines {
 public:
  explicit LogLines(std::string_view target) : testsupport::LogLines(log_hub(), target) {}
};

}  // namespace pelzan::audio::testing

// The pieces of the X11 back end, made by open_x11_platform.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "x11/connection.hpp"

namespace pelzan::platform::x11 {

// A connection for short synchronous queries, shared under a lock.
struct SharedConnection {
  std::mutex mu;
  std::unique_ptr<Connection> conn;
};

std::expected<std::unique_ptr<Clipboard>, std::string> make_clipboard(const std::string& display);
std::unique_ptr<SynthesizerFactory> make_synthesizers(const std::string& display);
std::unique_ptr<Foreground> make_foreground(std::shared_ptr<SharedConnection> shared);
std::unique_ptr<Monitors> make_monitors(std::shared_ptr<SharedConnection> shared);
std::unique_ptr<InputSource> make_input_source(const std::string& display);
std::unique_ptr<KeyGrabber> make_key_grabber(const std::string& display);

}  // namespace pelzan::platform::x11

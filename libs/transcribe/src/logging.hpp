// The library's log: lines go to the receiver installed with transcribe_log_set; the
// recognition engine's own messages are routed there too (at debug level, its warnings and
// errors at their own level).
#pragma once

#include <cstdint>
#include <string_view>

namespace transcribe_impl {

// Installs the engine's message hook once; every entry point that starts the engine calls it.
void ensure_engine_log_hook();

// One line at a TRANSCRIBE_LOG_* level; a line feed is added.
void log_line(std::int32_t level, std::string_view text);

}  // namespace transcribe_impl

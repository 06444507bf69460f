#include "logging.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <sphinxbase/err.h>

#include "transcribe.h"

namespace transcribe_impl {

namespace {

std::mutex g_log_mutex;
transcribe_log_callback g_callback = nullptr;
void* g_user_data = nullptr;

void deliver(std::int32_t level, const std::string& line) {
  transcribe_log_callback cb;
  void* user;
  {
    std::lock_guard lock(g_log_mutex);
    cb = g_callback;
    user = g_user_data;
  }
  if (cb != nullptr) cb(level, line.c_str(), user);
}

std::int32_t level_of(err_lvl_t level) {
  switch (level) {
    case ERR_WARN: return TRANSCRIBE_LOG_WARN;
    case ERR_ERROR:
    case ERR_FATAL: return TRANSCRIBE_LOG_ERROR;
    default: return TRANSCRIBE_LOG_DEBUG;
  }
}

// The engine writes one line in several pieces (a prefix, then the message); pieces are
// gathered per thread until a line feed ends the line.
struct PendingLine {
  std::string text;
  std::int32_t level = TRANSCRIBE_LOG_DEBUG;
};
thread_local PendingLine t_pending;

void engine_message(void* /*user_data*/, err_lvl_t level, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  PendingLine& pending = t_pending;
  if (pending.text.empty()) pending.level = level_of(level);
  pending.text.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  if (pending.text.size() > 8192) pending.text.push_back('\n');
  std::size_t end;
  while ((end = pending.text.find('\n')) != std::string::npos) {
    std::string line = pending.text.substr(0, end + 1);
    pending.text.erase(0, end + 1);
    if (line.size() > 1) deliver(pending.level, line);
    pending.level = level_of(level);
  }
}

}  // namespace

void ensure_engine_log_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(engine_message, nullptr);
    // The engine prints its configuration straight to its log file; it goes nowhere.
    err_set_logfp(nullptr);
  });
}

void log_line(std::int32_t level, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  deliver(level, line);
}

}  // namespace transcribe_impl

extern "C" TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  transcribe_impl::ensure_engine_log_hook();
  std::lock_guard lock(transcribe_impl::g_log_mutex);
  transcribe_impl::g_callback = callback;
  transcribe_impl::g_user_data = user_data;
}

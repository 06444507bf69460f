// Crash and panic reports.
//
// A "panic" is an exception that escaped the code of a thread: it is caught at the thread's
// entry (run_thread_entry) or by the terminate handler. A crash is a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT, and SIGTRAP, with which GLib ends a process on a fatal error
// such as WebKit's when a page process dies while it starts), caught on an alternate stack. Both
// leave a text report in the crash report directory and print it to standard error. The signal
// path uses only async-signal-safe calls and fixed buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelzan::app {

// An exception raised on purpose by the program's own code; it remembers where it was raised.
class PanicError : public std::runtime_error {
public:
    PanicError(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

struct PanicInfo {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::optional<std::string> message;  // none: the payload was not a text
    std::string thread;                  // "unknown" for a thread without a name
};

// What the faulting signal tells, in the report's terms.
struct ExceptionInfo {
    std::uint32_t code = 0;
    std::uint64_t address = 0;
    std::uint32_t flags = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> context;  // instruction and stack pointer
};

// "%Y-%m-%d %H:%M:%S" in UTC for the given seconds since 1970.
std::string format_report_timestamp(std::int64_t unix_seconds);
std::string_view exception_code_label(std::uint32_t code);

std::string build_panic_report(std::string_view timestamp, const PanicInfo& info);
std::string build_crash_report(std::string_view timestamp, const std::optional<ExceptionInfo>& info);

// Prepares the report directory and installs the signal handlers and the terminate handler.
void install_crash_reporter();

// Builds, logs, writes and prints the panic report; returns to the caller.
void format_panic_report(const PanicInfo& info);

// Writes `text` to a new report file in the crash report directory; failures are logged.
// Answers the file written, when one was.
std::optional<std::filesystem::path> write_crash_report(std::string_view text);

// The name given to the current thread for its reports.
void set_report_thread_name(std::string_view name);

// Reports the exception being handled (inside a catch block) as a panic.
void report_current_exception_as_panic() noexcept;

// Runs a thread's body; an exception that escapes it is reported as a panic and the thread
// ends normally afterwards.
template <class F>
void run_thread_entry(std::string_view name, F&& body) {
    set_report_thread_name(name);
    try {
        std::forward<F>(body)();
    } catch (...) {
        report_current_exception_as_panic();
    }
}

}  // namespace pelzan::app

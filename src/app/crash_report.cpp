#include "app/crash_report.hpp"

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace pelzan::app {
namespace {


// A fixed-size text builder that never allocates, usable inside a signal handler.
template <std::size_t N>
class FixedText {
public:
    void add(std::string_view s) noexcept {
        for (char c : s) {
            if (len_ + 1 >= N) return;
            buf_[len_++] = c;
        }
    }
    void add_dec(std::uint64_t v, int min_width = 1) noexcept {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < min_width) tmp[n++] = '0';
        while (n > 0) add(std::string_view(&tmp[--n], 1));
    }
    void add_hex(std::uint64_t v, int digits) noexcept {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        for (int i = digits - 1; i >= 0; --i) {
            char c = kDigits[(v >> (i * 4)) & 0xF];
            add(std::string_view(&c, 1));
        }
    }
    std::string_view view() const noexcept { return {buf_, len_}; }
    const char* c_str() noexcept {
        buf_[len_] = '\0';
        return buf_;
    }

private:
    char buf_[N];
    std::size_t len_ = 0;
};

template <std::size_t N>
void add_timestamp(FixedText<N>& out, std::int64_t secs) noexcept {
    if (secs < 0) secs = 0;
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Civil date from a day count (proleptic Gregorian calendar).
    std::int64_t z = days + 719468;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    out.add_dec(static_cast<std::uint64_t>(y), 4);
    out.add("-");
    out.add_dec(static_cast<std::uint64_t>(m), 2);
    out.add("-");
    out.add_dec(static_cast<std::uint64_t>(d), 2);
    out.add(" ");
    out.add_dec(static_cast<std::uint64_t>(rem / 3600), 2);
    out.add(":");
    out.add_dec(static_cast<std::uint64_t>(rem % 3600 / 60), 2);
    out.add(":");
    out.add_dec(static_cast<std::uint64_t>(rem % 60), 2);
}

template <std::size_t N>
void add_crash_report(FixedText<N>& out, std::string_view timestamp, const ExceptionInfo* info) noexcept {
    out.add("=== PELZAN CRASH REPORT ===\nTimestamp: ");
    out.add(timestamp);
    out.add("\nPlatform: Linux\n\n");
    if (info == nullptr) {
        out.add("Exception Info: NULL\n");
    } else {
        out.add("Exception Code: 0x");
        out.add_hex(info->code, 8);
        out.add("\nException Address: 0x");
        out.add_hex(info->address, 16);
        out.add("\nException Flags: 0x");
        out.add_hex(info->flags, 8);
        out.add("\n\nException Type: ");
        out.add(exception_code_label(info->code));
        out.add("\n\n");
        if (info->context) {
            out.add("Instruction Pointer (RIP): 0x");
            out.add_hex(info->context->first, 16);
            out.add("\nStack Pointer (RSP): 0x");
            out.add_hex(info->context->second, 16);
            out.add("\n");
        }
    }
    out.add("\n=== END OF CRASH REPORT ===\n");
}

std::int64_t now_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : ts.tv_sec;
}

void write_all(int fd, std::string_view text, int* error) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::atomic<unsigned> g_report_counter{0};

// Opens a new report file in the folder `dir_fd` (named `dir` in `path`) exclusively, never
// through a link: "crash_<secs>.txt", or, when that name is taken, "crash_<secs>_<pid>_<n>.txt".
// Async-signal-safe. Answers the descriptor or -1 with errno set; `path` receives the path tried
// last.
template <std::size_t N>
int open_report_file(int dir_fd, std::string_view dir, FixedText<N>& path) noexcept {
    std::int64_t secs = now_seconds();
    for (int attempt = 0; attempt < 64; ++attempt) {
        FixedText<128> name;
        name.add("crash_");
        name.add_dec(static_cast<std::uint64_t>(secs));
        if (attempt > 0) {
            name.add("_");
            name.add_dec(static_cast<std::uint64_t>(::getpid()));
            name.add("_");
            name.add_dec(g_report_counter.fetch_add(1, std::memory_order_relaxed));
        }
        name.add(".txt");
        path = FixedText<N>{};
        path.add(dir);
        path.add("/");
        path.add(name.view());
        int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The crash report folder `dir` opened, once core::keep_private_folder has let it be used: a
// folder of the user's own (the user's own link to one followed). -1 otherwise.
int open_report_folder(const std::filesystem::path& dir) {
    if (auto kept = core::keep_private_folder(dir); !kept) {
        // What stands there was named, with what it costs, by the folder's own line.
        if (!kept.error().left_there)
            spdlog::error("[CrashReport] The crash report folder {} cannot be made: {}; no crash report is written",
                          dir.string(), kept.error().text());
        return -1;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        spdlog::error("[CrashReport] The crash report folder {} cannot be opened: {} (os error {}); no crash report is "
                      "written",
                      dir.string(), std::strerror(err), err);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        spdlog::error("[CrashReport] The crash report directory {} is not the user's own", dir.string());
        return -1;
    }
    return fd;
}

// Set at install time, read by the signal handler.
char g_crash_dir[4096];
std::atomic<bool> g_have_crash_dir{false};
std::atomic<int> g_crash_dir_fd{-1};  // the folder, opened and checked at install time
thread_local char t_thread_name[64];
thread_local bool t_thread_named = false;

std::string crash_dir_text() {
    if (g_have_crash_dir.load()) return g_crash_dir;
    return {};
}

std::string quote_path(const std::filesystem::path& p) {
    std::string s = "\"";
    for (char c : p.string()) {
        if (c == '\\' || c == '"') s += '\\';
        s += c;
    }
    return s + "\"";
}

std::uint32_t signal_code(int sig, int si_code) noexcept {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS: return 0xC0000005u;
        case SIGILL: return 0xC000001Du;
        case SIGFPE: return si_code == FPE_INTOVF ? 0xC0000095u : 0xC0000094u;
        case SIGABRT: return 0xC0000409u;
        // A breakpoint: how GLib's fatal errors (g_error) end a process, WebKit's among them.
        case SIGTRAP: return 0x80000003u;
        default: return 0;
    }
}

// The calling thread's name: the one it was given, else "main" or "unknown". Async-signal-safe.
std::string_view thread_name_view() noexcept {
    if (t_thread_named) return t_thread_name;
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid() ? "main" : "unknown";
}

// The crashing thread's stack, one frame a line ("module(symbol+offset) [address]"), for the
// console: the report file keeps its fixed form. backtrace() is loaded once at install time, so
// that here it allocates nothing.
void write_stack_to_stderr() noexcept {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    if (n <= 0) return;
    FixedText<64> head;
    head.add("Thread: ");
    head.add(thread_name_view());
    head.add("\nStack:\n");
    write_all(STDERR_FILENO, head.view(), nullptr);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void crash_signal_handler(int sig, siginfo_t* si, void* uctx) noexcept {
    int saved_errno = errno;
    ExceptionInfo info;
    info.code = signal_code(sig, si ? si->si_code : 0);
    info.address = si ? reinterpret_cast<std::uintptr_t>(si->si_addr) : 0;
    info.flags = si ? static_cast<std::uint32_t>(si->si_code) : 0;
#if defined(__x86_64__)
    if (uctx != nullptr) {
        auto* uc = static_cast<ucontext_t*>(uctx);
        info.context = std::pair<std::uint64_t, std::uint64_t>{
            static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]),
            static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP])};
    }
#else
    (void)uctx;
#endif
    FixedText<40> ts;
    add_timestamp(ts, now_seconds());
    static FixedText<2048> report;
    report = FixedText<2048>{};
    add_crash_report(report, ts.view(), si ? &info : nullptr);

    if (g_have_crash_dir.load() && g_crash_dir_fd.load() >= 0) {
        static FixedText<4200> path;
        int fd = open_report_file(g_crash_dir_fd.load(), g_crash_dir, path);
        if (fd >= 0) {
            write_all(fd, report.view(), nullptr);
            ::close(fd);
        }
    }
    write_all(STDERR_FILENO, "\n!!! APPLICATION CRASH !!!\n", nullptr);
    write_all(STDERR_FILENO, report.view(), nullptr);
    write_stack_to_stderr();
    write_all(STDERR_FILENO, "\n", nullptr);

    // Let the system's own handling end the process as usual.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    errno = saved_errno;
    raise(sig);
}

std::string current_thread_name() { return std::string(thread_name_view()); }

[[noreturn]] void terminate_handler() noexcept {
    if (std::current_exception()) {
        report_current_exception_as_panic();
    } else {
        PanicInfo info{"unknown", 0, 0, std::string("std::terminate called"), current_thread_name()};
        format_panic_report(info);
    }
    // The report is written; abort without a second (crash) report.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);
    std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw PanicError(message, where); }

std::string format_report_timestamp(std::int64_t unix_seconds) {
    FixedText<40> ts;
    add_timestamp(ts, unix_seconds);
    return std::string(ts.view());
}

std::string_view exception_code_label(std::uint32_t code) {
    switch (code) {
        case 0xC0000005u: return "ACCESS_VIOLATION - Memory access violation";
        case 0xC000001Du: return "ILLEGAL_INSTRUCTION";
        case 0xC0000094u: return "INTEGER_DIVIDE_BY_ZERO";
        case 0xC0000095u: return "INTEGER_OVERFLOW";
        case 0xC00000FDu: return "STACK_OVERFLOW";
        case 0xC0000135u: return "DLL_NOT_FOUND";
        case 0xC0000142u: return "DLL_INIT_FAILED";
        case 0xC0000409u: return "STACK_BUFFER_OVERRUN";
        case 0xE06D7363u: return "CPP_EXCEPTION (throw)";
        default: return "UNKNOWN_EXCEPTION";
    }
}

std::string build_panic_report(std::string_view timestamp, const PanicInfo& info) {
    std::string s = "=== PELZAN PANIC REPORT ===\nTimestamp: ";
    s += timestamp;
    s += "\nPlatform: Linux\n\nLocation: ";
    s += info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column) + "\n";
    s += info.message ? "Message: " + *info.message + "\n" : std::string("Message: Unknown panic payload\n");
    s += "Thread: " + (info.thread.empty() ? std::string("unknown") : info.thread) + "\n";
    s += "\n=== END OF PANIC REPORT ===\n";
    return s;
}

std::string build_crash_report(std::string_view timestamp, const std::optional<ExceptionInfo>& info) {
    FixedText<2048> out;
    add_crash_report(out, timestamp, info ? &*info : nullptr);
    return std::string(out.view());
}

std::optional<std::filesystem::path> write_crash_report(std::string_view text) {
    std::string dir = crash_dir_text();
    if (dir.empty()) {
        auto d = config::crash_reports_dir();
        if (!d) {
            spdlog::error("[CrashReport] Could not determine crash report directory");
            return std::nullopt;
        }
        dir = d->string();
    }
    const int dir_fd = open_report_folder(dir);
    if (dir_fd < 0) return std::nullopt;
    FixedText<4200> path;
    int fd = open_report_file(dir_fd, dir, path);
    const int open_errno = errno;
    ::close(dir_fd);
    errno = open_errno;
    spdlog::info("[CrashReport] Writing crash report to: {}", quote_path(std::string(path.view())));
    if (fd < 0) {
        spdlog::error("[CrashReport] Failed to write crash report: {}", std::strerror(errno));
        return std::nullopt;
    }
    int err = 0;
    write_all(fd, text, &err);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        spdlog::error("[CrashReport] Failed to write crash report: {}", std::strerror(err));
        return std::nullopt;
    }
    std::filesystem::path written(std::string(path.view()));
    spdlog::info("[CrashReport] Crash report saved successfully: {}", written.filename().string());
    return written;
}

void format_panic_report(const PanicInfo& info) {
    std::string report = build_panic_report(format_report_timestamp(now_seconds()), info);
    spdlog::error("[CrashReport] Application panicked:\n{}", report);
    write_crash_report(report);
    std::string out = "\n!!! APPLICATION PANIC !!!\n" + report + "\n";
    write_all(STDERR_FILENO, out, nullptr);
}

void set_report_thread_name(std::string_view name) {
    std::size_t n = std::min(name.size(), sizeof(t_thread_name) - 1);
    std::memcpy(t_thread_name, name.data(), n);
    t_thread_name[n] = '\0';
    t_thread_named = n > 0;
}

void report_current_exception_as_panic() noexcept {
    try {
        PanicInfo info{"unknown", 0, 0, std::nullopt, current_thread_name()};
        try {
            throw;
        } catch (const PanicError& e) {
            info.file = e.where().file_name();
            info.line = e.where().line();
            info.column = e.where().column();
            info.message = e.what();
        } catch (const std::exception& e) {
            info.message = e.what();
        } catch (const std::string& s) {
            info.message = s;
        } catch (const char* s) {
            info.message = std::string(s ? s : "");
        } catch (...) {
        }
        format_panic_report(info);
    } catch (...) {
        // Reporting must never throw towards the failing code.
    }
}

void install_crash_reporter() {
    spdlog::info("[CrashReport] Initializing crash reporter...");
    if (auto dir = config::crash_reports_dir()) {
        const int fd = open_report_folder(*dir);
        if (fd >= 0) spdlog::info("[CrashReport] Crash report directory: {}", quote_path(*dir));
        std::string s = dir->string();
        if (fd >= 0 && s.size() < sizeof(g_crash_dir)) {
            g_have_crash_dir.store(false);
            const int old = g_crash_dir_fd.exchange(fd);
            if (old >= 0) ::close(old);
            std::memcpy(g_crash_dir, s.c_str(), s.size() + 1);
            g_have_crash_dir.store(true);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }

    // The first backtrace() loads the unwinder; done here, not inside the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);

    static constexpr std::size_t kAltStackSize = 64 * 1024;
    static char* alt_stack = new char[kAltStackSize];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = kAltStackSize;
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = crash_signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigaction(sig, &sa, nullptr);
    std::set_terminate(terminate_handler);
    spdlog::info("[CrashReport] Linux signal handlers installed");
    spdlog::info("[CrashReport] Crash reporter initialized");
}

}  // namespace pelzan::app

#include "app/crash_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/env.hpp"
#include "support/sanitizers.hpp"

namespace fs = std::filesystem;
using namespace pelzan::app;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

using pelzan::testsupport::read_file;

class CrashChild : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("pelzan-crash-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path console_path() const { return root_ / "stderr.txt"; }
    fs::path reports_dir() const { return root_ / "pelzan" / "User Data" / "crash_reports"; }

    // Runs `body` in a child process with the crash reporter installed; answers the wait status.
    template <class F>
    int run_child(F body) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
            int console = ::open(console_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(console, STDERR_FILENO);
            install_crash_reporter();
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        if (fs::exists(reports_dir()))
            for (auto& e : fs::directory_iterator(reports_dir())) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
};

TEST_F(CrashChild, SegfaultLeavesCrashReportAndKillsWithTheSignal) {
    if (pelzan::testsupport::under_address_sanitizer())
        GTEST_SKIP() << "AddressSanitizer installs its own SIGSEGV handler over the crash reporter's";
    int status = run_child([] {
        volatile int* p = nullptr;
        *p = 7;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto files = reports();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("crash_"));
    auto lines = split_lines(read_file(files[0]));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "=== PELZAN CRASH REPORT ===");
    EXPECT_TRUE(lines[1].starts_with("Timestamp: 20")) << lines[1];
    EXPECT_EQ(lines[1].size(), std::string("Timestamp: 2026-03-01 08:05:09").size());
    EXPECT_EQ(lines[2], "Platform: Linux");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Exception Code: 0xC0000005");
    EXPECT_EQ(lines[5], "Exception Address: 0x0000000000000000");
    EXPECT_TRUE(lines[6].starts_with("Exception Flags: 0x")) << lines[6];
    EXPECT_EQ(lines[6].size(), std::string("Exception Flags: 0x").size() + 8);
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "Exception Type: ACCESS_VIOLATION - Memory access violation");
    EXPECT_EQ(lines[9], "");
    EXPECT_TRUE(lines[10].starts_with("Instruction Pointer (RIP): 0x"));
    EXPECT_EQ(lines[10].size(), std::string("Instruction Pointer (RIP): 0x").size() + 16);
    EXPECT_TRUE(lines[11].starts_with("Stack Pointer (RSP): 0x"));
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[13], "=== END OF CRASH REPORT ===");

    // The console has the report and, after it, the crashing thread's stack, which the file
    // leaves out.
    const std::string console = read_file(console_path());
    const auto stack = console.find("Thread: main\nStack:\n");
    ASSERT_NE(stack, std::string::npos) << console;
    EXPECT_LT(console.find("=== END OF CRASH REPORT ==="), stack);
    EXPECT_NE(console.find("app_extras_tests(", stack), std::string::npos) << console;
}

// GLib's fatal errors (g_error, which WebKit's UI side uses when a page process dies as it
// starts) end the process with a breakpoint, SIGTRAP; abort() with SIGABRT. Each leaves its
// report, and the process still ends by its signal.
TEST_F(CrashChild, BreakpointsAndAbortsLeaveACrashReport) {
    struct Case {
        const char* what;
        void (*body)();
        int signal;
        const char* code_line;
        const char* type_line;
    };
    const Case cases[] = {
#if defined(__x86_64__) || defined(__i386__)
        {"a breakpoint instruction, as G_BREAKPOINT", [] { __asm__ __volatile__("int $03"); }, SIGTRAP,
         "Exception Code: 0x80000003", "Exception Type: UNKNOWN_EXCEPTION"},
#endif
        {"raise(SIGTRAP)", [] { ::raise(SIGTRAP); }, SIGTRAP, "Exception Code: 0x80000003",
         "Exception Type: UNKNOWN_EXCEPTION"},
        {"abort()", [] { std::abort(); }, SIGABRT, "Exception Code: 0xC0000409",
         "Exception Type: STACK_BUFFER_OVERRUN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(reports_dir());
        const int status = run_child(c.body);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        auto files = reports();
        ASSERT_EQ(files.size(), 1u);
        auto lines = split_lines(read_file(files[0]));
        ASSERT_GE(lines.size(), 9u);
        EXPECT_EQ(lines[0], "=== PELZAN CRASH REPORT ===");
        EXPECT_EQ(lines[4], c.code_line);
        EXPECT_EQ(lines[8], c.type_line);
        EXPECT_EQ(lines.back(), "=== END OF CRASH REPORT ===");
        EXPECT_NE(read_file(console_path()).find("!!! APPLICATION CRASH !!!"), std::string::npos);
    }
}

TEST_F(CrashChild, PanicsAtThreadEntryLeaveSeparateReports) {
    int status = run_child([] {
        std::thread named([] { run_thread_entry("worker", [] { panic("boom 42"); }); });
        named.join();
        std::thread unnamed([] { run_thread_entry("", [] { throw 42; }); });
        unnamed.join();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto files = reports();
    ASSERT_EQ(files.size(), 2u) << "two reports within a second must not overwrite each other";
    std::vector<std::vector<std::string>> all;
    for (auto& f : files) all.push_back(split_lines(read_file(f)));
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.at(5) > b.at(5); });

    const auto& text = all[0];
    ASSERT_EQ(text.size(), 9u);
    EXPECT_EQ(text[0], "=== PELZAN PANIC REPORT ===");
    EXPECT_TRUE(text[1].starts_with("Timestamp: "));
    EXPECT_EQ(text[2], "Platform: Linux");
    EXPECT_EQ(text[3], "");
    EXPECT_TRUE(text[4].starts_with("Location: ")) << text[4];
    EXPECT_NE(text[4].find("crash_report_test.cpp:"), std::string::npos) << text[4];
    EXPECT_EQ(text[5], "Message: boom 42");
    EXPECT_EQ(text[6], "Thread: worker");
    EXPECT_EQ(text[7], "");
    EXPECT_EQ(text[8], "=== END OF PANIC REPORT ===");

    EXPECT_EQ(all[1][5], "Message: Unknown panic payload");
    EXPECT_EQ(all[1][6], "Thread: unknown");
}

TEST(CrashReportText, ExceptionInfoVariants) {
    auto no_info = build_crash_report("T", std::nullopt);
    EXPECT_EQ(no_info,
              "=== PELZAN CRASH REPORT ===\nTimestamp: T\nPlatform: Linux\n\nException Info: NULL\n\n"
              "=== END OF CRASH REPORT ===\n");
    ExceptionInfo info{0x12345678u, 0xABCDEFu, 1u, std::nullopt};
    auto no_context = build_crash_report("T", info);
    EXPECT_NE(no_context.find("Exception Address: 0x0000000000ABCDEF\n"), std::string::npos);
    EXPECT_NE(no_context.find("Exception Type: UNKNOWN_EXCEPTION\n\n\n=== END OF CRASH REPORT ===\n"),
              std::string::npos);
    EXPECT_EQ(exception_code_label(0xC0000094u), "INTEGER_DIVIDE_BY_ZERO");
    EXPECT_EQ(format_report_timestamp(1772352309), "2026-03-01 08:05:09");
    EXPECT_EQ(format_report_timestamp(-5), "1970-01-01 00:00:00");
}

}  // namespace

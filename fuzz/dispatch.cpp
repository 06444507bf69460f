// The command dispatcher as a page drives it: the input's first line is a command name (from
// the table or not), the rest the argument bytes, parsed as JSON the way the page bridge
// parses them. Each input runs on a fresh headless application with the four managed states,
// the remembering dialogs and temporary data folders, through the real dispatcher. Checked
// besides "no crash": every invocation is answered exactly once, within the wait, and no body
// drops its answer ("ended without an answer").
//
// Left out are the commands whose effects reach past the temporary folders and the process:
// ending or restarting the program, opening the system's browser or file manager, typing or
// pasting into other applications, the microphone and the audio devices, downloads. A command
// newly wired with such effects joins this list.
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/path_grants.hpp"
#include "dispatch/session.hpp"
#include "dispatch/states.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/testing/harness.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = pelzan::framework;
namespace dispatch = pelzan::dispatch;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 34> kLeftOut = {
    // downloads and the connector fetches reach the network (an MCP connect also waits for a
    // browser); the microphone level test and the device list reach devices
    "download_model_from_url", "download_model_with_source", "start_mic_level_test", "stop_mic_level_test",
    "list_native_microphones",
    "exit_app",          "pelzan_reset_app",       "open_log_dir",           "open_models_dir",
    "pelzan_open_signin", "pelzan_open_keyboard_settings", "open_recorder_shortcut", "simulate_input",
    "start_vad_recording", "stop_vad_recording",   "preinit_audio_capture",  "cancel_recording",
    "pelzan_deliver",    "pelzan_direct_insert",   "pelzan_direct_capture",  "pelzan_direct_cancel",
    "pelzan_pick_apply", "pelzan_commit",          "pelzan_copy_draft",      "request_accessibility_permission",
    "reset_input_monitoring_permission", "pelzan_agent_card_open",
    "pelzan_connector_connect", "pelzan_connector_refresh", "pelzan_connector_mcp_connect",
    // the agent commands start the coding-agent tools installed on the machine
    "pelzan_agent_dispatch", "pelzan_agent_mcp_setup", "pelzan_agent_status", "pelzan_agent_resolve_intent"};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz dispatch: %s\n", what.c_str());
  std::abort();
}

// The data folders live in memory where the machine has a RAM file system: the stores flush
// every write to disk (several fdatasync calls per input), which on a disk-backed /tmp took most
// of an input's time.
fs::path scratch_parent() {
  std::error_code ec;
  if (::access("/dev/shm", W_OK | X_OK) == 0 && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

fs::path root_dir() {
  static const fs::path root = [] {
    std::string pattern = (scratch_parent() / "pelzan-fuzz-dispatch-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot make a temporary folder");
    return fs::path(pattern);
  }();
  return root;
}

void reset_process_state() {
  pelzan::config::reset_config_load_state_for_tests();
  pelzan::settings::reset_settings_store_for_tests();
  pelzan::history::reset_audio_history_flag_for_tests();
  pelzan::history::install_services({});
  dispatch::session::reset_session_values_for_tests();
}

// Counts the answers of every invocation the dispatcher takes.
struct Counter {
  std::atomic<int> answers{0};
  std::atomic<bool> dropped{false};
  std::atomic<bool> not_taken{false};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No display, no session bus: nothing reaches the desktop the fuzzer runs on.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("PELZAN_BACKEND", "headless", 1);
  // The cloud commands reach nothing outside this machine: a loopback port nobody listens on.
  ::setenv("PELZAN_API_BASE", "http://127.0.0.1:9", 1);
  ::setenv("PELZAN_WEB_BASE", "http://127.0.0.1:9", 1);
  ::setenv("HOME", (root_dir() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_dir() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_dir() / "config").c_str(), 1);
  // The re-speak clips go below the runtime directory.
  ::setenv("XDG_RUNTIME_DIR", (root_dir() / "run").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root_dir(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string command(input.substr(0, eol));
  const std::string_view args_text = eol == std::string_view::npos ? std::string_view("{}") : input.substr(eol + 1);
  if (std::find(kLeftOut.begin(), kLeftOut.end(), command) != kLeftOut.end()) return -1;
  if (command.starts_with("plugin:")) return -1;  // the framework's plugins, not the dispatcher

  // The page bridge hands on only what parses as JSON.
  auto payload = fw::Payload::from_json_text(args_text);
  if (!payload) return -1;

  std::error_code ec;
  fs::remove_all(root_dir() / "home", ec);
  fs::remove_all(root_dir() / "data", ec);
  fs::remove_all(root_dir() / "config", ec);
  fs::create_directories(root_dir() / "home");
  fs::create_directories(root_dir() / "run");
  reset_process_state();
  pelzan::config::set_credential_store(std::make_shared<pelzan::config::FileCredentialStore>());

  auto grants = std::make_shared<dispatch::PathGrants>();
  auto created = dispatch::Dispatcher::create({.grants = grants});
  if (!created) fail("the dispatcher does not start: " + created.error());
  auto counter = std::make_shared<Counter>();
  auto inner = dispatch::make_invoke_handler(*created);
  auto services = std::make_shared<dispatch::AppServices>(
      pelzan::config::make_app_services(pelzan::config::make_config_handle(pelzan::config::AppConfig{})));

  fw::testing::HarnessOptions options;
  options.fake_clock = false;
  auto harness = fw::testing::Harness::start(
      [&](fw::Builder& b) {
        b.manage(std::make_shared<dispatch::AppState>());
        b.manage(services);
        b.manage(std::make_shared<dispatch::PerformanceState>());
        b.manage(std::make_shared<dispatch::LlmPerformanceState>());
        b.plugin(dispatch::remembering_dialogs(fw::dialogs(), grants));
        b.invoke_handler([inner, counter](fw::Invocation& invocation) {
          // Every answer of this invocation passes through the counter.
          auto original = std::make_shared<fw::Responder>(std::move(invocation.responder));
          invocation.responder = fw::Responder(invocation.command, [original, counter](fw::Answer answer) {
            if (counter->not_taken) return;
            ++counter->answers;
            if (!answer.is_bytes() && answer.json().find("ended without an answer") != std::string::npos)
              counter->dropped = true;
            original->answer(std::move(answer));
          });
          const bool taken = inner(invocation);
          if (!taken) {
            // The framework answers "not found" through the responder left in the invocation;
            // hand it back the original one.
            counter->not_taken = true;
            invocation.responder = std::move(*original);
          }
          return taken;
        });
      },
      options);
  if (!harness) fail("the application does not start: " + harness.error());

  auto pending = (*harness)->invoke_from("main", fw::Origin::local(), command, *payload);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto result = pending.wait(2ms);
    if (!result.timed_out) break;
    // A command that asks the user for a file is answered as if the user cancelled.
    if ((*harness)->next_dialog(0ms)) (*harness)->answer_dialog(fw::DialogAnswer{});
    if (std::chrono::steady_clock::now() > deadline) fail("no answer to " + command + " within 20 s");
  }
  (*harness)->flush();
  // An async body may still hold its responder: give it a moment to answer again.
  std::this_thread::sleep_for(1ms);
  harness->reset();
  const int answers = counter->answers.load();
  if (!counter->not_taken && answers != 1) fail(command + " answered " + std::to_string(answers) + " times");
  if (counter->dropped) fail(command + " ended without an answer");
  pelzan::config::set_credential_store(nullptr);
  reset_process_state();
  // libFuzzer may end the process without running exit handlers: leave no data behind.
  fs::remove_all(root_dir() / "home", ec);
  fs::remove_all(root_dir() / "data", ec);
  fs::remove_all(root_dir() / "config", ec);
  fs::remove_all(root_dir() / "run" / "pelzan", ec);
  return 0;
}

// Connecting the memory store to the modules that call it through ports of their own: the
// shell's learning commands, the pick window, and the review card's term gate and confirmed
// names. The shell's start-up (install_services) calls install_memory_ports once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelzan::framework {
class App;
}

namespace pelzan::app {

// Fills ShellCommandHooks::add_memory_correction (pelzan_learn, pelzan_confirm_term,
// pelzan_learn_term), and in the review ports is_term_candidate (the memory gate),
// remember_confirmed_name (learn_confirmed_name) and classify_dictation_memory, and the candidate
// list's term memory (dictation::set_candidate_memory). Keeps only a weak handle to `app`.
void install_memory_ports(const framework::App& app);

// The pick window's learning port: add_memory_correction with `confirmed` true and no source
// application; a refused pair is no error.
std::function<std::expected<void, std::string>(std::string_view wrong, std::string_view right)> pick_learning_port(
    const framework::App& app);

}  // namespace pelzan::app

// The whole program on a headless sway, from key to text, as Road is on a private X desktop:
// the sandbox, a headless sway with Xwayland (SwayDesktop: the process must have entered its
// private namespace first), a private sound server whose pipe is the microphone, Right Ctrl held
// on the compositor's seat by a virtual keyboard with the standard keymap, and a Wayland-native
// text window as the target. The whole-program benchmark drives it beside Road.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/road.hpp"
#include "e2e/support/sway_desktop.hpp"
#include "platform/wayland.hpp"
#include "support/env.hpp"

namespace pelzan::e2e {

class SwayRoad {
 public:
  // `text_window`: the Wayland text window program (tests/e2e/support/wayland_text_window.cpp).
  static std::expected<std::unique_ptr<SwayRoad>, std::string> open(const SandboxOptions& options, const fs::path& program,
                                                                    const fs::path& text_window) {
    if (auto why = sway_unavailable()) return std::unexpected("stage 'desktop': " + *why);
    std::unique_ptr<SwayRoad> r(new SwayRoad());
    auto sandbox = Sandbox::create(options);
    if (!sandbox) return std::unexpected("stage 'sandbox': " + sandbox.error());
    r->sandbox_ = std::move(*sandbox);
    auto desktop = SwayDesktop::start();
    if (!desktop) return std::unexpected("stage 'desktop': " + desktop.error());
    r->desktop_ = std::move(*desktop);
    r->desktop_->enter();
    auto pulse = PrivatePulse::start(r->sandbox_->runtime_dir());
    if (!pulse) return std::unexpected("stage 'microphone': " + pulse.error());
    r->pulse_ = std::move(*pulse);
    if (options.mic == MicMode::RealTime)
      if (auto heard = r->pulse_->listen(); !heard) return std::unexpected("stage 'microphone': " + heard.error());
    auto mic = MicFeeder::start(r->pulse_->fifo(), options.mic);
    if (!mic) return std::unexpected("stage 'microphone': " + mic.error());
    r->mic_ = std::move(*mic);
    auto own = platform::open_wayland_platform();
    if (!own) return std::unexpected("stage 'desktop': the road's own Wayland client: " + own.error());
    r->own_ = std::move(*own);
    auto keys = r->own_->synthesizers().create();
    if (!keys) return std::unexpected("stage 'desktop': " + keys.error());
    r->keys_ = std::move(*keys);
    r->log_.add(r->sandbox_->program_output());
    r->log_.add(r->sandbox_->program_log());
    auto env = r->desktop_->program_env(*r->sandbox_, r->pulse_->client_env());
    auto p = Process::start(r->sandbox_->program_command(program), env, r->sandbox_->home(), r->sandbox_->program_output());
    if (!p) return std::unexpected("stage 'program': " + p.error());
    r->program_ = std::move(*p);
    for (auto needle : {line::kStartupDone, line::kPageReady})
      if (!r->log_.wait_for(needle, 60s)) return std::unexpected(r->failure("start-up", "no line \"" + std::string(needle) + "\""));
    r->text_ = r->sandbox_->root() / "sway-target.txt";
    auto window = r->desktop_->launch({text_window.string(), r->text_.string()}, r->sandbox_->root() / "sway-target.out",
                                      {"GDK_BACKEND=wayland"});
    if (!window) return std::unexpected("stage 'target': " + window.error());
    r->window_ = std::move(*window);
    if (!r->desktop_->wait_focused("pelzan-text-target", 20s))
      return std::unexpected(r->failure("target", "the text window did not take the focus"));
    return r;
  }

  ~SwayRoad() {
    if (window_) window_->stop(Millis(2000));
    if (program_) program_->stop(Millis(5000));
    program_.reset();
    keys_.reset();
    own_.reset();
  }

  bool program_running() { return program_ && program_->running(); }
  Sandbox& sandbox() { return *sandbox_; }
  LogWatch& log() { return log_; }
  MicFeeder& mic() { return *mic_; }
  std::string target_text() const { return testsupport::read_file(text_); }
  // Right Ctrl down or up on the seat, and a key with it (`c`: Right Ctrl+C).
  bool press_trigger() { return keys_->press(platform::vk::RightCtrl).has_value(); }
  bool release_trigger() { return keys_->release(platform::vk::RightCtrl).has_value(); }
  bool tap_letter(char c) { return keys_->click_char(static_cast<char32_t>(c)).has_value(); }

  // As Road::dictate: Right Ctrl held on the seat, `samples` spoken once the recording hears,
  // `pause` more, released; the text the window gained and the time from the release to it.
  std::expected<Road::Dictation, std::string> dictate(std::span<const std::int16_t> samples, Millis pause = 400ms) {
    Road::Dictation d;
    const std::string before = testsupport::read_file(text_);
    d.log_from = log_.mark();
    if (!keys_->press(platform::vk::RightCtrl)) return std::unexpected(failure("trigger", "the virtual keyboard could not press Right Ctrl"));
    auto let_go = [&] { (void)keys_->release(platform::vk::RightCtrl); };
    for (auto needle : {line::kHoldStarted, line::kPanelRecording, line::kRecordingStarted, line::kFirstAudio})
      if (!log_.wait_for(needle, 15s, d.log_from)) {
        let_go();
        return std::unexpected(failure("recording", "no line \"" + std::string(needle) + "\""));
      }
    mic_->say(samples);
    if (!mic_->wait_spoken(Millis(samples.size() / 16 + 10000))) {
      mic_->hush();
      let_go();
      return std::unexpected(failure("speech", "the sound server did not take the speech in time"));
    }
    std::this_thread::sleep_for(pause);
    let_go();
    const auto released = Steady::now();
    std::string after;
    if (!platform::testing::eventually([&] { return (after = testsupport::read_file(text_)) != before; }, 45s))
      return std::unexpected(failure("delivery", "no text reached the text window"));
    d.release_to_text_ms = std::chrono::duration<double, std::milli>(Steady::now() - released).count();
    std::this_thread::sleep_for(300ms);
    after = testsupport::read_file(text_);
    d.text = after.substr(std::min(before.size(), after.size()));
    return d;
  }

 // Fails with the stage and the end of the program's log.
  std::string failure(std::string_view stage, std::string_view what) {
    if (program_ && !program_->running())
      return "stage '" + std::string(stage) + "': " + std::string(what) + " (the program has ended)\n" + log_.tail(60);
    return "stage '" + std::string(stage) + "': " + std::string(what) + "\n--- end of the program's output and log ---\n" +
           log_.tail(60);
  }

 private:
  SwayRoad() = default;

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<SwayDesktop> desktop_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<MicFeeder> mic_;
  std::unique_ptr<platform::Platform> own_;
  std::unique_ptr<platform::InputSynthesizer> keys_;
  std::unique_ptr<Process> program_, window_;
  fs::path text_;
  LogWatch log_;
};

}  // namespace pelzan::e2e

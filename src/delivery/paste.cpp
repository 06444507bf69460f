#include "delivery/paste.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/log_settings.hpp"
#include "delivery/text_util.hpp"
#include "framework/app.hpp"

namespace pelzan::delivery {

namespace {

spdlog::logger& paste_log() {
  static const auto logger = config::log_target("pelzan");
  return *logger;
}

spdlog::logger& clipboard_log() {
  static const auto logger = config::log_target("pelzan::input::clipboard");
  return *logger;
}

std::expected<void, std::string> restore_into(platform::Clipboard& clipboard,
                                              const std::optional<platform::ClipboardSnapshot>& previous) {
  if (!previous || previous->empty()) {
    auto r = clipboard.clear();
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto r = clipboard.restore(*previous);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> restore_primary(platform::Clipboard& clipboard, const std::optional<std::string>& previous) {
  if (!previous) return clipboard.clear_primary();
  auto r = clipboard.set_primary_text(*previous);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Ends the clipboard's read watch of a paste however the paste ends.
struct ReadWatchScope {
  platform::Clipboard& clipboard;
  bool active = false;
  ~ReadWatchScope() {
    if (active) (void)clipboard.set_read_watch(platform::ReadWatch::Off);
  }
};

}  // namespace

// The pending-restore slot and its generation counter, and the bookkeeping of the restorer
// threads. Restorer threads hold a reference, so the slot outlives its owner while they run.
struct ClipboardDelivery::Shared {
  struct Slot {
    std::optional<PendingRestore> pending;
    std::uint64_t next_generation = 0;  // restore_generation
  };
  core::Poisonable<Slot> slot;

  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  bool stopping = false;
  int running = 0;
};

ClipboardDelivery::ClipboardDelivery(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (!options_.clock) options_.clock = core::system_clock();
  if (!options_.clipboard_lock) options_.clipboard_lock = std::make_shared<core::Poisonable<bool>>(false);
  if (!options_.chord_sleep) {
    auto clock = options_.clock;
    options_.chord_sleep = [clock](core::Millis d) { clock->sleep_for(d); };
  }
  continuation_ = std::make_unique<Continuation>(options_.platform, options_.clock);
}

ClipboardDelivery::~ClipboardDelivery() {
  std::unique_lock l(shared_->threads_mutex);
  shared_->stopping = true;
  shared_->threads_cv.notify_all();
  shared_->threads_cv.wait(l, [&] { return shared_->running == 0; });
}

std::optional<platform::ClipboardSnapshot> ClipboardDelivery::save_clipboard() {
  auto& clipboard = options_.platform->clipboard();
  if (auto snap = clipboard.snapshot()) return std::move(*snap);
  // The formats could not be listed: keep at least the text when it can be read.
  auto text = clipboard.read_text();
  if (text && *text) return platform::text_snapshot(**text);
  return std::nullopt;
}

std::expected<std::uint32_t, std::string> ClipboardDelivery::set_clipboard_text(std::string_view text) {
  auto r = options_.platform->clipboard().set_text(text);
  if (!r) return std::unexpected("Failed to set clipboard text: " + r.error());
  return *r;
}

std::expected<void, std::string> ClipboardDelivery::restore_clipboard_contents(
    const std::optional<platform::ClipboardSnapshot>& previous) {
  return restore_into(options_.platform->clipboard(), previous);
}

bool ClipboardDelivery::is_terminal_window(std::optional<platform::WindowInfo>* asked) {
  auto& foreground = options_.platform->foreground();
  auto active = foreground.active_window();
  if (!active || !*active) return false;
  if (asked) *asked = **active;
  const platform::WindowInfo& w = **active;
  // The class decides, or the process where the desktop names it (titles are not consulted and
  // never logged).
  const std::string& cls = w.class_name.empty() ? w.instance : w.class_name;
  if (auto match = foreground.terminal(w)) {
    if (match->by == platform::TerminalMatch::By::Class)
      paste_log().info("[is_terminal_window] Detected terminal by class: {}", match->name);
    else
      paste_log().info("[is_terminal_window] Detected terminal by process: {} (class: {})", match->name, cls);
    return true;
  }
  if (!cls.empty()) paste_log().info("[is_terminal_window] Not a terminal. Class: {}", cls);
  return false;
}

bool paste_left_on_clipboard(std::string_view error) { return error == kPasteNotTaken || error == kPasteClipboardOnly; }

bool ClipboardDelivery::keys_reach_focus() {
  auto& platform = *options_.platform;
  if (platform.session().paste != platform::PasteMechanism::ClipboardOnly) return true;
  auto active = platform.foreground().active_window();
  return active && *active;
}

std::expected<void, std::string> ClipboardDelivery::paste_text(std::string_view text) {
  pastes_.fetch_add(1);
  const auto start = options_.clock->now();
  paste_log().info("[simulate_input] START - {} characters", count_chars(text));

  if (!keys_reach_focus()) {
    // Nothing would take the keys: the text is the user's to paste, so no restore may take it back.
    auto clip_guard = options_.clipboard_lock->lock();
    if (!clip_guard) {
      paste_log().error("[simulate_input] FAILED to acquire clipboard lock: {}", clip_guard.error());
      return std::unexpected("Failed to acquire clipboard lock: " + clip_guard.error());
    }
    if (auto written = write_cancelling_restore(text); !written) {
      paste_log().error("[simulate_input] FAILED to set clipboard text: {}", written.error());
      return std::unexpected(written.error());
    }
    paste_log().info(
        "[simulate_input] no keys sent: the focused window is not an X11 window and this desktop takes no keys from "
        "the program for others; text left on the clipboard");
    return std::unexpected(std::string(kPasteClipboardOnly));
  }

  std::optional<std::string> error;
  std::uint64_t generation = 0;
  auto& clipboard = options_.platform->clipboard();
  {
  auto clip_guard = options_.clipboard_lock->lock();
  if (!clip_guard) {
    paste_log().error("[simulate_input] FAILED to acquire clipboard lock: {}", clip_guard.error());
    return std::unexpected("Failed to acquire clipboard lock: " + clip_guard.error());
  }
  // The chord (and whether PRIMARY gets the text too) follows the window that has the focus now.
  std::optional<platform::WindowInfo> active;
  const bool terminal = is_terminal_window(&active);
  // Who asks for the text from now until the keys go out watches every change of the clipboard
  // (a clipboard manager); who asks after them pastes.
  ReadWatchScope watch{clipboard};
  watch.active = clipboard.set_read_watch(platform::ReadWatch::Learning).has_value();

  std::optional<std::string> write_error;
  {
    auto slot = shared_->slot.lock();
    if (!slot) {
      write_error = slot.error();
    } else {
      const std::uint32_t s = clipboard.change_count();
      std::optional<PendingRestore> taken = std::exchange((*slot)->pending, std::nullopt);
      std::optional<platform::ClipboardSnapshot> previous;
      if (taken && taken->sequence == s) {
        previous = std::move(taken->previous);
        clipboard_log().info("[clipboard] restore still pending: keeping the earliest original");
      } else {
        previous = save_clipboard();
      }
      // PRIMARY: an earlier paste's original is kept while PRIMARY still holds what it wrote.
      std::optional<PendingRestore::Primary> primary;
      if (taken && taken->primary && taken->primary->sequence == clipboard.primary_change_count())
        primary = std::move(taken->primary);
      else if (terminal) {
        auto held = clipboard.read_primary_text();
        primary = PendingRestore::Primary{held ? std::move(*held) : std::nullopt, 0};
      }
      auto q = set_clipboard_text(text);
      if (!q) {
        write_error = q.error();
      } else if (terminal) {
        if (auto p = clipboard.set_primary_text(text); !p)
          write_error = "Failed to set clipboard text: " + p.error();
        else
          primary->sequence = *p;
      }
      if (!write_error) {
        generation = (*slot)->next_generation++;
        (*slot)->pending = PendingRestore{std::move(previous), generation, *q, std::move(primary)};
      }
    }
  }
  if (write_error) {
    paste_log().error("[simulate_input] FAILED to set clipboard text: {}", *write_error);
    return std::unexpected(*write_error);
  }

  {
    auto synth = options_.platform->synthesizers().create();
    std::optional<std::uint64_t> reads;
    if (!synth) {
      error = "Failed to create the keyboard-input synthesizer: " + synth.error();
    } else {
      auto& keys = **synth;
      // The platform knows the chord of the window's kind (a Wayland terminal takes its own).
      const platform::PasteChord chord = options_.platform->foreground().paste_chord(active);
      if (watch.active) reads = clipboard.set_read_watch(platform::ReadWatch::Counting);
      std::size_t pressed = 0;
      for (auto key : chord.modifiers) {
        auto r = keys.press(key);
        if (!r) {
          error = "Failed to press modifier: " + r.error();
          break;
        }
        ++pressed;
      }
      if (!error) {
        options_.chord_sleep(kChordStepDelay);
        std::optional<std::string> click_error;
        auto clicked = chord.key != 0 ? keys.click(chord.key) : keys.click_char(chord.character);
        if (!clicked) click_error = "Failed to click paste key: " + clicked.error();
        options_.chord_sleep(kChordStepDelay);
        std::optional<std::string> release_error;
        for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it) {
          if (auto r = keys.release(*it); !r && !release_error) release_error = "Failed to release modifier: " + r.error();
        }
        if (release_error)
          error = release_error;
        else
          error = click_error;
      }
    }
    // The synthesizer is dropped here (it lets go of anything still held).
    if (synth) synth->reset();
    // The keys went out: an application that takes them asks for the text, a slow one late, but
    // within the time the restore gives it.
    if (!error && reads && !clipboard.wait_for_read(*reads, kRestoreDelay)) error = std::string(kPasteNotTaken);
  }
  }  // the clipboard lock is released here

  if (!error) {
    const auto deadline = options_.clock->now() + kRestoreDelay;
    {
      std::lock_guard l(shared_->threads_mutex);
      ++shared_->running;
    }
    try {
      std::thread([shared = shared_, platform = options_.platform, clock = options_.clock, generation, deadline] {
        restore_later(shared, *platform, *clock, generation, deadline);
      }).detach();
    } catch (const std::exception& e) {
      // The paste itself succeeded; only the restore is lost.
      std::lock_guard l(shared_->threads_mutex);
      --shared_->running;
      shared_->threads_cv.notify_all();
      clipboard_log().warn("[clipboard] restore failed: {}", e.what());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - start).count();
    paste_log().info("[simulate_input] END - SUCCESS, total time: {}ms", ms);
    return {};
  }

  if (auto slot = shared_->slot.lock()) (*slot)->pending.reset();
  paste_log().error("[simulate_input] paste failed ({}); text kept in clipboard", *error);
  return std::unexpected(*error);
}

void ClipboardDelivery::restore_later(const std::shared_ptr<Shared>& shared, platform::Platform& platform,
                                      const core::Clock& clock, std::uint64_t generation, core::SteadyTime deadline) {
  struct Done {
    Shared& s;
    ~Done() {
      std::lock_guard l(s.threads_mutex);
      --s.running;
      s.threads_cv.notify_all();
    }
  } done{*shared};

  {
    std::unique_lock l(shared->threads_mutex);
    clock.wait_until(l, shared->threads_cv, deadline, [&] { return shared->stopping; });
    if (shared->stopping) return;
  }

  restore_pending(*shared, platform, generation);
}

void ClipboardDelivery::restore_pending_now() { restore_pending(*shared_, *options_.platform, std::nullopt); }

void ClipboardDelivery::restore_pending(Shared& shared, platform::Platform& platform,
                                        std::optional<std::uint64_t> generation) {
  auto slot = shared.slot.lock();
  if (!slot) return;
  if (!(*slot)->pending || (generation && (*slot)->pending->generation != *generation)) {
    if (!generation) return;
    clipboard_log().debug("[clipboard] restore {} superseded by a newer insertion", *generation);
    return;
  }
  auto& clipboard = platform.clipboard();
  const std::uint32_t s = clipboard.change_count();
  PendingRestore taken = std::move(*(*slot)->pending);
  (*slot)->pending.reset();
  if (taken.primary) {
    // A selection made since our paste is the user's: it stays.
    if (clipboard.primary_change_count() != taken.primary->sequence)
      clipboard_log().debug("[clipboard] primary selection changed since our paste: not restoring it");
    else if (auto r = restore_primary(clipboard, taken.primary->previous); !r)
      clipboard_log().warn("[clipboard] restore of the primary selection failed: {}", r.error());
    else
      clipboard_log().debug("[clipboard] restored the primary selection");
  }
  if (taken.sequence != s) {
    clipboard_log().info("[clipboard] changed since our paste: not restoring");
    return;
  }
  auto r = restore_into(clipboard, taken.previous);
  if (r)
    clipboard_log().info("[clipboard] restored the previous contents");
  else
    clipboard_log().warn("[clipboard] restore failed: {}", r.error());
}

std::expected<void, std::string> ClipboardDelivery::write_cancelling_restore(std::string_view text) {
  auto slot = shared_->slot.lock();
  if (!slot) return std::unexpected(std::string("Clipboard unavailable"));
  (*slot)->pending.reset();
  auto r = set_clipboard_text(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

bool ClipboardDelivery::cancel_pending_restore() {
  auto slot = shared_->slot.lock();
  if (!slot) return false;
  (*slot)->pending.reset();
  return true;
}

std::optional<PendingRestore> ClipboardDelivery::pending() const {
  auto slot = shared_->slot.lock_ignoring_poison();
  return slot->pending;
}

int ClipboardDelivery::restorers_running() const {
  std::lock_guard l(shared_->threads_mutex);
  return shared_->running;
}

void ClipboardDelivery::poison_pending_lock(bool poisoned) { shared_->slot.set_poisoned(poisoned); }

// ---- through the application handle ----------------------------------------------------------

namespace {
struct DeliveryHolder {
  std::shared_ptr<ClipboardDelivery> delivery;
};
}  // namespace

void manage_clipboard_delivery(const framework::App& app, std::shared_ptr<ClipboardDelivery> delivery) {
  app.manage(std::make_shared<DeliveryHolder>(DeliveryHolder{std::move(delivery)}));
}

void manage_clipboard_delivery(framework::Builder& builder, std::shared_ptr<ClipboardDelivery> delivery) {
  builder.manage(std::make_shared<DeliveryHolder>(DeliveryHolder{std::move(delivery)}));
}

std::shared_ptr<ClipboardDelivery> clipboard_delivery(const framework::App& app) {
  auto holder = app.try_state<DeliveryHolder>();
  return holder ? holder->delivery : nullptr;
}

std::expected<void, std::string> paste_text_via_clipboard(const framework::App& app, std::string_view text) {
  auto d = clipboard_delivery(app);
  if (!d) return std::unexpected(std::string("Clipboard unavailable"));
  return d->paste_text(text);
}

std::expected<std::uint32_t, std::string> set_clipboard_text(const framework::App& app, std::string_view text) {
  auto d = clipboard_delivery(app);
  if (!d) return std::unexpected(std::string("Clipboard unavailable"));
  return d->set_clipboard_text(text);
}

bool is_terminal_window(const framework::App& app) {
  auto d = clipboard_delivery(app);
  return d && d->is_terminal_window();
}

namespace {

// Where the clipboard's content stands after a hand-over that was not confirmed; `lost` tells
// whether it surely ends with the program.
std::string after_unconfirmed_hand_over(const platform::ClipboardHandOverReport& r, bool& lost) {
  using O = platform::ClipboardOwner;
  lost = false;
  switch (r.owner_after) {
    case O::Manager: return "the clipboard manager owns the clipboard now";
    case O::Other: return "another program owns the clipboard now";
    case O::Nobody: lost = true; return "nobody owns the clipboard now";
    case O::Program: break;
  }
  if (!r.manager_read)
    return "the program still owned the clipboard at exit: its content ends with the program unless the manager kept a copy of its own";
  if (*r.manager_read)
    return "the program still owned the clipboard at exit; the manager had read its content before it was asked and may keep a copy of its own";
  lost = true;
  return "the program still owned the clipboard at exit and the manager had not read its content: it ends with the program";
}

}  // namespace

platform::ClipboardHandOverReport keep_clipboard_at_exit(platform::Clipboard& clipboard, core::Millis limit) {
  using H = platform::ClipboardHandOver;
  const platform::ClipboardHandOverReport report = clipboard.hand_over_to_manager(limit);
  bool lost = false;
  switch (report.outcome) {
    case H::NotOwner: break;
    case H::NoManager:
      clipboard_log().info("[Clipboard] no clipboard manager runs; the clipboard content ends with the program");
      break;
    case H::Saved:
      clipboard_log().info("[Clipboard] clipboard content handed to the clipboard manager: it confirmed after {} ms",
                           report.waited.count());
      break;
    case H::Refused: {
      const std::string after = after_unconfirmed_hand_over(report, lost);
      clipboard_log().warn("[Clipboard] the clipboard manager refused to keep the clipboard content; {}", after);
      break;
    }
    case H::NoAnswer: {
      const std::string after = after_unconfirmed_hand_over(report, lost);
      clipboard_log().log(lost ? spdlog::level::warn : spdlog::level::info,
                          "[Clipboard] the clipboard manager did not answer within {} ms; {}", limit.count(), after);
      break;
    }
  }
  return report;
}

}  // namespace pelzan::delivery

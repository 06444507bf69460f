// A small clipboard manager for tests, by the freedesktop convention: it owns the
// CLIPBOARD_MANAGER selection, and when a clipboard owner asks it to SAVE_TARGETS it reads
// those targets from the CLIPBOARD, takes the CLIPBOARD itself and serves what it saved to
// later readers, then answers the owner. It can also be told never to answer (a hung manager),
// and to watch the clipboard as most managers do: on every change of the CLIPBOARD's owner it
// asks the new owner for its TARGETS and its text. Without the CLIPBOARD_MANAGER selection it is
// a clipboard monitor of that kind.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/x_session.hpp"

namespace pelzan::platform::testing {

// A real clipboard manager, xfce4-clipman, on the session's desktop (its settings in the
// session's home, no session bus): it owns CLIPBOARD_MANAGER and reads every new owner's text,
// but never answers SAVE_TARGETS. Ready once it owns CLIPBOARD_MANAGER; stopped when dropped.
std::expected<std::unique_ptr<Child>, std::string> start_xfce4_clipman(const XSession& session);

class ClipboardManager {
 public:
  struct Options {
    bool answer = true;                 // false: takes the request and never answers
    bool watch = false;                 // reads every new CLIPBOARD owner's text
    bool own_manager_selection = true;  // false: does not own CLIPBOARD_MANAGER (a monitor)
  };
  static std::expected<std::unique_ptr<ClipboardManager>, std::string> start(const std::string& display, Options options);
  static std::expected<std::unique_ptr<ClipboardManager>, std::string> start(const std::string& display) {
    return start(display, Options{});
  }
  ~ClipboardManager();

  // SAVE_TARGETS requests received so far.
  int requests() const { return requests_.load(); }
  // Texts read from new CLIPBOARD owners while watching.
  int texts_read() const { return texts_read_.load(); }
  // The targets it saved from the last request, by name.
  std::map<std::string, std::string> saved() const;

 private:
  ClipboardManager() = default;
  void run();
  void* display_ = nullptr;
  unsigned long window_ = 0;
  Options options_;
  int wake_[2] = {-1, -1};
  int xfixes_event_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> texts_read_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> saved_;
};

}  // namespace pelzan::platform::testing

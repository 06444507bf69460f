// The system clipboard (on X11 the CLIPBOARD selection, served by an owner of our own) and the
// primary selection. The change counter stands in for a clipboard sequence number: it moves
// on every change of the clipboard's owner or contents, ours included, and reading it right
// after a write of ours already counts that write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelzan::platform {

// One representation the clipboard offered, with its bytes.
struct ClipboardFormat {
  std::string target;  // what a reader asks for: "UTF8_STRING", "image/png", "text/uri-list", …
  std::string type;    // the type the data came with (often the same as `target`)
  int unit = 8;        // 8, 16 or 32: the size in bits of one item of `data`
  std::vector<std::uint8_t> data;  // 16- and 32-bit items in host byte order
  bool operator==(const ClipboardFormat&) const = default;
};

// Every representation the clipboard offered at one moment; empty when it held nothing.
struct ClipboardSnapshot {
  std::vector<ClipboardFormat> formats;
  bool empty() const { return formats.empty(); }
  const ClipboardFormat* find(std::string_view target) const;
  // The text it holds (UTF-8, then plain-text forms), if any.
  std::optional<std::string> text() const;
  bool operator==(const ClipboardSnapshot&) const = default;
};

// A snapshot that holds `text` as the usual text forms.
ClipboardSnapshot text_snapshot(std::string_view text);

// What became of the clipboard's content when its owner asked a clipboard manager to keep it.
enum class ClipboardHandOver {
  NotOwner,   // this program did not own the clipboard: nothing to hand over
  NoManager,  // no clipboard manager runs: the content goes with this program
  Saved,      // the manager took the content and owns the clipboard now
  Refused,    // the manager answered that it could not take it
  NoAnswer,   // the manager did not answer in time
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Before this program ends: when it owns the clipboard, asks the running clipboard manager
  // (on X11 the owner of the CLIPBOARD_MANAGER selection, by the freedesktop convention) to
  // take every offered target (SAVE_TARGETS), serving the manager's requests meanwhile, and
  // waits at most `limit` for its answer. Back ends without a manager answer NotOwner.
  virtual ClipboardHandOver hand_over_to_manager(std::chrono::milliseconds limit) {
    (void)limit;
    return ClipboardHandOver::NotOwner;
  }

  // The clipboard's text; nothing when it holds no text. Invalid UTF-8 is replaced by U+FFFD.
  // An error when the owner cannot be asked or does not answer.
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;

  // Puts `text` on the clipboard as ordinary text and answers the change counter as it stands
  // after the write.
  virtual std::expected<std::uint32_t, std::string> set_text(std::string_view text) = 0;

  // Empties the clipboard (nobody owns it afterwards).
  virtual std::expected<void, std::string> clear() = 0;

  // Every target the clipboard offers, with its bytes (bookkeeping targets such as TARGETS
  // and TIMESTAMP left out). Targets that cannot be read are left out too.
  virtual std::expected<ClipboardSnapshot, std::string> snapshot() = 0;

  // Offers the snapshot's formats again, exactly as captured; an empty snapshot empties the
  // clipboard. Answers the change counter after the write.
  virtual std::expected<std::uint32_t, std::string> restore(const ClipboardSnapshot& snapshot) = 0;

  // The change counter (wraps at 2^32).
  virtual std::uint32_t change_count() = 0;

  // The text of the primary selection (what is selected now), if any.
  virtual std::expected<std::optional<std::string>, std::string> read_primary_text() = 0;
};

}  // namespace pelzan::platform

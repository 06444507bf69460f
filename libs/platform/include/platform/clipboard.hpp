// The system clipboard (on X11 the CLIPBOARD selection, served by an owner of our own) and the
// primary selection. The change counter stands in for a clipboard sequence number: it moves
// on every change of the clipboard's owner or contents, ours included, and reading it right
// after a write of ours already counts that write. The primary selection has a counter of its
// own.
//
// A paste is a request: the application that pastes asks the selection's owner for the text.
// The owner also sees the requests of clipboard managers and monitors, which ask on every change
// of owner; the read watch tells the two apart, so that a paste can know whether an
// application took the text it offered.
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
// The phases of a read watch around one paste.
enum class ReadWatch {
  Off,       // requests are neither counted nor learnt
  Learning,  // the text is being offered, no key has been sent: who asks now watches every change
  Counting,  // the paste keys are on their way: requests of others than watchers count as reads
};

enum class ClipboardHandOver {
  NotOwner,   // this program did not own the clipboard: nothing to hand over
  NoManager,  // no clipboard manager runs: the content goes with this program
  Saved,      // the manager confirmed that it took the content
  Refused,    // the manager answered that it could not take it
  NoAnswer,   // the manager did not answer in time
};

// Who owned the clipboard once a hand-over had ended.
enum class ClipboardOwner {
  Program,  // still this program: the content ends with it unless the manager kept a copy
  Manager,  // the running clipboard manager
  Other,    // another program
  Nobody,
};

// What a hand-over found, for the line the program's end logs.
struct ClipboardHandOverReport {
  ClipboardHandOver outcome = ClipboardHandOver::NotOwner;
  std::chrono::milliseconds waited{0};  // how long the answer was waited for
  // After the wait (NotOwner and NoManager: not asked).
  ClipboardOwner owner_after = ClipboardOwner::Nobody;
  // Whether the manager had already read the content before it was asked (managers that watch
  // the clipboard read every new owner's text); nothing when the back end cannot tell.
  std::optional<bool> manager_read;
  bool operator==(const ClipboardHandOverReport&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Before this program ends: when it owns the clipboard, asks the running clipboard manager
  // (on X11 the owner of the CLIPBOARD_MANAGER selection, by the freedesktop convention) to
  // take every offered target (SAVE_TARGETS), serving the manager's requests meanwhile, and
  // waits at most `limit` for its answer; then looks who owns the clipboard. Back ends without
  // a manager answer NotOwner.
  virtual ClipboardHandOverReport hand_over_to_manager(std::chrono::milliseconds limit) {
    (void)limit;
    return {};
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

  // Puts `text` on the primary selection (where terminals paste from with Shift+Insert) and
  // answers the primary selection's change counter after the write.
  virtual std::expected<std::uint32_t, std::string> set_primary_text(std::string_view text) = 0;
  // Gives up the primary selection when this program holds it (nobody owns it afterwards).
  virtual std::expected<void, std::string> clear_primary() = 0;
  virtual std::uint32_t primary_change_count() = 0;

  // Moves the read watch to `phase` once every request that has reached the owner so far is
  // sorted into the phase before, and answers the number of reads counted so far. A read is a
  // request for a content target of what this program offers (CLIPBOARD or PRIMARY) made while
  // Counting by a client that is neither the running clipboard manager (the owner of
  // CLIPBOARD_MANAGER) nor a watcher (a client that asked while Learning, in this paste or an
  // earlier one). Nothing when the back end cannot see requests.
  virtual std::optional<std::uint64_t> set_read_watch(ReadWatch phase) {
    (void)phase;
    return std::nullopt;
  }
  // Waits until more than `count` reads were counted, at most `limit`; answers whether they were.
  virtual bool wait_for_read(std::uint64_t count, std::chrono::milliseconds limit) {
    (void)count;
    (void)limit;
    return true;
  }
};

}  // namespace pelzan::platform

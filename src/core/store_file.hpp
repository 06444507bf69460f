// The one rule for every store that keeps a record in a file of its own: nothing the user
// stored is lost to a damaged file.
//
//   - A file that its reader refuses (cut short, not UTF-8, the wrong JSON type, zeros) is
//     damaged: it is moved aside to "NAME.damaged-YYYYMMDD-HHMMSS" (UTC) in the same folder
//     ("…-2", "…-3" when that name is taken; never over another file), one warning names both
//     paths and the reader's error, and only then does the store answer its defaults and may
//     write a new file at the path.
//   - A file that cannot be read for another reason (permissions, a folder or other non-file at
//     the path, an I/O error) is left where it is; the error is logged once and the store does
//     not write at that path for the rest of the run (StoreFile::check_writable).
//   - A damaged file that cannot be moved aside counts as unreadable: it is left as it is.
//   - A file of another account at the path, a link to one, or a link another account made
//     (whatever it leads to) is never read or written through: it is moved aside like a damaged
//     file (a link is moved itself, so what it leads
//     to is never touched), with one warning naming both paths and the cause, and the store
//     starts anew with its defaults. When it cannot be moved it counts as unreadable.
//
// A store keeps one StoreFile for its file, loads through it and asks check_writable before
// every write.
#pragma once

#include <spdlog/fwd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/data_file.hpp"

namespace pelzan::core {

// The largest store file that is read: far above any real store's size.
inline constexpr std::uintmax_t kStoreFileLimit = std::uintmax_t{64} << 20;

// The one reader of every store file: the whole file at `path`; nothing when no file is there.
// Only a regular file is read (a link to one is followed); a folder, FIFO, device or socket is
// refused without being opened, and a file larger than kStoreFileLimit is refused ("larger than
// N bytes") without reading more than the limit. Other failures answer "<reason> (os error N)".
// Only the user's own file is read (foreign_file_cause, checked on the path and again on what
// was opened): a file of another account, a link to one, or a link another account made is
// moved aside under the damaged
// name with one warning (the default logger's, "[Store] …"), and the answer is that no file is
// there; when it cannot be moved, the answer is the cause followed by ", which could not be moved
// aside: <reason>", logged once per run and path.
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path);

// The same for a reader that treats a missing file and one that cannot be read alike: the
// bytes, or nothing.
std::optional<std::string> read_store_file_or_nothing(const std::filesystem::path& path);

// The reader for a process that changes nothing in the data folders (the tool server): a file
// of another account, or a link to one, is refused with its cause and left where it is.
std::expected<std::optional<std::string>, std::string> read_store_file_read_only(const std::filesystem::path& path);

// What is at `path` when it is a link another account made (whatever it leads to, and also when
// the user's own link there leads on through one), or a regular file (once a link is followed)
// that is not the user's own (its owner is not the process's effective user): "a link made by
// another account", "a link to a file of another account" or "a file of another account", with
// the owner and, for a link, where it leads in parentheses. Nothing when the path holds the
// user's own file (or the user's own link to it), no regular file, or nothing at all.
std::optional<std::string> foreign_file_cause(const std::filesystem::path& path);

// The short form of foreign_file_cause's answers, for matching: they all begin with one of these.
inline constexpr std::string_view kForeignLinkCause = "a link to a file of another account";
inline constexpr std::string_view kForeignFileCause = "a file of another account";
inline constexpr std::string_view kForeignLinkMadeCause = kLinkMadeByOther;

// The files SQLite keeps beside a database file: its rollback journal, write-ahead log and
// shared memory ("history.db-wal").
inline constexpr std::array<std::string_view, 3> kDatabaseCompanions{"-journal", "-wal", "-shm"};

// The first of the database file `db` and its companions that foreign_file_cause finds not the
// user's own, with its cause: SQLite would read and write through it.
struct ForeignFile {
  std::filesystem::path path;
  std::string cause;
};
std::optional<ForeignFile> foreign_database_file(const std::filesystem::path& db);

// Moves `from` to `to` unless something is at `to`. Answers 0, or the errno (EEXIST when
// something is there).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "NAME.damaged-YYYYMMDD-HHMMSS" beside `path`, for the UTC time `when`.
std::filesystem::path damaged_file_name(const std::filesystem::path& path, WallTime when);

// Whether `name` (a file name, no folder) is one that set_aside_damaged_file gives: it ends in
// ".damaged-YYYYMMDD-HHMMSS", maybe followed by "-N". What was moved aside under it is never
// looked into, followed or moved again by the program's walks of its folders.
bool is_damaged_name(std::string_view name);

// Moves `path` to the first free damaged name for `when` (the name above, then "-2", "-3", …).
// Never replaces a file. Answers the new path, or "<reason> (os error N)".
std::expected<std::filesystem::path, std::string> set_aside_damaged_file(const std::filesystem::path& path,
                                                                         WallTime when);

// A folder the program keeps inside its data folders ("tmp", "models", "logs", …) follows the same
// rule as a store's file. keep_private_folder(dir) answers when `dir` may be used:
//   - a folder of the user's own, or the user's own link to one (with no link another account
//     made on the way), is used as it is;
//   - nothing at all: a private folder (kPrivateFolderMode) is made, with any missing parents;
//   - anything else at the path — a link another account made (whatever it leads to), a folder
//     of another account, the user's own link to nowhere, to a file or to a folder of another
//     account, a file, a FIFO, a socket, a device — is moved aside under the damaged name (a link
//     is moved itself: what it leads to is never touched), with one warning (the default
//     logger's, "[Store] …") naming both paths and the cause, and a new private folder is made.
// What cannot be moved aside, a link another account made further up the way (a folder of the
// path, not the path's to move), a link that leads nowhere further up the way (the user's own:
// nothing is made until it leads to a folder, and it is the thing told), and a folder of the
// user's own that this program may not open (no read or search permission for it: mode 000; it
// may hold the user's files, so it is left as it is) are not used: the answer is its cause, logged once per run and path together with
// what does not work because of it (the unusable-folder hook's answer). Failures of the file
// system (a read-only or full disk) answer their errno.
// What a kept folder is to the program. A data folder (the data folder itself, "User Data", the
// application data folder) holds everything else the program keeps: the user's own link there
// that leads nowhere (a drive not mounted yet, a folder moved) is left as it is and refused,
// since a new folder in its place would hide the user's data behind an empty one.
enum class KeptFolderRole { Inner, DataFolder };

struct KeptFolderFailure {
  int error = 0;            // errno of the failed step; 0 when the failure is what stands there
  bool left_there = false;  // something not to be used stands at the path (or on the way) still
  std::string cause;        // the whole text: "<path> is <cause>, which could not be moved aside: …"
                            // or "<system text> (os error N)"
  const std::string& text() const { return cause; }
};
std::expected<void, KeptFolderFailure> keep_private_folder(const std::filesystem::path& dir,
                                                           KeptFolderRole role = KeptFolderRole::Inner);

// Told the first time in a run that keep_private_folder refuses a folder: the folder, what stands
// in the way (the folder itself, or another account's link further up, which may keep several
// folders from use) and the whole cause. It answers what does not work because of it ("no crash
// report is written"), which the one log line names; empty when it has nothing to add. The
// program installs it first thing at start to tell the user in its main window too; it may be
// called on any thread.
using UnusableFolderHook = std::function<std::string(
    const std::filesystem::path& dir, const std::filesystem::path& blocker, const std::string& cause)>;
void set_unusable_folder_hook(UnusableFolderHook hook);

// Tells that the folder `dir` is refused, the first time in a run for it: the hook above (`dir`,
// `blocker`, `text`), then one log line "[Store] TEXT; IN_THIS_RUN: WHAT" (WHAT the hook's answer).
// keep_private_folder tells its folders so, and core::make_own_folder the folders it refuses
// outside the data folders.
inline constexpr std::string_view kDataFolderRefused = "it is not used as a folder of the data in this run";
inline constexpr std::string_view kOutsideFolderRefused = "nothing is made or written there in this run";
void tell_refused_folder(const std::filesystem::path& dir, const std::filesystem::path& blocker,
                         const std::string& text, std::string_view in_this_run);

// The same for a model file the program loads from its models folder (or a file it reads or
// writes there under a fixed name): when foreign_file_cause finds it not the user's own, when it
// is a folder, FIFO, socket or device of another account, or (for a file only the program itself
// makes: `no_links`) when it is any link at all, it is moved aside with one warning under `tag` and the answer names the cause and where it went (nothing is then at the
// path); nothing when the file is the user's own or nothing is there. When it cannot be moved the
// answer says so, and the file must still not be used: `moved` tells.
struct SetAsideFile {
  std::string cause;
  bool moved = false;
  std::filesystem::path kept;  // where it went, when moved
};
std::optional<SetAsideFile> set_aside_if_foreign(const std::filesystem::path& path, std::string_view tag,
                                                 bool no_links = false);

// What a load found.
struct StoreFileLoad {
  enum class State {
    Missing,     // no file: the store answers its defaults
    Read,        // the reader took the file
    SetAside,    // damaged, moved to `set_aside_path`: the store answers its defaults
    Unreadable,  // left where it is: the store answers its defaults and must not write there
  };
  State state = State::Missing;
  std::string error;  // the reader's or the file system's error (SetAside, Unreadable)
  std::filesystem::path set_aside_path;

  bool may_write() const { return state != State::Unreadable; }
};

class StoreFile {
 public:
  // The reader takes the file's bytes; its error marks the file damaged.
  using Reader = std::function<std::expected<void, std::string>(std::string_view bytes)>;
  using LoggerSource = std::function<std::shared_ptr<spdlog::logger>()>;

  // What becomes of a file that cannot be read (permissions, a folder or other non-file at the
  // path, larger than the bound, an I/O error).
  enum class Unreadable {
    LeftAsItIs,  // left where it is, and not written at for the rest of the run
    // Moved aside under the damaged name like a damaged file (a link is moved itself), with one
    // warning naming both paths and the error, for a store whose record is worth less than the
    // next one written; one that cannot be moved is left as it is, as above.
    SetAside,
  };

  // `tag` opens the log lines ("[Settings]"); `logger` is asked for the logger at each line.
  StoreFile(std::string tag, LoggerSource logger, Unreadable unreadable = Unreadable::LeftAsItIs);

  // Reads `path` under the rule above. A path found unreadable earlier in this run is not read
  // again and not logged again: it answers Unreadable at once.
  StoreFileLoad load(const std::filesystem::path& path, const Reader& reader);

  // Before a write at `path`: the refusal when this run found the file there unreadable.
  std::expected<void, std::string> check_writable(const std::filesystem::path& path) const;

  // The clock of the damaged names (the system clock unless set).
  void set_clock(std::shared_ptr<const Clock> clock);

  // Tests: forgets the unreadable paths and puts the system clock back.
  void reset();

 private:
  std::string tag_;
  LoggerSource logger_;
  Unreadable unreadable_policy_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> unreadable_;  // path -> the error found
  std::shared_ptr<const Clock> clock_;
};

}  // namespace pelzan::core

// The folder sync pass and its commands: the chosen folder's checks, receiving revisions and
// tombstones, pushing tombstones and settled recordings, deleting superseded files.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "framework/event.hpp"
#include "framework/plugins/dialog.hpp"
#include "recorder/errors.hpp"
#include "recorder/sync.hpp"
#include "text/text.hpp"

namespace pelzan::recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReselect = "RECORDER_SYNC_RESELECT_FOLDER";
constexpr std::string_view kUnavailable = "RECORDER_SYNC_FOLDER_UNAVAILABLE";
constexpr std::string_view kInvalidFolder = "RECORDER_SYNC_INVALID_FOLDER";

std::string unavailable(std::string_view why) { return std::string(kUnavailable) + ": " + std::string(why); }

std::string folder_error_code(const SyncIoError& e) {
  if (e.kind == SyncIoError::Kind::NotFound || e.kind == SyncIoError::Kind::NotADirectory) return std::string(kReselect);
  return unavailable(e.text);
}

SyncIo<std::string> resolve_path(const fs::path& p) {
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) {
    const int e = errno;
    return std::unexpected(SyncIoError{e == ENOENT    ? SyncIoError::Kind::NotFound
                                       : e == ENOTDIR ? SyncIoError::Kind::NotADirectory
                                                      : SyncIoError::Kind::Other,
                                       std::generic_category().message(e)});
  }
  return std::string(resolved);
}

bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// `inner` is `outer` or lies inside it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool settled(RecordStatus s) { return !in_progress(s); }

std::uint64_t recount_pending(RecorderStore& store) {
  std::uint64_t n = 0;
  if (auto rows = list_recordings_with_revision(store))
    for (const auto& [r, rev] : *rows)
      if (settled(r.status)) ++n;
  if (auto tombs = list_tombstones(store)) n += tombs->size();
  return n;
}

// The checks and the settings of a picked folder; an error fails the command.
std::expected<void, std::string> adopt_picked_folder(RecorderStore& store, RecorderSyncSettings& settings,
                                                     const std::string& picked) {
  const fs::path path(picked);
  if (!path.is_absolute() || has_dot_dot(path)) return code_failure(kInvalidFolder);
  auto canon = resolve_path(path);
  if (!canon) return std::unexpected(unavailable(canon.error().text));
  auto recorder = resolve_path(store.dir);
  if (!recorder) return std::unexpected(unavailable(recorder.error().text));
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return code_failure(kInvalidFolder);
  if (within(fs::path(*canon), fs::path(*recorder))) return code_failure(kInvalidFolder);
  if (!text::is_valid_utf8(*canon)) return code_failure(kInvalidFolder);
  if (auto dir = ensure_sync_dir(*canon, true); !dir) return std::unexpected(unavailable(dir.error().text));
  if (settings.folder == *canon && settings.identity) return {};
  RecorderSyncSettings next;
  next.folder = *canon;
  next.identity = true;
  if (auto r = write_sync_settings(store, next); !r) return std::unexpected(r.error());
  settings = std::move(next);
  return {};
}

// The configured folder's sync directory, or the run's error.
std::expected<fs::path, std::string> reach_configured_folder(const RecorderSyncSettings& settings) {
  if (!settings.identity) return code_failure(kReselect);
  auto canon = resolve_path(*settings.folder);
  if (!canon) return std::unexpected(folder_error_code(canon.error()));
  if (fs::path(*canon) != fs::path(*settings.folder)) return code_failure(kReselect);
  auto dir = ensure_sync_dir(*settings.folder, false);
  if (!dir) return std::unexpected(folder_error_code(dir.error()));
  return *dir;
}

void emit_main(const framework::App& app, std::string_view event) {
  (void)app.emit_to(framework::EventTarget::window("main"), event);
}

}  // namespace

core::Poisonable<bool>& recorder_sync_lock() {
  static core::Poisonable<bool> lock{false};
  return lock;
}

std::expected<void, std::string> merge_sync_folder(RecorderStore& store, const fs::path& dir, RunCounters& counters) {
  std::set<std::string> failed;
  std::set<std::string> tombstoned;
  std::map<std::string, std::pair<std::int64_t, std::string>> newest;
  auto file_failure = [&](const std::string& id, std::string_view text) {
    failed.insert(id);
    if (!counters.first_error)
      counters.first_error = "RECORDER_SYNC_FILE_FAILED (" + id + "): " + std::string(text);
  };

  // 1. Scan.
  auto index = scan_sync_dir(dir, counters.first_error);
  if (!index) return std::unexpected(index.error());

  // 2. Receive.
  for (const auto& [id, item] : *index) {
    if (item.tombstone) {
      if (auto checked = check_tombstone_file(dir, id); !checked) {
        file_failure(id, checked.error());
        continue;
      }
      tombstoned.insert(id);
      auto outcome = apply_remote_tombstone(store, id);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == TombstoneOutcome::Deleted) ++counters.received;
      if (*outcome == TombstoneOutcome::Busy) failed.insert(id);
    } else if (!item.revisions.empty()) {
      const auto& [revision, digest] = *item.revisions.rbegin();
      auto checked = check_revision_file(dir, id, revision, digest);
      if (!checked) {
        file_failure(id, checked.error());
        continue;
      }
      auto outcome = apply_remote_entry(store, checked->first, checked->second);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == EntryOutcome::Applied) ++counters.received;
      if (*outcome == EntryOutcome::Busy) failed.insert(id);
      newest[id] = {revision, digest};
    }
  }

  // 3. Push tombstones, clean up after them.
  auto tombstones = list_tombstones(store);
  if (!tombstones) return std::unexpected(tombstones.error());
  for (const auto& [id, purge_audio] : *tombstones) {
    if (!is_recording_id(id)) return code_failure("RECORDER_INVALID_ID");
    if (!tombstoned.contains(id)) {
      if (auto w = write_sync_file(dir, tombstone_file_name(id), tombstone_text(id)); !w) {
        file_failure(id, w.error().text);
        continue;
      }
      ++counters.sent;
      tombstoned.insert(id);
    }
    if (auto it = index->find(id); it != index->end()) {
      for (const auto& [revision, digest] : it->second.revisions)
        if (auto r = remove_sync_file(dir, revision_file_name(id, revision, digest), it->second.placeholders); !r)
          file_failure(id, r.error().text);
      for (const auto& temp : it->second.temporaries)
        if (auto r = remove_sync_file(dir, temp, it->second.placeholders); !r) file_failure(id, r.error().text);
    }
    if (purge_audio) {
      auto audio = audio_path_in_dir(store.dir, id);
      if (!audio) {
        file_failure(id, audio.error());
        continue;
      }
      if (::unlink(audio->c_str()) != 0 && errno != ENOENT) {
        file_failure(id, std::generic_category().message(errno));
        continue;
      }
      auto st = store.db.prepare("UPDATE recorder_tombstones SET purge_audio = 0 WHERE id = ?1");
      std::expected<void, std::string> b = st ? std::expected<void, std::string>{} : std::unexpected(st.error());
      if (b) b = st->bind(1, std::string_view(id));
      if (b) b = st->run();
      if (!b) return std::unexpected(std::string(kStoreFailed) + b.error());
    }
  }

  // 4. Send settled recordings.
  auto rows = list_recordings_with_revision(store);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [record, revision] : *rows) {
    if (!settled(record.status)) continue;
    const std::string& id = record.id;
    auto it = index->find(id);
    if (failed.contains(id) || (it != index->end() && it->second.tombstone) || tombstoned.contains(id)) continue;
    auto encoded = encode_sync_file(entry_from_recording(record, revision));
    if (!encoded) return std::unexpected(encoded.error());
    const std::pair<std::int64_t, std::string> mine{revision, encoded->second};
    if (auto n = newest.find(id); n == newest.end() || n->second != mine) {
      if (auto w = write_sync_file(dir, revision_file_name(id, revision, encoded->second), encoded->first); !w) {
        file_failure(id, w.error().text);
        continue;
      }
      ++counters.sent;
    }
    if (it != index->end()) {
      for (const auto& older : it->second.revisions) {
        if (!(older < mine)) break;
        if (auto r = remove_sync_file(dir, revision_file_name(id, older.first, older.second), it->second.placeholders);
            !r)
          file_failure(id, r.error().text);
      }
    }
  }

  counters.pending = failed.size();
  return {};
}

std::expected<RecorderSyncResult, std::string> run_recorder_sync(const std::optional<std::string>& picked) {
  auto lock = recorder_sync_lock().lock();
  if (!lock) return std::unexpected(lock.error());
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  auto settings = read_sync_settings(*store);
  if (!settings) return std::unexpected(settings.error());
  if (picked) {
    if (auto r = adopt_picked_folder(*store, *settings, *picked); !r) return std::unexpected(r.error());
  }
  if (!settings->folder) return code_failure("RECORDER_SYNC_NOT_CONFIGURED");

  RunCounters counters;
  std::optional<std::string> error;
  bool finished = false;
  auto dir = reach_configured_folder(*settings);
  if (!dir) {
    error = dir.error();
  } else {
    auto merged = merge_sync_folder(*store, *dir, counters);
    finished = merged.has_value();
    error = counters.first_error ? counters.first_error : (merged ? std::nullopt : std::optional(merged.error()));
  }
  if (!finished) counters.pending = recount_pending(*store);

  RecorderSyncSettings next = *settings;
  if (!error) next.last_sync_at = now_ms();
  next.error = error;
  if (auto saved = write_sync_settings(*store, next); !saved && !error) error = saved.error();

  RecorderSyncResult out;
  out.folder = *settings->folder;
  out.last_sync_at = next.last_sync_at;
  out.error = error;
  out.sent = counters.sent;
  out.received = counters.received;
  out.pending = counters.pending;
  return out;
}

std::expected<std::optional<RecorderSyncResult>, std::string> recorder_sync(const framework::Window& window,
                                                                            bool pick_folder, const std::string& lang) {
  const framework::App app = window.app();
  std::optional<std::string> picked;
  if (pick_folder) {
    auto dialogs = app.plugin<framework::Dialogs>();
    if (!dialogs) return code_failure(kUnavailable);
    framework::DialogRequest request;
    request.kind = framework::DialogRequest::Kind::Open;
    request.directory = true;
    request.title = lang.size() >= 2 && lang.starts_with("zh") ? "选择同步文件夹…" : "Choose sync folder…";
    request.parent_window = window.label();
    auto answer = dialogs->blocking_show(std::move(request));
    if (!answer) return code_failure(kUnavailable);
    if (answer->paths.empty()) return std::optional<RecorderSyncResult>{};
    const std::string& chosen = answer->paths.front();
    if (chosen.empty() || chosen.find('\0') != std::string::npos || chosen.find("://") != std::string::npos)
      return code_failure(kInvalidFolder);
    picked = chosen;
  }
  std::expected<RecorderSyncResult, std::string> result;
  try {
    result = app.runtime().run_blocking([picked] { return run_recorder_sync(picked); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the sync task ended without a result: ") + e.what());
  }
  if (!result) return std::unexpected(result.error());
  if (result->received >= 1) emit_main(app, "recorder-changed");
  emit_main(app, "recorder-sync-changed");
  return std::optional<RecorderSyncResult>(std::move(*result));
}

RecorderSyncStatus recorder_sync_status() {
  RecorderSyncStatus out;
  auto store = open_recorder_store();
  if (!store) {
    out.error = store.error();
    return out;
  }
  auto settings = read_sync_settings(*store);
  if (!settings) {
    out.error = settings.error();
    return out;
  }
  out.folder = settings->folder;
  out.last_sync_at = settings->last_sync_at;
  out.error = settings->error;
  out.requires_reselect = settings->folder && (!settings->identity || settings->error == kReselect);
  return out;
}

std::expected<void, std::string> recorder_sync_disconnect_job() {
  auto lock = recorder_sync_lock().lock();
  if (!lock) return std::unexpected(lock.error());
  auto store = open_recorder_store();
  if (!store) return std::unexpected(store.error());
  return write_sync_settings(*store, RecorderSyncSettings{});
}

std::expected<void, std::string> recorder_sync_disconnect() {
  try {
    return core::Runtime::global().run_blocking([] { return recorder_sync_disconnect_job(); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the disconnect task ended without a result: ") + e.what());
  }
}

}  // namespace pelzan::recorder

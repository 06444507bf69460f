// The scanner of the speech-model directories: the model storage directory, the folders the
// user listed in customAsrModelDirs (read from config.json on every scan) and the model
// folder among the program's resources. Every GGUF file whose name carries a quantisation tag
// becomes a model list entry; the files of one model are merged into one entry that knows all
// its quantisations, and a model found in several directories is listed once, in its most
// precise quantisation. Files of built-in models take their display data from the presets.
//
// The scan never fails: problems are logged and leave directories out.
//
// Scan cache. Reading a file's capabilities opens it and reads at least 64 KiB of it (up to
// 16 MiB), so a cache remembers what each directory listing and each file gave: a listing is
// reused while the directory's modification time is unchanged, a file's entry while its size
// and modification time are unchanged. Changes younger than a few seconds are never trusted
// (file-system timestamps are coarse), so a directory or file changed just before or during a
// scan is read again. The answers are the same with and without the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/model_list_entry.hpp"

namespace pelzan::asr {

// Precision rank of a quantisation tag (letter case ignored): f32 100 … q2_k 30; 0 for any
// other text.
int quant_precision_rank(std::string_view tag);

// The entry of one model file, or nothing when its name carries no quantisation tag.
std::optional<AsrModelEntry> build_asr_model_entry(const std::filesystem::path& path,
                                                   std::span<const AsrModelEntry> presets);

// Remembers what directory listings and model files gave (see the header comment). Safe to
// share between threads.
class ScanCache {
 public:
  ScanCache();
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  void clear();
  // Entries built from a model file (capabilities read) and directories listed through this
  // cache since it was made or cleared.
  std::uint64_t files_read() const;
  std::uint64_t directories_listed() const;

  struct State;

 private:
  friend struct ScanAccess;
  std::unique_ptr<State> state_;
};

// The cache of the process, used by scan_asr_model_dirs() without arguments.
ScanCache& process_scan_cache();

// The entries of the model files in `dir` and below it, one per file, in walking order:
// files at `depth` and, while depth is below 2, in the subdirectories. A null cache reads
// everything afresh.
std::vector<AsrModelEntry> collect_gguf_model_files(const std::filesystem::path& dir, unsigned depth,
                                                    ScanCache* cache = nullptr);

// One entry for the files of one model: the most precise file's entry with downloadedQuants,
// activeQuant and quantPaths filled from all of them.
AsrModelEntry merge_quant_variants(std::string_view key, std::vector<AsrModelEntry> entries);

// One merged entry per model found in `dir` and below it, in the order their first file was
// found.
std::vector<AsrModelEntry> scan_asr_model_dir(const std::filesystem::path& dir, ScanCache* cache = nullptr);

// All models of all model directories. The first form uses the process cache; `cache` may be
// null to read everything afresh.
std::vector<AsrModelEntry> scan_asr_model_dirs();
std::vector<AsrModelEntry> scan_asr_model_dirs(ScanCache* cache);

// The models folder follows the rule of the data folders: what another account left there is
// neither offered nor loaded. set_aside_foreign_models moves aside (core::set_aside_if_foreign,
// one warning each, "[Scanner] …") every model file in `dir` and its folders down to the
// scanner's depth that is not the user's own or is a link another account made, every link or
// folder there that another account made, and any link at a download's partial file's name
// (core::partial_download_path); it answers what was found (moved or, when it could not be
// moved, left, and then still never offered). scan_asr_model_dirs runs it on the models folder
// before it scans, and leaves out what it found. What was moved aside keeps its damaged name
// (core::is_damaged_name) in the folder: no scan, in any model folder, looks into it, follows it,
// offers it or moves it again.
std::vector<std::filesystem::path> set_aside_foreign_models(const std::filesystem::path& dir);

// What set_aside_foreign_models found in this run, each path once (its latest finding).
struct SetAsideModel {
  std::filesystem::path path;
  std::string cause;
  std::optional<std::filesystem::path> kept;  // where it went; nothing when it could not be moved
};
std::vector<SetAsideModel> models_set_aside();

// For the answer that a model is not available: when the models folder's rule found anything in
// this run, "; what another account left in the models folder is never offered or loaded: P is
// CAUSE, moved aside as KEPT; …" (a model the user chose there is gone for that reason); else
// nothing.
std::string unavailable_model_note();

// For a model file about to be loaded: when `path` lies in the models folder (models_dir) and is
// not the user's own (core::set_aside_if_foreign), it is moved aside and the answer is why it is
// not loaded; nothing for a file of the user's own and for files of other folders (the user's own
// custom folders, the models delivered with the program).
std::optional<std::string> foreign_model_refusal(const std::filesystem::path& path);

// Two directory texts name the same directory when their components are equal: "/" and "\"
// both separate, repeated and trailing separators and "." components do not count; letter
// case does; links and ".." are not resolved.
bool same_directory(std::string_view a, std::string_view b);

}  // namespace pelzan::asr

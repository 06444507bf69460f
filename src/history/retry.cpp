// retry_history_audio: a record's stored audio recognised again.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "dictation/recognition.hpp"
#include "history/diary.hpp"
#include "history/history.hpp"
#include "text/text.hpp"

namespace pelzan::history {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Removes the file when it goes out of scope; a failure to remove it is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::expected<std::pair<std::string, int>, std::string> create_retry_temp_file(std::int64_t now_ms) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::random_device rd;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t suffix = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    const std::string path = fmt::format("{}/pelzan-history-retry-{}-{:016x}.wav", dir, now_ms < 0 ? 0 : now_ms, suffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<std::string, int>(path, fd);
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(os_error(last_error));
}

std::expected<std::string, std::string> retry_history_audio(config::AppServices& services, std::string_view history_id,
                                                            const std::optional<std::string>& scene_id) {
  return retry_history_audio(services, history_id, scene_id, dictation::RecognitionEnvironment{});
}

std::expected<std::string, std::string> retry_history_audio(config::AppServices& services, std::string_view history_id,
                                                            const std::optional<std::string>& scene_id,
                                                            const dictation::RecognitionEnvironment& env) {
  std::vector<std::uint8_t> wav;
  {
    auto db = open_history_audio_db();
    if (!db) return std::unexpected(db.error());
    auto read = read_history_audio_wav(*db, history_id);
    if (!read) return std::unexpected(read.error());
    wav = std::move(*read);
  }  // closed before the recognition starts

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto file = create_retry_temp_file(now);
  if (!file) return std::unexpected(file.error());
  const auto& [path, fd] = *file;
  RemoveOnExit remove(path);
  std::size_t done = 0;
  while (done < wav.size()) {
    const ssize_t n = ::write(fd, wav.data() + done, wav.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));

  dictation::TranscribeRequest request;
  request.scene_id = scene_id.value_or("default");
  request.audio_path = path;
  auto result = dictation::transcribe_audio(services, request, env);
  if (!result) return std::unexpected(result.error());
  const std::string text(text::trim(result->text));
  if (text.empty()) return std::unexpected(std::string("Nothing recognised"));

  auto db = open_history_audio_db();
  if (!db) return std::unexpected(db.error());
  auto q = db->prepare("UPDATE history_audio SET retry_text = ?2 WHERE history_id = ?1");
  if (!q) return std::unexpected(q.error());
  if (auto b = q->bind(1, history_id); !b) return std::unexpected(b.error());
  if (auto b = q->bind(2, std::string_view(text)); !b) return std::unexpected(b.error());
  if (auto r = q->run(); !r) return std::unexpected(r.error());
  return text;
}

}  // namespace pelzan::history

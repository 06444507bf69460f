#include "models/download.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include "asr/catalog.hpp"
#include "asr/gguf.hpp"
#include "asr/model_record.hpp"
#include "config/http_client.hpp"
#include "core/files.hpp"
#include "core/store_file.hpp"
#include "core/json/format.hpp"
#include "models/log.hpp"
#include "models/model_list.hpp"
#include "models/model_paths.hpp"
#include "models/zip_extract.hpp"

namespace pelzan::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr std::uint64_t kMinimumSize = 1024;
constexpr std::string_view kCancelledMarker = "cancelled by user";

std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  return asr::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_cancellation(std::string_view failure) { return failure.find(kCancelledMarker) != std::string_view::npos; }

std::string optional_json(const std::optional<std::string>& value) { return value ? json::quote_json(*value) : "null"; }

std::string some_or_none(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

void emit_quietly(const DownloadContext& context, std::string_view event, const std::string& payload) {
  if (context.emit) (void)context.emit(event, payload);
}

std::string error_payload(const std::string& error, const std::string& model_id) {
  return "{\"error\":" + json::quote_json(error) + ",\"modelId\":" + json::quote_json(model_id) + "}";
}

std::string cancelled_payload(std::uint64_t downloaded, const std::string& model_id) {
  return "{\"downloaded\":" + std::to_string(downloaded) + ",\"modelId\":" + json::quote_json(model_id) + "}";
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One attempt's state, filled from the transfer's callbacks.
struct Attempt {
  const DownloadContext& context;
  const std::string& model_id;
  const std::string& url;
  const std::optional<std::string>& source;
  const core::CancelToken& cancel;

  std::optional<std::string> failure;  // set by a callback that stopped the transfer
  bool cancelled = false;
  bool head_seen = false;
  std::string destination;
  std::string temp_path;
  int fd = -1;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest{EVP_MD_CTX_new()};
  std::chrono::steady_clock::time_point started;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  int last_percentage = 0;

  // A second descriptor of the temporary file's open file description: it keeps the lock on
  // the file after `fd` is closed, until the attempt ends (renamed or unpacked, or deleted).
  int lock_fd = -1;

  ~Attempt() {
    close_file();
    if (lock_fd >= 0) ::close(lock_fd);
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Opens the temporary file for writing, emptied, with a lock (flock) held on it for the rest
  // of the attempt, so that the start's clean-up of another process never takes it away and
  // two downloads never write one file. Answers 0 or the errno (EWOULDBLOCK: another download
  // writes it).
  int open_locked_temp() {
    close_file();
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    for (int tries = 0; tries < 8; ++tries) {
      // The partial file's name is the program's own: a link there (whoever made it) or another
      // account's file is moved aside, never written through. What is opened is never a link, a
      // FIFO or a file of another account.
      if (auto aside = core::set_aside_if_foreign(temp_path, "[Download]", true); aside && !aside->moved) return EPERM;
      const int opened =
          ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 core::kPrivateFileMode);
      if (opened < 0) {
        if (errno == ELOOP) continue;  // a link took the name meanwhile: moved aside in the next round
        return errno == ENXIO ? EINVAL : errno;
      }
      struct stat own{};
      if (::fstat(opened, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != ::geteuid() ||
          ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK) != 0 ||
          ::fchmod(opened, core::kPrivateFileMode) != 0) {
        ::close(opened);
        return EPERM;
      }
      if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(opened);
        return err;
      }
      // A clean-up may have removed the name between the open and the lock: open it again.
      struct stat held{}, named{};
      if (::fstat(opened, &held) != 0 || ::stat(temp_path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
          held.st_dev != named.st_dev) {
        ::close(opened);
        continue;
      }
      if (::ftruncate(opened, 0) != 0 || (lock_fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 0)) < 0) {
        const int err = errno;
        ::close(opened);
        return err;
      }
      fd = opened;
      return 0;
    }
    return EAGAIN;
  }

  bool on_head(const config::HttpResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) {
      failure = "HTTP error: " + config::http_status_text(head.status);
      return false;
    }
    total = 0;
    if (auto length = head.header("Content-Length")) {
      std::uint64_t value = 0;
      const std::string_view text = trim(*length);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) total = value;
    }
    downloader_log()->info("Downloading model {} ({} bytes) from {}", model_id, total, url);

    auto dest = get_model_path_from_preset(model_id);
    if (!dest) {
      failure = dest.error();
      return false;
    }
    destination = *dest;
    const fs::path parent = fs::path(destination).parent_path();
    if (!parent.empty()) {
      if (auto kept = core::keep_private_folder(parent); !kept) {
        failure = "Failed to create directory: " + (kept.error().left_there
                                                        ? kept.error().text()
                                                        : std::generic_category().message(kept.error().error));
        return false;
      }
    }
    temp_path = download_temp_path(destination);
    if (const int err = open_locked_temp(); err != 0) {
      failure = "Failed to create file: " +
                (err == EWOULDBLOCK ? "another download is writing " + temp_path : std::string(std::strerror(err)));
      return false;
    }
    started = std::chrono::steady_clock::now();
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    downloaded = 0;
    last_percentage = 0;
    return true;
  }

  bool on_body(std::string_view piece) {
    if (cancel.cancelled()) {
      cancelled = true;
      return false;
    }
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        failure = "Write error: " + std::string(std::strerror(errno));
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    downloaded += piece.size();
    report_progress();
    return true;
  }

  void report_progress() {
    int percentage = 0;
    if (total > 0) {
      const double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      percentage = static_cast<int>(std::clamp(p, 0.0, 255.0));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double speed = elapsed > 0 ? static_cast<double>(downloaded) / elapsed : 0.0;
    if (total == 0 || !(percentage == 100 || percentage >= last_percentage + 5)) return;
    last_percentage = percentage;
    if (!context.emit) return;
    std::string payload = "{\"modelId\":" + json::quote_json(model_id) + ",\"downloaded\":" + std::to_string(downloaded) +
                          ",\"total\":" + std::to_string(total) + ",\"percentage\":" + std::to_string(percentage) +
                          ",\"speed\":" + json::format_f64(speed) + ",\"source\":" + optional_json(source) + "}";
    if (auto sent = context.emit("download-progress", payload); !sent)
      downloader_log()->error("Failed to emit progress event: {}", sent.error());
  }

  std::string finish_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest.get(), out, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

  void delete_temp() {
    std::error_code ec;
    fs::remove(temp_path, ec);
  }
};

bool iequal_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::expected<std::string, std::string> run_attempt(const DownloadContext& context, const std::string& model_id,
                                                    const std::string& url, const std::optional<std::string>& source,
                                                    const core::CancelToken& cancel) {
  config::HttpClientOptions options;
  options.redirects = config::RedirectPolicy::Follow;
  options.max_redirects = 10;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(300);
  auto client = config::HttpClient::build(options);
  if (!client) return std::unexpected("Failed to create HTTP client: " + client.error());

  Attempt a{context, model_id, url, source, cancel};
  config::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Accept", "*/*"},
                     {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                     {"Accept-Encoding", "identity"}};
  request.cancel = cancel;
  // A model file goes chunk by chunk into its temporary file, whatever its size.
  request.max_body_bytes.reset();
  request.on_head = [&a](const config::HttpResponseHead& head) { return a.on_head(head); };
  request.on_body = [&a](std::string_view piece) { return a.on_body(piece); };
  auto response = client->send(request);

  // A cancel at a piece, or one that ended the transfer while it waited for data.
  if (a.cancelled || (!response && response.error().kind == config::HttpErrorKind::Cancelled && !a.failure)) {
    downloader_log()->info("[Download] Download cancelled, cleaning up temp file for {}", model_id);
    a.close_file();
    if (!a.temp_path.empty()) a.delete_temp();
    emit_quietly(context, "download-cancelled", cancelled_payload(a.downloaded, model_id));
    return std::unexpected("Download cancelled by user: " + model_id);
  }
  if (a.failure) return std::unexpected(*a.failure);
  if (!response) {
    if (a.fd < 0) return std::unexpected("Failed to start download: " + response.error().message);
    return std::unexpected("Download error: " + response.error().message);
  }
  if (a.fd < 0) return std::unexpected("Failed to start download: no answer");  // not reached: the head always runs
  if (::close(a.fd) != 0) {
    a.fd = -1;
    return std::unexpected("Write error: " + std::string(std::strerror(errno)));
  }
  a.fd = -1;

  std::error_code ec;
  const std::uintmax_t size_or_error = fs::file_size(a.temp_path, ec);
  const std::uint64_t size = ec ? 0 : size_or_error;
  if (size < kMinimumSize) {
    a.delete_temp();
    downloader_log()->error(
        "Downloaded file too small ({} bytes) for model {} - likely an HTML page or error response from URL: {}", size,
        model_id, url);
    return std::unexpected(fmt::format(
        "Downloaded file is too small ({} bytes). This may be an HTML page instead of the actual model file. Please "
        "check the download URL.",
        size));
  }

  if (const int check = ::open(a.temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); check >= 0) {
    std::uint8_t head[16] = {};
    const ssize_t got = ::read(check, head, sizeof head);
    ::close(check);
    if (got >= 0) {
      const std::string text = ascii_lower(asr::utf8_lossy(std::span(head, sizeof head)));
      if (text.find("<!doctype") != std::string::npos || text.find("<html") != std::string::npos ||
          text.find("<head") != std::string::npos) {
        a.delete_temp();
        std::string shown(trim(text));
        while (!shown.empty() && shown.back() == '\0') shown.pop_back();
        downloader_log()->error("Downloaded file appears to be HTML (starts with '{}') for model {} from URL: {}",
                                trim(shown), model_id, url);
        return std::unexpected(
            "Downloaded file appears to be an HTML page, not a model file. Please check if the download URL is correct: " + url);
      }
    }
  }

  const fs::path dest(a.destination);
  const std::string file_name = dest.filename().native();
  if (!file_name.empty() && asr::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(file_name.data()), file_name.size())) == file_name) {
    const auto expected = context.expected_sha256 ? context.expected_sha256(file_name) : asr::catalog_file_sha256(file_name);
    if (expected) {
      const std::string actual = a.finish_digest();
      if (!iequal_ascii(actual, *expected)) {
        a.delete_temp();
        downloader_log()->error("sha256 mismatch for model {} from {}: expected {}, got {}", model_id, url, *expected,
                                actual);
        return std::unexpected(fmt::format("Checksum mismatch for {} (expected {}, got {})", model_id, *expected, actual));
      }
      downloader_log()->info("sha256 verified for model {}", model_id);
    }
  }

  if (ascii_lower(url).ends_with(".zip")) {
    downloader_log()->info("Extracting zip file {} to {}", a.temp_path, a.destination);
    auto extracted = extract_zip(a.temp_path, dest);
    if (!extracted) {
      a.delete_temp();
      return std::unexpected("Failed to extract zip file: " + extracted.error());
    }
    fs::remove(a.temp_path, ec);
    if (ec) downloader_log()->warn("Failed to delete zip file: {}", ec.message());
    downloader_log()->info("Zip file extracted successfully to {}", a.destination);
  } else {
    fs::rename(a.temp_path, dest, ec);
    if (ec) return std::unexpected("Failed to save file: " + ec.message());
  }

  downloader_log()->info("Model {} downloaded successfully to {}", model_id, a.destination);
  emit_quietly(context, "download-complete",
               "{\"modelId\":" + json::quote_json(model_id) + ",\"path\":" + json::quote_json(path_text(dest)) + "}");
  return a.destination;
}

std::string sources_debug(const std::vector<config::DownloadSourceInfo>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {})", json::debug_quote(sources[i].name), sources[i].is_china_accessible, sources[i].priority);
  }
  return out + "]";
}

DownloadResult failed(const std::string& model_id, std::string error, std::optional<std::string> source) {
  return DownloadResult{false, model_id, std::nullopt, std::move(error), std::move(source)};
}

std::optional<core::CancelToken> register_download(const config::AppServices& services, const std::string& model_id) {
  if (!services.download_tasks) return core::CancelToken{};
  return services.download_tasks->register_download_task(model_id);
}

void cleanup_download(const config::AppServices& services, const std::string& model_id) {
  if (services.download_tasks) services.download_tasks->cleanup_download_task(model_id);
}

// The path of a model that is present on disk; nothing when it is not. A cached answer that
// the model is present counts only when its path really exists, so a stale cache leads to a
// download instead of an answer without a file.
std::expected<std::optional<std::string>, std::string> present_model(const config::AppServices& services,
                                                                     const std::string& model_id) {
  if (!check_model_available(model_id, std::string("transcribe_cpp"), &services)) return std::nullopt;
  auto path = get_model_path_from_preset(model_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::nullopt;
  return *path;
}

// A catalogue model that this build's recognition library cannot run is never fetched: the
// refusal, logged, or nothing.
std::optional<std::string> refused_download(const std::string& model_id) {
  const auto* model = asr::unrunnable_catalog_model(model_id);
  if (model == nullptr) return std::nullopt;
  std::string why = asr::not_on_this_platform(*model);
  downloader_log()->warn("Download refused for model {}: {}", model_id, why);
  return why;
}

}  // namespace

std::string to_json(const DownloadResult& r) {
  return std::string("{\"success\":") + (r.success ? "true" : "false") + ",\"modelId\":" + json::quote_json(r.model_id) +
         ",\"path\":" + optional_json(r.path) + ",\"error\":" + optional_json(r.error) + ",\"source\":" + optional_json(r.source) + "}";
}

std::string download_temp_path(const std::string& destination) { return core::partial_download_path(destination).string(); }

std::expected<std::string, std::string> download_model_file(const DownloadContext& context, const std::string& model_id,
                                                            const std::string& url, const std::optional<std::string>& source,
                                                            const core::CancelToken& cancel, std::uint32_t max_attempts) {
  std::string last_failure;
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    if (cancel.cancelled()) {
      downloader_log()->info("[Download] Download cancelled for model {}", model_id);
      return std::unexpected("Download cancelled by user: " + model_id);
    }
    downloader_log()->info("Download attempt {} for model {} from {}", attempt, model_id, url);
    auto done = run_attempt(context, model_id, url, source, cancel);
    if (done) return done;
    if (is_cancellation(done.error())) return done;
    last_failure = done.error();
    downloader_log()->warn("Download attempt {} failed for model {}: {}", attempt, model_id, last_failure);
    if (attempt < max_attempts) {
      const std::uint64_t seconds = std::uint64_t{attempt} * 2;
      downloader_log()->info("Retrying in {} seconds...", seconds);
      const std::chrono::milliseconds pause(seconds * 1000);
      if (context.pause)
        context.pause(pause);
      else
        std::this_thread::sleep_for(pause);
    }
  }
  return std::unexpected(fmt::format("Failed to download model {} after {} attempts: {}", model_id, max_attempts, last_failure));
}

std::expected<DownloadResult, std::string> download_model_with_source(const DownloadContext& context,
                                                                      const config::AppServices& services,
                                                                      const std::string& model_id,
                                                                      const std::vector<config::DownloadSourceInfo>& sources,
                                                                      const std::optional<std::string>& /*preferred_source*/,
                                                                      std::optional<bool> prefer_china) {
  downloader_log()->info("Starting download for model {} with {} sources, prefer_china: {}", model_id, sources.size(),
                         some_or_none(prefer_china));
  auto present = present_model(services, model_id);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (invalidate_model_cache(services))
      downloader_log()->info("[ASR] Cache invalidated for existing model: {}", model_id);
    return DownloadResult{true, model_id, **present, std::nullopt, std::nullopt};
  }
  if (auto refused = refused_download(model_id)) return std::unexpected(std::move(*refused));

  auto cancel = register_download(services, model_id);
  if (!cancel) return failed(model_id, "Download already in progress: " + model_id, std::nullopt);

  const bool flag = prefer_china.value_or(false);
  downloader_log()->info("Selecting source with prefer_china_flag: {}, sources: {}", flag, sources_debug(sources));
  const auto ordered = asr::ordered_download_sources(sources, flag);

  std::string last_failure;
  bool cancelled = false;
  for (const auto& s : ordered) {
    if (cancel->cancelled()) {
      cancelled = true;
      break;
    }
    downloader_log()->info("Trying source '{}' for model {}: {}", s.name, model_id, s.url);
    auto done = download_model_file(context, model_id, s.url, s.name, *cancel, 2);
    if (done) {
      downloader_log()->info("Download successful from source '{}' for model {}", s.name, model_id);
      cleanup_download(services, model_id);
      if (invalidate_model_cache(services))
        downloader_log()->info("[ASR] Cache invalidated for downloaded model: {}", model_id);
      return DownloadResult{true, model_id, path_text(*done), std::nullopt, s.name};
    }
    last_failure = done.error();
    if (is_cancellation(last_failure)) {
      cancelled = true;
      break;
    }
    downloader_log()->warn("Source '{}' failed for model {}: {}", s.name, model_id, last_failure);
  }
  cleanup_download(services, model_id);
  if (cancelled) {
    downloader_log()->info("Download cancelled for model {}", model_id);
    return failed(model_id, "Download cancelled by user", std::nullopt);
  }
  downloader_log()->error("All sources failed for model {}: {}", model_id, last_failure);
  emit_quietly(context, "download-error", error_payload(last_failure, model_id));
  return failed(model_id, last_failure, std::nullopt);
}

std::expected<DownloadResult, std::string> download_model_from_url(const DownloadContext& context,
                                                                   const config::AppServices& services,
                                                                   const std::string& model_id, const std::string& url,
                                                                   const std::optional<std::string>& /*backend*/) {
  downloader_log()->info("Starting direct download for model {} from {}", model_id, url);
  auto present = present_model(services, model_id);
  if (!present) return std::unexpected(present.error());
  if (*present) return DownloadResult{true, model_id, **present, std::nullopt, "local"};
  if (auto refused = refused_download(model_id)) return std::unexpected(std::move(*refused));

  auto cancel = register_download(services, model_id);
  if (!cancel) return failed(model_id, "Download already in progress: " + model_id, "direct");
  auto done = download_model_file(context, model_id, url, std::nullopt, *cancel, 3);
  cleanup_download(services, model_id);
  if (done) return DownloadResult{true, model_id, path_text(*done), std::nullopt, "direct"};
  if (is_cancellation(done.error()))
    emit_quietly(context, "download-cancelled", cancelled_payload(0, model_id));
  else
    emit_quietly(context, "download-error", error_payload(done.error(), model_id));
  return failed(model_id, done.error(), "direct");
}

bool cancel_model_download(const config::AppServices& services, const std::string& model_id) {
  downloader_log()->info("[CancelDownload] Request to cancel download for model: {}", model_id);
  return services.download_tasks && services.download_tasks->cancel_download(model_id);
}

}  // namespace pelzan::models

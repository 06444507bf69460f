#include "updater/install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "config/http_client.hpp"
#include "config/services.hpp"
#include "core/cancel.hpp"
#include "framework/app.hpp"
#include "text/text.hpp"
#include "updater/check.hpp"
#include "updater/log.hpp"
#include "updater/signature.hpp"
#include "updater/state.hpp"

extern char** environ;

namespace pelzan::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string errno_text(int code) { return std::strerror(code); }

// The cancel flag every run clears at its start, and the running run's cancel source.
std::atomic<bool> cancel_flag{false};
std::atomic<bool> run_active{false};
std::mutex source_mutex;
std::optional<core::CancelSource> active_source;

struct RunGuard {
  ~RunGuard() {
    {
      std::lock_guard g(source_mutex);
      active_source.reset();
    }
    run_active.store(false);
  }
};

std::string_view cut_at_char_boundary(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The SHA-256 digest's comparison: `actual` in lower-case hex against the offer's text.
std::expected<void, std::string> compare_sha256(const std::string& actual, const std::optional<std::string>& expected) {
  if (!expected) return {};
  const std::string_view want = text::trim(*expected);
  if (want.size() == actual.size() && text::equals_ignore_ascii_case(want, actual)) return {};
  return std::unexpected(fmt::format("sha256 mismatch: expected {}, got {}", want, actual));
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The pieces in which a downloaded installer is read back: all that is held of it at once.
constexpr std::size_t kCheckPiece = 1 << 20;

// What one pass over the downloaded file found.
struct CheckedDownload {
  std::string sha256;
  std::expected<void, std::string> signature;  // a check that could not begin gives its error
};

// Reads the file once, piece by piece: each piece goes into the sealed copy, the digest and the
// signature check. The error is the system's message when the file cannot be read.
std::expected<CheckedDownload, std::string> read_and_check(const fs::path& path, SealedInstaller& copy,
                                                           std::expected<UpdateSignatureCheck, std::string> signature) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::vector<std::uint8_t> piece(kCheckPiece);
  while (true) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(errno_text(code));
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(n));
    crypto_hash_sha256_update(&sha, bytes.data(), bytes.size());
    if (signature) signature->update(bytes);
    copy.append(bytes);
  }
  ::close(fd);
  copy.seal();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  CheckedDownload out;
  out.sha256 = hex(digest);
  out.signature = signature ? signature->finish() : std::unexpected(signature.error());
  return out;
}

std::string exit_status_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  const auto code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace

std::uint32_t download_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  if (!(percent > 0)) return 0;
  if (percent >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(percent);
}

void accept_mirror_url(std::vector<std::string>& candidates, std::string_view mirror) {
  if (mirror.size() <= 8) return;
  if (!text::equals_ignore_ascii_case(mirror.substr(0, 8), "https://")) return;
  if (text::remove_white_space(mirror).size() != mirror.size()) return;
  for (const auto& c : candidates)
    if (c == mirror) return;
  candidates.emplace_back(mirror);
}

std::vector<std::string> order_update_mirrors(std::string_view url, const std::vector<std::string>& mirrors) {
  std::vector<std::string> out{std::string(text::trim(url))};
  for (const auto& m : mirrors) accept_mirror_url(out, text::trim(m));
  return out;
}

std::string url_host_label(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

std::expected<void, std::string> verify_update_sha256(std::span<const std::uint8_t> bytes,
                                                      const std::optional<std::string>& expected) {
  if (!expected) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return compare_sha256(hex(digest), expected);
}

std::string update_file_name(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    // The authority is no part of the path.
    const std::size_t start = path.find_first_of("/\\", scheme + 3);
    path = start == std::string_view::npos ? std::string_view{} : path.substr(start);
  }
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A dot segment, written plainly or with "%2e", names a folder.
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && text::equals_ignore_ascii_case(name.substr(i, 3), "%2e")) {
      plain += '.';
      i += 2;
    } else {
      plain += name[i];
    }
  }
  if (plain == "." || plain == "..") return {};
  return std::string(name);
}

std::expected<std::uint64_t, std::string> download_to_file(const config::HttpClient& client, const std::string& url,
                                                           const fs::path& destination, const ProgressSink& progress,
                                                           std::uint64_t max_bytes) {
  int fd = -1;
  bool head_seen = false;
  std::optional<std::string> failure;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  auto report = [&] {
    if (progress) progress({downloaded, total, download_percent(downloaded, total)});
  };

  config::HttpRequest request;
  request.url = url;
  // The bundle goes chunk by chunk into its file, within the bounds below, and is checked
  // against its digest afterwards.
  request.max_body_bytes.reset();
  {
    std::lock_guard g(source_mutex);
    if (active_source) request.cancel = active_source->token();
  }
  request.on_head = [&](const config::HttpResponseHead& head) {
    head_seen = true;
    if (head.status < 200 || head.status > 299) {
      failure = fmt::format("HTTP error: {}", config::http_status_text(head.status));
      return false;
    }
    if (auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      const std::string_view t = text::trim(*length);
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      if (ec == std::errc{} && end == t.data() + t.size()) total = value;
    }
    updater_log()->info("[UpdaterV2] Download size: {} bytes", total);
    if (total > max_bytes) {
      failure = fmt::format("Download too large: {} bytes announced, more than the limit of {} bytes", total, max_bytes);
      return false;
    }
    report();
    // The folder is private; the name is new for every candidate, and a link is never followed.
    ::unlink(destination.c_str());
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
      failure = fmt::format("Failed to create file: {}", errno_text(errno));
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (cancel_flag.load()) {
      updater_log()->info("[UpdaterV2] Download cancelled by user");
      failure = std::string(kDownloadCancelled);
      return false;
    }
    // Nothing past the announced length or the limit is written.
    const std::uint64_t received = downloaded + chunk.size();
    if (total != 0 && received > total) {
      failure = fmt::format("incomplete download: {} of {} bytes", received, total);
      return false;
    }
    if (received > max_bytes) {
      failure = fmt::format("Download too large: more than the limit of {} bytes", max_bytes);
      return false;
    }
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = fmt::format("Failed to write chunk: {}", errno_text(n < 0 ? errno : EIO));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    downloaded += chunk.size();
    report();
    return true;
  };

  auto response = client.send(request);
  auto drop_file = [&] {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      ::unlink(destination.c_str());
    }
  };
  if (failure) {
    drop_file();
    return std::unexpected(*failure);
  }
  if (!response) {
    drop_file();
    if (response.error().kind == config::HttpErrorKind::Cancelled) {
      updater_log()->info("[UpdaterV2] Download cancelled by user");
      return std::unexpected(std::string(kDownloadCancelled));
    }
    if (!head_seen) return std::unexpected(fmt::format("Failed to start download: {}", response.error().message));
    return std::unexpected(fmt::format("Failed to read chunk: {}", response.error().message));
  }
  if (total != 0 && total != downloaded) {
    drop_file();
    return std::unexpected(fmt::format("incomplete download: {} of {} bytes", downloaded, total));
  }
  if (fd >= 0) ::close(fd);
  updater_log()->info("[UpdaterV2] File handle closed");
  return downloaded;
}

void cancel_update_download() {
  cancel_flag.store(true);
  updater_log()->info("[UpdaterV2] Download cancelled by user");
  std::lock_guard g(source_mutex);
  if (active_source) active_source->cancel();
}

InstallHooks install_hooks(const framework::App& app) {
  InstallHooks hooks;
  hooks.progress = [weak = app.downgrade()](const UpdateDownloadProgress& p) {
    if (auto a = weak.upgrade()) (void)a->emit_json(kDownloadProgressEvent, json::to_text(p));
  };
  hooks.begin_signature_check =
      [weak = app.downgrade()](std::string_view signature) -> std::expected<UpdateSignatureCheck, std::string> {
    auto a = weak.upgrade();
    if (!a) return std::unexpected(std::string("the application has ended"));
    return UpdateSignatureCheck::begin(a->context(), signature);
  };
  hooks.request_exit = [weak = app.downgrade()] {
    if (auto a = weak.upgrade()) a->exit(0);
  };
  return hooks;
}

std::expected<void, std::string> download_and_install_update(const std::string& url, const std::string& signature,
                                                              const InstallHooks& hooks) {
  if (run_active.exchange(true)) return std::unexpected(std::string("Download already in progress"));
  {
    std::lock_guard g(source_mutex);
    cancel_flag.store(false);
    active_source.emplace();
  }
  RunGuard guard;

  updater_log()->info("[UpdaterV2] Starting download and install...");
  updater_log()->info("[UpdaterV2] Download URL: {}", url);
  updater_log()->info("[UpdaterV2] Signature: {}...", cut_at_char_boundary(signature, 50));

  // A private folder of this run: no other user can plant or swap the file in it.
  std::string folder = (fs::temp_directory_path() / "pelzan-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(fmt::format("Failed to create file: {}", errno_text(errno)));
  const fs::path destination = fs::path(folder) / update_file_name(url);
  // A run that ends without a file to keep leaves no empty folder behind.
  auto give_up = [&folder](std::string error) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(folder, ec);  // only when empty
    return std::unexpected(std::move(error));
  };
  updater_log()->info("[UpdaterV2] Download destination: {}", destination.string());

  config::HttpClientOptions options;
  options.user_agent = std::string(kUpdaterUserAgent);
  options.timeout = 600s;
  options.ca_file = hooks.ca_file;
  auto client = config::HttpClient::build(options);
  if (!client) return give_up(fmt::format("Failed to create HTTP client: {}", client.error()));

  const UpdateDownloadHint hint = update_download_hint(url).value_or(UpdateDownloadHint{});
  const std::vector<std::string> candidates = order_update_mirrors(url, hint.mirrors);
  const std::size_t n = candidates.size();

  std::string last_error;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& candidate = candidates[i];
    const std::string host = url_host_label(candidate);
    if (i >= 1) updater_log()->warn("[UpdaterV2] Trying mirror {}/{}: {}", i, n - 1, host);
    auto written = download_to_file(*client, candidate, destination, hooks.progress, hooks.max_bytes);
    if (!written) {
      if (written.error() == kDownloadCancelled) return give_up(written.error());
      updater_log()->warn("[UpdaterV2] Download from {} failed: {}", host, written.error());
      last_error = written.error();
      continue;
    }
    updater_log()->info("[UpdaterV2] Download complete: {} bytes from {}", *written, host);
    // The checks read the file once, in pieces, into the sealed copy that will run.
    SealedInstaller copy;
    auto signature_check = hooks.begin_signature_check
                               ? hooks.begin_signature_check(signature)
                               : std::unexpected(std::string("signature verification failed: no verifier"));
    auto read = read_and_check(destination, copy, std::move(signature_check));
    if (!read) return std::unexpected(fmt::format("Failed to read download: {}", read.error()));
    auto checked = compare_sha256(read->sha256, hint.sha256);
    if (checked) checked = read->signature;
    if (!checked) {
      std::error_code ec;
      fs::remove(destination, ec);
      updater_log()->warn("[UpdaterV2] {} (from {})", checked.error(), host);
      last_error = checked.error();
      continue;
    }
    updater_log()->info("[UpdaterV2] Signature verified{}", hint.sha256 ? " (sha256 ok)" : "");
    auto launched = launch_installer(destination, copy, hooks.request_exit);
    // What runs is the sealed copy in memory: the file on disk has served its purpose either way.
    std::error_code ec;
    fs::remove(destination, ec);
    fs::remove(folder, ec);
    return launched;
  }
  return give_up(last_error);
}

SealedInstaller::SealedInstaller() {
  fd_ = ::memfd_create("pelzan-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) error_ = errno;
}

SealedInstaller::SealedInstaller(SealedInstaller&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

SealedInstaller& SealedInstaller::operator=(SealedInstaller&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

SealedInstaller::~SealedInstaller() {
  if (fd_ >= 0) ::close(fd_);
}

void SealedInstaller::append(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (error_ == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void SealedInstaller::seal() {
  if (error_ != 0) return;
  if (::fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) error_ = errno;
}

std::expected<void, std::string> launch_installer(const fs::path& path, const SealedInstaller& verified,
                                                  const std::function<void()>& request_exit) {
  updater_log()->info("[UpdaterV2] Installing update from: {}", path.string());
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path.string()));
  updater_log()->info("[UpdaterV2] Launching Linux installer...");

  auto launch_failed = [](int code) -> std::expected<void, std::string> {
    const std::string message = errno_text(code);
    updater_log()->warn("[UpdaterV2] Failed to launch installer: {}", message);
    return std::unexpected(fmt::format("Failed to launch installer: {}", message));
  };

  // The checked bytes, sealed in memory: what runs cannot differ from what was verified, whatever
  // happens to the file on disk.
  if (verified.error() != 0) return launch_failed(verified.error());
  const int memfd = verified.fd();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return launch_failed(errno);
  const std::string program = path.string();
  const char* argv[] = {program.c_str(), "/P", "/UPDATE", "/R", nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A script's interpreter reopens the program through /dev/fd, so the copy it runs from must
    // stay open across the exec (dup clears close-on-exec).
    const int exec_fd = ::dup(memfd);
    if (exec_fd >= 0)
      ::syscall(SYS_execveat, exec_fd, "", const_cast<char* const*>(argv), environ, AT_EMPTY_PATH);
    const int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return launch_failed(fork_errno);
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    return launch_failed(exec_errno);
  }
  updater_log()->info("[UpdaterV2] Linux installer launched successfully");

  updater_clock().sleep_for(500ms);
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  if (ended == pid) {
    const std::string text = exit_status_text(status);
    updater_log()->warn("[UpdaterV2] Installer exited immediately with status: {}", text);
    return std::unexpected(fmt::format("Installer exited immediately with status: {}", text));
  }
  if (ended < 0)
    updater_log()->warn("[UpdaterV2] Failed to check installer status: {}", errno_text(errno));
  else
    updater_log()->info("[UpdaterV2] Installer is running, proceeding to exit app");

  auto loaded = load_update_state();
  UpdateState state = loaded ? *loaded : UpdateState{};
  state.downloaded_file.reset();
  state.download_complete = false;
  // The installer runs already: the application must make way for it even when the state
  // cannot be written.
  if (auto saved = save_update_state(state); !saved)
    updater_log()->warn("[UpdaterV2] Failed to save update state: {}", saved.error());

  updater_log()->info("[UpdaterV2] Exiting app for installation...");
  if (request_exit) request_exit();
  return {};
}

void exit_app(const framework::App& app) {
  updater_log()->info("Exiting application for update installation...");
  if (auto services = app.try_state<config::AppServices>(); services && services->model_manager) {
    if (auto slot = services->model_manager->lock(); slot && **slot) {
      config::ModelManagerSlot manager = std::move(**slot);
      updater_log()->info("[ExitApp] 清理 ModelManager...");
      manager.reset();
      updater_log()->info("[ExitApp] ModelManager 已清理");
    }
  }
  updater_log()->info("[ExitApp] 所有资源清理完成，退出应用");
  app.exit(0);
}

}  // namespace pelzan::updater

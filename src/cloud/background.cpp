// The background cloud task and the usage-event upload pass.
#include "cloud/background.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>

#include "cloud/log.hpp"
#include "cloud/memory_sync.hpp"
#include "cloud/requests.hpp"
#include "config/http_client.hpp"
#include "config/paths.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/store_file.hpp"
#include "dictation/event_log.hpp"
#include "framework/app.hpp"
#include "settings/settings.hpp"
#include "text/encoding.hpp"

namespace pelzan::cloud {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> cursor_path() {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(kTelemetryCursorFileName);
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes at `offset` (fewer at the end of the file).
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The offset just past the first "\n" at or after `from`; nothing when the file ends first.
std::expected<std::optional<std::uint64_t>, std::string> next_line_end(int fd, std::uint64_t from) {
  constexpr std::uint64_t kChunk = 1 << 16;
  for (std::uint64_t at = from;;) {
    auto chunk = read_at(fd, at, kChunk);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return std::optional<std::uint64_t>{};
    if (const void* nl = std::memchr(chunk->data(), '\n', chunk->size()))
      return std::optional<std::uint64_t>{at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - chunk->data()) + 1};
    at += chunk->size();
  }
}

}  // namespace

std::uint64_t read_telemetry_cursor() {
  auto path = cursor_path();
  if (!path) return 0;
  const auto bytes = core::read_store_file_or_nothing(*path);
  if (!bytes) return 0;
  const std::string& text = *bytes;
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return value;
}

void write_telemetry_cursor(std::uint64_t offset) {
  auto path = cursor_path();
  if (!path) return;
  (void)core::write_file_atomically(*path, std::to_string(offset), {});
}

std::optional<std::string> uploaded_event(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto v = nlohmann::ordered_json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  if (auto no = v.find("noUpload"); no != v.end() && no->is_boolean() && no->get<bool>()) return std::nullopt;
  if (auto kind = v.find("kind"); kind == v.end() || !kind->is_string()) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto key : kUploadedEventKeys) {
    auto it = v.find(std::string(key));
    if (it != v.end() && !it->is_null()) out[std::string(key)] = *it;
  }
  return out.dump();
}

std::expected<std::size_t, std::string> upload_usage_events(CloudAccount& account) {
  auto dir = config::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path log_file = *dir / std::string(dictation::kEventLogFileName);
  // A FIFO, device or folder at the path, or another account's file, is not opened for blocking
  // I/O: like a missing file it has nothing to send.
  auto opened = core::open_data_file_for_reading(log_file);
  if (!opened) return 0;
  const std::uint64_t size = opened->size();
  Fd file{opened->release()};
  std::uint64_t start = read_telemetry_cursor();
  if (start > size) start = 0;
  if (start == size) return 0;

  auto window = read_at(file.fd, start, std::min(kTelemetryWindowBytes, size - start));
  if (!window) return std::unexpected(window.error());
  const auto last_nl = window->rfind('\n');
  if (last_nl == std::string::npos) {
    // A line longer than the window: passed unsent once it is complete, so the lines after it
    // are not held back for good. Without its "\n" yet, it waits.
    if (window->size() < kTelemetryWindowBytes) return 0;
    auto end = next_line_end(file.fd, start + window->size());
    if (!end) return std::unexpected(end.error());
    if (!*end) return 0;
    cloud_log()->info("[pelzan] telemetry: skipped a log line of {} bytes", **end - start);
    write_telemetry_cursor(**end);
    return 0;
  }
  window->resize(last_nl + 1);
  const std::uint64_t new_cursor = start + window->size();

  const auto prefs = settings::load_settings();
  if (!prefs.telemetry_enabled) {
    write_telemetry_cursor(new_cursor);
    return 0;
  }

  const std::string text = text::decode_utf8_replacing(*window);
  std::vector<std::string> events;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    if (auto event = uploaded_event(std::string_view(text).substr(at, end - at))) events.push_back(std::move(*event));
    at = end + 1;
  }

  const auto session = account.load_session();
  auto client = cloud_http_client();
  if (!client) return std::unexpected(client.error());
  for (std::size_t first = 0; first < events.size(); first += kTelemetryBatch) {
    std::string body = "{\"events\":[";
    const std::size_t last = std::min(events.size(), first + kTelemetryBatch);
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) body += ',';
      body += events[i];
    }
    body += "]}";
    config::HttpRequest request;
    request.method = "POST";
    request.url = account.api_base() + std::string(kTelemetryPath);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"X-Pelzan-Install", prefs.install_id});
    if (session) request.headers.push_back({"Authorization", "Bearer " + session->token});
    request.body = std::move(body);
    request.timeout = cloud_request_timeout();
    auto response = client->send(request);
    if (!response) return std::unexpected(response.error().message);
    if (response->status < 200 || response->status > 299) {
      std::string message = "telemetry upload failed: " + std::to_string(response->status);
      if (auto reason = config::http_status_reason(response->status)) message += " " + std::string(*reason);
      return std::unexpected(message);
    }
  }
  write_telemetry_cursor(new_cursor);
  if (!events.empty()) cloud_log()->info("[pelzan] uploaded {} correction events", events.size());
  return events.size();
}

void run_cloud_cycle(const framework::App& app, CloudAccount& account, std::uint64_t cycle) {
  if (account.load_session() && (cycle % 8 == 0 || !account.account_record())) {
    if (auto me = fetch_cloud_me(account); !me) cloud_log()->info("[pelzan] /me refresh failed: {}", me.error());
  }
  if (auto sent = upload_usage_events(account); !sent) cloud_log()->info("[pelzan] telemetry: {}", sent.error());
  if (auto synced = sync_memory_with_cloud(app, account); !synced)
    cloud_log()->info("[pelzan] memory sync: {}", synced.error());
}

CloudBackgroundTask::CloudBackgroundTask(CloudAccount* account) : account_(account ? account : &cloud_account()) {}

CloudBackgroundTask::~CloudBackgroundTask() {
  stopping_.store(true);
  stop_.interrupt();
  if (thread_.joinable()) thread_.join();
}

void CloudBackgroundTask::start(const framework::App& app, std::shared_ptr<const core::Clock> clock) {
  if (started_.exchange(true)) return;
  thread_ = std::thread([this, app, clock = std::move(clock)] {
    // wait_for answers false both for the time-out and for the stop; the stop is sticky.
    auto pause = [&](core::Millis d) {
      (void)stop_.wait_for(*clock, d);
      return !stopping_.load();
    };
    if (!pause(kFirstCloudCycle)) return;
    for (std::uint64_t cycle = 0;; ++cycle) {
      run_cloud_cycle(app, *account_, cycle);
      cycles_.store(cycle + 1);
      if (!pause(kCloudCycleInterval)) return;
    }
  });
}

void start_cloud_background_task(const framework::App& app) {
  // Never destroyed: the task runs as long as the process lives.
  static auto* task = new CloudBackgroundTask();
  task->start(app, app.runtime().clock_ptr());
}

}  // namespace pelzan::cloud

#include "recorder/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "config/paths.hpp"
#include "core/data_file.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "framework/app.hpp"
#include "framework/plugins/dialog.hpp"
#include "recorder/errors.hpp"
#include "recorder/store.hpp"
#include "text/text.hpp"

namespace pelzan::recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadExport = "RECORDER_BAD_EXPORT";
constexpr std::string_view kExportFailed = "RECORDER_EXPORT_FAILED";
constexpr std::string_view kNotFound = "RECORDER_NOT_FOUND";

bool known_format(std::string_view f) { return f == "html" || f == "txt" || f == "wav"; }

// The UTC calendar time of a start time in milliseconds (floor division); years 1 to 9999.
std::optional<std::tm> utc_time(std::int64_t started_at) {
  std::int64_t secs = started_at / 1000;
  if (started_at % 1000 < 0) secs -= 1;
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  return tm;
}

// The year always with four digits (0001 … 9999).
std::string ymd(const std::tm& tm) { return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday); }

std::optional<std::string> canonical_dir(const fs::path& dir, std::string* error) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    if (error) *error = std::generic_category().message(errno);
    return std::nullopt;
  }
  return std::string(resolved);
}

// Copies the file at `source` onto `fd`; 0 or an errno.
int copy_file_to(const fs::path& source, int fd) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  char buf[1 << 16];
  int result = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    if (const int e = core::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); e != 0) {
      result = e;
      break;
    }
  }
  ::close(in);
  return result;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string recording_export_html(const Record& record) {
  const std::string title = html_escape(record.summary ? record.summary->title : std::string("Voice recording"));
  const auto tm = utc_time(record.started_at);
  const std::string date = tm ? fmt::format("{} \xC2\xB7 {:02}:{:02} UTC", ymd(*tm), tm->tm_hour, tm->tm_min) : std::string();
  const std::uint64_t ms = record.duration_ms;
  const std::string duration = fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);

  std::string body;
  if (const auto& s = record.summary) {
    body += "<p class=overview>" + html_escape(s->overview) + "</p>";
    for (const auto& section : s->sections) {
      body += "<section><h2>" + html_escape(section.title) + "</h2><ul>";
      for (const auto& point : section.points) body += "<li>" + html_escape(point) + "</li>";
      body += "</ul></section>";
    }
    if (!s->actions.empty()) {
      body += "<section><h2>Actions / 待办</h2><ul>";
      for (const auto& a : s->actions) {
        std::string details;
        if (a.owner) details += html_escape(*a.owner);
        if (a.due) details += (a.owner ? " \xC2\xB7 " : "") + html_escape(*a.due);
        body += "<li>" + html_escape(a.task) + " <small>" + details + "</small></li>";
      }
      body += "</ul></section>";
    }
    if (!s->flow.empty()) {
      body += "<section><h2>Sequence / 流程</h2><ol class=sequence>";
      for (const auto& f : s->flow) body += "<li>" + html_escape(f) + "</li>";
      body += "</ol></section>";
    }
  }

  std::string out;
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  out += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "base-uri 'none'; form-action 'none'\">\n";
  out += "<title>" + title + "</title><style>\n";
  out += ":root{color-scheme:light dark;--ink:#1d1d1f;--muted:#5f5f64;--edge:#e5e5e8;--paper:#fff;--fill:#f5f5f7}\n";
  out += "@media(prefers-color-scheme:dark){:root{--ink:#e8e8ea;--muted:#a1a1a8;--edge:#333336;--paper:#1e1e20;--fill:"
         "#2a2a2d}}\n";
  out += "body{margin:0;background:var(--paper);color:var(--ink);font:16px/1.65 system-ui,sans-serif}\n";
  out += "main{box-sizing:border-box;max-width:760px;margin:auto;padding:3rem 1rem;overflow-wrap:anywhere}\n";
  out += "header{border-bottom:1px solid var(--edge);padding-bottom:1.35rem}h1{font-size:clamp(1.85rem,6vw,3rem);line-"
         "height:1.12;margin:.55rem 0;letter-spacing:-.03em}\n";
  out += "h2{font-size:1.15rem;margin-bottom:.4rem}small,.meta{color:var(--muted)}.meta{letter-spacing:.04em;font-size:."
         "8rem;font-weight:600}\n";
  out += "section{margin-top:1.65rem}.overview{font-size:1.15rem}ol,ul{padding-left:1.6em}li{margin:.3em 0}\n";
  out += ".sequence li{padding:.5rem .75rem;background:var(--fill);border-radius:8px}.raw{white-space:pre-wrap;border-"
         "top:1px solid var(--edge);padding-top:1rem}\n";
  out += "</style></head><body><main><header><div class=meta>PELZAN \xC2\xB7 VOICE RECORDER</div><h1>" + title +
         "</h1>\n";
  out += "<div class=meta>" + date + " \xC2\xB7 " + duration + "</div></header>" + body +
         "<section><h2>Transcript / 原文</h2>\n";
  out += "<div class=raw>" + html_escape(record.transcript) + "</div></section></main></body></html>";
  return out;
}

std::optional<std::string> export_file_name(std::int64_t started_at, std::string_view format) {
  auto tm = utc_time(started_at);
  if (!tm) return std::nullopt;
  return fmt::format("recording-{}T{:02}-{:02}-{:02}.{}", ymd(*tm), tm->tm_hour, tm->tm_min, tm->tm_sec, format);
}

std::expected<void, int> write_recording_export(const fs::path& final_path, const Record& record,
                                                std::string_view format, const fs::path& audio_path) {
  if (!final_path.has_parent_path()) return std::unexpected(EINVAL);
  if (format == "wav" && !record.audio_available) return std::unexpected(ENOENT);
  if (!known_format(format)) return std::unexpected(EINVAL);
  core::WriteFileOptions options;
  options.temp_path = final_path.parent_path() / (".pelzan-export-" + config::new_uuid() + ".tmp");
  options.follow_umask = true;  // the user's own file where they asked for it
  if (format == "wav")
    return core::write_file_atomically_with(final_path, [&](int fd) { return copy_file_to(audio_path, fd); }, options);
  const std::string content = format == "html" ? recording_export_html(record) : record.transcript;
  return core::write_file_atomically(final_path, content, options);
}

std::expected<void, std::string> export_recording_job(const std::string& id, const std::string& destination,
                                                      const std::string& format) {
  auto loaded = load_recording(id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return code_failure(kNotFound);
  const Record& record = **loaded;
  if (record.status == RecordStatus::Recording) return code_failure(kBadExport);

  const fs::path dest(destination);
  if (!dest.is_absolute()) return code_failure(kBadExport);
  const std::string ext = dest.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext) || !text::equals_ignore_ascii_case(ext.substr(1), format))
    return code_failure(kBadExport);

  auto audio = recording_audio_path(id);
  if (!audio) return std::unexpected(audio.error());

  if (!dest.has_parent_path() || dest.parent_path() == dest) return code_failure(kBadExport);
  // Nothing is written in a folder reached through a link another account made, where that
  // account could read or change it.
  if (core::foreign_link_on_the_way(dest.parent_path())) return code_failure(kExportFailed);
  std::string why;
  auto dir = canonical_dir(dest.parent_path(), &why);
  if (!dir) return std::unexpected(why);
  if (auto audio_dir = canonical_dir(audio->parent_path(), nullptr); audio_dir && *audio_dir == *dir)
    return code_failure(kBadExport);
  if (!dest.has_filename()) return code_failure(kBadExport);
  const fs::path final_path = fs::path(*dir) / dest.filename();
  if (auto r = write_recording_export(final_path, record, format, *audio); !r) return code_failure(kExportFailed);
  return {};
}

std::expected<void, std::string> recorder_export(const framework::Window& window, const std::string& id,
                                                 const std::string& format) {
  if (!known_format(format)) return code_failure(kBadExport);
  auto loaded = load_recording(id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return code_failure(kNotFound);
  if ((*loaded)->status == RecordStatus::Recording) return code_failure(kBadExport);
  auto name = export_file_name((*loaded)->started_at, format);
  if (!name) return code_failure(kBadExport);

  const framework::App app = window.app();
  auto dialogs = app.plugin<framework::Dialogs>();
  if (!dialogs) return code_failure(kExportFailed);
  framework::DialogRequest request;
  request.kind = framework::DialogRequest::Kind::Save;
  request.default_path = *name;
  request.filters.push_back(framework::DialogFilter{text::ascii_upper(format), {format}});
  request.parent_window = window.label();
  auto answer = dialogs->blocking_show(std::move(request));
  if (!answer) return code_failure(kExportFailed);
  if (answer->paths.empty()) return {};
  const std::string& chosen = answer->paths.front();
  // A location such as a URI is not a path of this machine.
  if (chosen.empty() || chosen.find('\0') != std::string::npos || chosen.find("://") != std::string::npos ||
      !text::is_valid_utf8(chosen))
    return code_failure(kBadExport);
  try {
    return app.runtime().run_blocking([id, chosen, format] { return export_recording_job(id, chosen, format); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the export task ended without a result: ") + e.what());
  }
}

}  // namespace pelzan::recorder

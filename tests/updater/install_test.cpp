// The update download (candidates, progress, digest and signature per candidate, cancel), the
// installer launch from the checked bytes, against a file server on 127.0.0.1 and a fake
// installer script that records its arguments and a digest of the bytes it runs from.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/http_client.hpp"
#include "context/app_context.hpp"
#include "core/base64.hpp"
#include "support/env.hpp"
#include "support/file_server.hpp"
#include "support/generated_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"
#include "support/tls_certificate.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/signature.hpp"
#include "updater/state.hpp"
#include "support/wait.hpp"

namespace pelzan::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::EnvVar;
using testsupport::FileServer;
using testsupport::read_file;
using testsupport::ServedFile;
using testsupport::write_file;

testsupport::LogCapture& capture = testsupport::process_log_capture({"pelzan::updater"});

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SealedInstaller sealed(const std::string& bytes) {
  SealedInstaller copy;
  copy.append(as_bytes(bytes));
  copy.seal();
  EXPECT_EQ(copy.error(), 0);
  return copy;
}

constexpr std::string_view kScript = R"(#!/bin/sh
# A stand-in installer: its arguments and the digest of the bytes it runs from, then its mode.
printf '%s\n' "$@" > "$FAKE_OUT/args"
sha256sum < "$0" | cut -c1-64 > "$FAKE_OUT/digest"
case "$FAKE_MODE" in
  exit3) exit 3 ;;
  kill) kill -9 $$ ;;
  *) sleep 2 ;;
esac
)";

class InstallTest : public ::testing::Test {
 protected:
  fs::path root_ = testsupport::make_temp_dir("install");
  EnvVar xdg_{"XDG_DATA_HOME", (root_ / "data").string()};
  EnvVar out_{"FAKE_OUT", (root_ / "out").string()};
  EnvVar mode_{"FAKE_MODE", "run"};
  FileServer server_;
  std::string installer_ = std::string(kScript) + "# padding " + std::string(40'000, 'p') + "\n";
  context::PluginSettings settings_;
  std::string signature_;  // the Base64 of the minisign signature file
  std::atomic<int> exits_{0};
  std::mutex progress_mutex_;
  std::vector<UpdateDownloadProgress> progress_;

  void SetUp() override {
    ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "minisign is not installed (scripts/setup)";
    set_updater_clock(nullptr);
    set_update_download_hints(std::nullopt);
    fs::create_directories(root_ / "out");
    write_file(root_ / "keys" / "setup", installer_);
    ASSERT_EQ(minisign("-G -W -p k.pub -s k.sec"), 0);
    ASSERT_EQ(minisign("-S -W -s k.sec -m setup -x setup.minisig -t 'file:setup'"), 0);
    signature_ = core::base64_encode(read_file(root_ / "keys" / "setup.minisig"));
    settings_.set("updater", R"({"pubkey":")" + core::base64_encode(read_file(root_ / "keys" / "k.pub")) + "\"}");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  int minisign(const std::string& args) const {
    return std::system(("cd '" + (root_ / "keys").string() + "' && minisign " + args + " >/dev/null 2>&1").c_str());
  }

  InstallHooks hooks() {
    InstallHooks h;
    h.progress = [this](const UpdateDownloadProgress& p) {
      std::lock_guard g(progress_mutex_);
      progress_.push_back(p);
    };
    h.begin_signature_check = [this](std::string_view sig) { return UpdateSignatureCheck::begin(settings_, sig); };
    h.request_exit = [this] { ++exits_; };
    return h;
  }
  std::size_t progress_count() {
    std::lock_guard g(progress_mutex_);
    return progress_.size();
  }
  std::string recorded(const char* name) const { return read_file(root_ / "out" / name); }
  bool installer_started() const { return fs::exists(root_ / "out" / "args"); }

  // Where the run said it would put the download.
  static std::optional<fs::path> download_destination(const testsupport::LogLines& lines) {
    const std::string prefix = "[UpdaterV2] Download destination: ";
    std::optional<fs::path> destination;
    for (const auto& l : lines.all())
      if (l.starts_with(prefix)) destination = fs::path(l.substr(prefix.size()));
    return destination;
  }
};

TEST(UpdateMirrors, SixMirrorsGiveThreeCandidatesAndHostLabels) {
  const std::string main = "https://dl.example.test/pelzan-setup.bin";
  const auto candidates = order_update_mirrors("  " + main + "\n",
                                               {"http://plain.example.test/p.bin", "https://m1.example.test/p.bin",
                                                "  https://m1.example.test/p.bin  ", "HTTPS://M2.example.test/p.bin",
                                                "https://m3.example.test/p bin", main});
  EXPECT_EQ(candidates, (std::vector<std::string>{main, "https://m1.example.test/p.bin", "HTTPS://M2.example.test/p.bin"}));
  std::vector<std::string> list{""};
  for (const char* refused : {"https://", "https://\u3000x.test", "ftp://x.example.test"}) accept_mirror_url(list, refused);
  EXPECT_EQ(list, std::vector<std::string>{""});
  EXPECT_EQ(url_host_label("https://user@m1.test:8443/a/b?c#d"), "user@m1.test:8443");
  EXPECT_EQ(url_host_label("m1.test?x"), "m1.test");
  EXPECT_EQ(download_percent(1, 3), 33u);
  EXPECT_EQ(download_percent(5, 0), 0u);
  EXPECT_EQ(download_percent(std::uint64_t{1} << 60, 1), 4294967295u);
}

TEST(UpdateDigest, ComparesWithoutLetterCase) {
  const std::string bytes = "installer";
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_update_sha256(as_bytes(bytes), std::nullopt));
  EXPECT_TRUE(verify_update_sha256(as_bytes(bytes), " " + upper + " "));
  auto wrong = verify_update_sha256(as_bytes(bytes), std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "sha256 mismatch: expected " + std::string(64, '0') + ", got " + digest);
}

TEST_F(InstallTest, OneCandidateDownloadsAndItsFailures) {
  const std::string body(100'000, 'b');
  server_.serve("/ok.bin", ServedFile{.body = body, .piece = 10'000});
  server_.serve("/chunked.bin", ServedFile{.body = body, .send_length = false, .piece = 30'000});
  server_.serve("/cut.bin", ServedFile{.body = body, .piece = 10'000, .drop_after = 50'000});
  server_.serve("/gone.bin", ServedFile{.body = "gone", .status = 404});
  auto client = config::HttpClient::build({});
  ASSERT_TRUE(client);
  struct Case {
    std::string path;
    std::string outcome;  // "ok" or the error's beginning
    bool counted;         // progress carries the length
  };
  const Case cases[] = {
      {"/ok.bin", "ok", true},
      {"/chunked.bin", "ok", false},
      {"/cut.bin", "Failed to read chunk: ", true},
      {"/gone.bin", "HTTP error: 404 Not Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    progress_.clear();
    const fs::path dest = root_ / "dl.bin";
    auto written = download_to_file(*client, server_.url(c.path), dest, hooks().progress);
    if (c.outcome == "ok") {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, body.size());
      EXPECT_EQ(read_file(dest), body);
      EXPECT_EQ((fs::status(dest).permissions() & fs::perms::all), fs::perms::owner_all);
      ASSERT_GE(progress_.size(), 2u);
      EXPECT_EQ(progress_.front().downloaded, 0u);
      EXPECT_EQ(progress_.back().downloaded, body.size());
      EXPECT_EQ(progress_.back().progress, c.counted ? 100u : 0u);
      EXPECT_EQ(progress_.back().total_size, c.counted ? body.size() : 0u);
    } else {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().starts_with(c.outcome)) << written.error();
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(InstallTest, AVerifiedDownloadStartsTheInstallerAndRequestsTheExit) {
  server_.serve("/pelzan-setup.bin", ServedFile{.body = installer_, .piece = 8'000});
  const std::string url = server_.url("/pelzan-setup.bin");
  set_update_download_hints(std::make_pair(url, UpdateDownloadHint{{}, sha256_hex(installer_)}));
  ASSERT_TRUE(save_update_state(UpdateState{"2026-03-06", "0.3.0", 2, "/tmp/old", true}));
  testsupport::LogLines lines(capture, "pelzan::updater");

  cancel_update_download();  // before the run: no effect
  auto result = download_and_install_update(url, signature_, hooks());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(exits_.load(), 1);
  EXPECT_EQ(recorded("args"), "/P\n/UPDATE\n/R\n");
  EXPECT_EQ(recorded("digest"), sha256_hex(installer_) + "\n");
  auto state = load_update_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (UpdateState{"2026-03-06", "0.3.0", 2, std::nullopt, false}));
  EXPECT_TRUE(lines.has("[UpdaterV2] Signature verified (sha256 ok)"));
  EXPECT_TRUE(lines.has("[UpdaterV2] Signature: " + signature_.substr(0, 50) + "..."));
  EXPECT_TRUE(lines.has("[UpdaterV2] Linux installer launched successfully"));
  EXPECT_GT(progress_count(), 3u);
  // The installer runs from its sealed copy: the download leaves nothing in the temporary folder.
  const std::optional<fs::path> destination = download_destination(lines);
  ASSERT_TRUE(destination);
  EXPECT_FALSE(fs::exists(destination->parent_path()));
}

// The bundle is not bound by the reply limit of the program's other requests, and it is never
// held whole: written to its file as it arrives, then read back in pieces for the digest and the
// signature, of either kind, so that memory grows by far less than its size.
TEST_F(InstallTest, ALargeBundleIsCheckedInPiecesWhateverItsSignatureKind) {
  installer_ += "# " + std::string(3 * config::kMaxReplyBytes, 'p') + "\n";
  write_file(root_ / "keys" / "setup", installer_);
  server_.serve("/pelzan-setup.bin", ServedFile{.body = installer_, .piece = 256 * 1024});
  const std::string url = server_.url("/pelzan-setup.bin");
  set_update_download_hints(std::make_pair(url, UpdateDownloadHint{{}, sha256_hex(installer_)}));
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
    fs::remove(root_ / "out" / "digest");
    ASSERT_EQ(minisign(std::string("-S ") + (legacy ? "-l " : "") + "-W -s k.sec -m setup -x setup.minisig -t 'file:setup'"), 0);
    signature_ = core::base64_encode(read_file(root_ / "keys" / "setup.minisig"));
    ASSERT_TRUE(testsupport::reset_peak_resident());
    const std::uint64_t before = testsupport::resident_bytes().value_or(0);
    auto result = download_and_install_update(url, signature_, hooks());
    const std::uint64_t peak = testsupport::peak_resident_bytes().value_or(0);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(recorded("digest"), sha256_hex(installer_) + "\n");
    const std::uint64_t grown = peak > before ? peak - before : 0;
    std::printf("[ update memory ] %.1f MiB installer, %s: peak grew by %.1f MiB\n", installer_.size() / 1048576.0,
                legacy ? "legacy" : "pre-hashed", grown / 1048576.0);
    if (testsupport::memory_measurable()) {
      EXPECT_LT(grown, installer_.size() / 4);
    }
  }
}

// An offer larger than the program takes in: one that announces 2 GiB is refused at its head,
// before a byte is written; one that announces nothing is refused once it passes the limit (here
// lowered to 4 MiB). Either way the server sends a small part only, memory stays flat and the
// temporary folder is left as it was.
TEST_F(InstallTest, AnOversizedOfferIsRefusedEarlyAndLeavesNothingBehind) {
  constexpr std::uint64_t k2GiB = std::uint64_t{2} << 30;
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  EnvVar tmpdir("TMPDIR", tmp.string());
  const std::string piece(64 * 1024, 'z');
  auto two_gib = [&piece](std::uint64_t sent) { return sent < k2GiB ? piece : std::string(); };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> announced;
    std::uint64_t limit;
    std::string error;
  };
  const Case cases[] = {
      {"2 GiB announced", k2GiB, kMaxUpdateBytes,
       "Download too large: 2147483648 bytes announced, more than the limit of 1073741824 bytes"},
      {"2 GiB unannounced", std::nullopt, 4 << 20, "Download too large: more than the limit of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::GeneratedHttpServer server(testsupport::GeneratedHttpServer::head("application/octet-stream", c.announced),
                                            two_gib);
    const std::string url = server.base() + "/pelzan-setup.bin";
    InstallHooks h = hooks();
    h.max_bytes = c.limit;
    ASSERT_TRUE(testsupport::reset_peak_resident());
    const std::uint64_t before = testsupport::resident_bytes().value_or(0);
    auto result = download_and_install_update(url, signature_, h);
    const std::uint64_t peak = testsupport::peak_resident_bytes().value_or(0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(server.await_hang_up());
    EXPECT_LT(server.bytes_sent(), c.limit + (64 << 20));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_FALSE(installer_started());
    const std::uint64_t grown = peak > before ? peak - before : 0;
    std::printf("[ update memory ] %s: peak grew by %.1f MiB\n", c.name, grown / 1048576.0);
    if (testsupport::memory_measurable()) {
      EXPECT_LT(grown, std::uint64_t{32} << 20);
    }
  }
}

TEST(UpdateFileName, TheLastPieceOfThePathAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://dl.example.test/a/pelzan-setup.bin", "pelzan-setup.bin"},
      {"https://dl.example.test/a/pelzan-setup.bin?x=/..", "pelzan-setup.bin"},
      {"https://dl.example.test/a/?x=/..", ""},
      {"https://dl.example.test/a/setup.bin#part/..", "setup.bin"},
      {"https://dl.example.test/a/..?x", ""},
      {"https://dl.example.test/a/.", ""},
      {"https://dl.example.test/a/%2E%2e", ""},
      {"https://dl.example.test/a/%2e.bin", "%2e.bin"},
      {"https://dl.example.test/a\\setup.bin", "setup.bin"},
      {"https://dl.example.test", ""},
      {"https://dl.example.test?file=/setup.bin", ""},
      {"setup.bin?x", "setup.bin"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(update_file_name(url), name) << url;
}

TEST_F(InstallTest, FailedChecksTryTheNextCandidateAndReportTheLastError) {
  server_.serve("/pelzan-setup.bin", ServedFile{.body = installer_});
  const std::string url = server_.url("/pelzan-setup.bin");
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    std::string signature;
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"digest mismatch", std::string(64, 'a'), signature_, "sha256 mismatch: expected " + std::string(64, 'a')},
      {"bad signature", std::nullopt, core::base64_encode("untrusted comment: x\nbad\n"), "bad signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogLines lines(capture, "pelzan::updater");
    // Mirrors that cannot be reached: both are tried, and the last one's error is the answer.
    set_update_download_hints(std::make_pair(
        url, UpdateDownloadHint{{"https://127.0.0.1:1/a/pelzan-setup.bin", "https://127.0.0.1:1/b/pelzan-setup.bin"}, c.digest}));
    auto result = download_and_install_update(url, c.signature, hooks());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to start download: ")) << result.error();
    EXPECT_TRUE(lines.has("[UpdaterV2] Trying mirror 1/2: 127.0.0.1:1"));
    EXPECT_TRUE(lines.has("[UpdaterV2] Trying mirror 2/2: 127.0.0.1:1"));
    bool check_logged = false;
    for (const auto& l : lines.all())
      if (l.starts_with("[UpdaterV2] " + c.error) && l.ends_with("(from 127.0.0.1:" + std::to_string(server_.port()) + ")"))
        check_logged = true;
    EXPECT_TRUE(check_logged);
    EXPECT_FALSE(installer_started());
    EXPECT_EQ(exits_.load(), 0);
  }
}

// A mirror is taken only over HTTPS: here a server of the test's own with a certificate the
// run's client is given to trust.
TEST_F(InstallTest, AFailedCandidateHandsOverToAMirrorThatPassesItsChecks) {
  testsupport::LoopbackCertificate certificate;
  FileServer mirror(&certificate.files());
  mirror.serve("/b/pelzan-setup.bin", ServedFile{.body = installer_});
  const std::string mirror_url = mirror.url("/b/pelzan-setup.bin");
  ASSERT_TRUE(mirror_url.starts_with("https://"));
  struct Case {
    const char* name;
    ServedFile offered;
    std::string failure;  // the beginning of what the offered URL's failure logs
  };
  const Case cases[] = {
      {"not found", ServedFile{.body = "gone", .status = 404}, "[UpdaterV2] Download from 127.0.0.1:"},
      {"other bytes", ServedFile{.body = installer_ + "# changed\n"}, "[UpdaterV2] sha256 mismatch: expected "},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "out" / "args");
    server_.serve("/a/pelzan-setup.bin", c.offered);
    const std::string url = server_.url("/a/pelzan-setup.bin");
    set_update_download_hints(std::make_pair(url, UpdateDownloadHint{{mirror_url}, sha256_hex(installer_)}));
    testsupport::LogLines lines(capture, "pelzan::updater");
    InstallHooks h = hooks();
    h.ca_file = certificate.cert_file();
    auto result = download_and_install_update(url, signature_, h);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(exits_.load(), ++runs);
    EXPECT_EQ(recorded("digest"), sha256_hex(installer_) + "\n");
    bool failure_logged = false;
    for (const auto& l : lines.all()) failure_logged = failure_logged || l.starts_with(c.failure);
    EXPECT_TRUE(failure_logged);
    EXPECT_TRUE(lines.has("[UpdaterV2] Trying mirror 1/1: 127.0.0.1:" + std::to_string(mirror.port())));
    EXPECT_TRUE(lines.has("[UpdaterV2] Download complete: " + std::to_string(installer_.size()) + " bytes from 127.0.0.1:" +
                          std::to_string(mirror.port())));
  }
  EXPECT_EQ(mirror.requests("/b/pelzan-setup.bin").size(), 2u);
}

// Without the certificate the same mirror is refused: the client checks what it is offered.
TEST_F(InstallTest, AMirrorWithAnUntrustedCertificateIsRefused) {
  testsupport::LoopbackCertificate certificate;
  FileServer mirror(&certificate.files());
  mirror.serve("/b/pelzan-setup.bin", ServedFile{.body = installer_});
  server_.serve("/a/pelzan-setup.bin", ServedFile{.body = "gone", .status = 404});
  const std::string url = server_.url("/a/pelzan-setup.bin");
  set_update_download_hints(
      std::make_pair(url, UpdateDownloadHint{{mirror.url("/b/pelzan-setup.bin")}, sha256_hex(installer_)}));
  auto result = download_and_install_update(url, signature_, hooks());
  ASSERT_FALSE(result);
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_FALSE(installer_started());
  EXPECT_EQ(exits_.load(), 0);
}

TEST_F(InstallTest, CancelStopsAtOnceAndOnlyOneRunAtATime) {
  server_.serve("/slow/pelzan-setup.bin", ServedFile{.body = installer_, .piece = 4'000, .stall_after = 8'000});
  const std::string url = server_.url("/slow/pelzan-setup.bin");
  testsupport::LogLines lines(capture, "pelzan::updater");
  std::expected<void, std::string> first;
  std::thread run([&] { first = download_and_install_update(url, signature_, hooks()); });
  (void)pelzan::testsupport::wait_until_true([&] { return progress_count() >= 2; });
  ASSERT_GE(progress_count(), 2u);
  auto second = download_and_install_update(url, signature_, hooks());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Download already in progress");
  cancel_update_download();
  run.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Download cancelled");
  EXPECT_FALSE(installer_started());
  // Neither the file nor its private folder is left.
  const std::optional<fs::path> destination = download_destination(lines);
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->filename(), "pelzan-setup.bin");
  EXPECT_FALSE(fs::exists(destination->parent_path()));
}

TEST_F(InstallTest, AUrlEndingInASlashCannotBeCreated) {
  server_.serve("/dir/", ServedFile{.body = installer_});
  auto result = download_and_install_update(server_.url("/dir/"), signature_, hooks());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create file: ")) << result.error();
}

TEST_F(InstallTest, LaunchOutcomes) {
  const fs::path path = root_ / "pelzan-setup.bin";
  write_file(path, installer_);
  struct Case {
    const char* mode;
    std::string error;  // empty: launched, the exit requested
  };
  const Case cases[] = {
      {"exit3", "Installer exited immediately with status: exit code: 3"},
      {"kill", "Installer exited immediately with status: signal: 9"},
      {"run", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mode_.set(c.mode);
    auto result = launch_installer(path, sealed(installer_), [this] { ++exits_; });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(exits_.load(), 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(exits_.load(), 0);
    }
  }
  auto missing = launch_installer(root_ / "absent.bin", sealed(installer_), [this] { ++exits_; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found: " + (root_ / "absent.bin").string());
}

TEST_F(InstallTest, TheInstallerRunsTheCheckedBytesWhateverTheFileOnDiskBecame) {
  const fs::path path = root_ / "pelzan-setup.bin";
  write_file(path, "#!/bin/sh\necho swapped > \"$FAKE_OUT/args\"\n");
  write_file(root_ / "data" / "pelzan" / "User Data" / "update_state.json", "{unreadable");
  auto result = launch_installer(path, sealed(installer_), [this] { ++exits_; });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(recorded("args"), "/P\n/UPDATE\n/R\n");
  EXPECT_EQ(recorded("digest"), sha256_hex(installer_) + "\n");
  auto state = load_update_state();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, UpdateState{});
}

}  // namespace
}  // namespace pelzan::updater

// The application context: its built-in values and plugin settings, the update key lookup,
// the default icon, the context thread, and the start-up exit codes seen from a real
// process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "context/app_context.hpp"
#include "context/fixture_assets.hpp"
#include "context/framework_adapter.hpp"
#include "context/launch.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace pelzan::context;

namespace {

std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

AppContext built() {
  auto ctx = build_app_context(fixture_assets());
  EXPECT_TRUE(ctx.has_value()) << ctx.error();
  return std::move(*ctx);
}

struct ProcessResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs the start-up probe with the arguments, its output captured in files.
ProcessResult run_probe(std::vector<std::string> args) {
  const fs::path dir = fs::temp_directory_path() / ("pelzan-probe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), pelzan::testsupport::in_build(PELZAN_CONTEXT_PROBE));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult r;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  fs::remove_all(dir);
  return r;
}

}  // namespace

TEST(AppContext, CarriesTheBuiltInDescription) {
  const AppContext ctx = built();
  EXPECT_EQ(ctx.product_name, "Pelzan");
  EXPECT_EQ(ctx.executable_name, "pelzan");
  EXPECT_EQ(ctx.identifier, build_settings().identifier);
  EXPECT_EQ(ctx.version, (SemanticVersion{0, 2, 55, "", ""}));
  EXPECT_EQ(ctx.version.to_string(), "0.2.55");
  EXPECT_EQ(ctx.dev_url.scheme, "http");
  EXPECT_EQ(ctx.dev_url.port, std::optional<std::uint16_t>(1421));
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/64x64.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.package.name, "Pelzan");
  EXPECT_EQ(ctx.package.version, ctx.version);
  EXPECT_EQ(ctx.package.authors, "pelzan");
  EXPECT_EQ(ctx.package.description, "Pelzan - voice input with keyboard-free correction");
  EXPECT_EQ(ctx.package.package_name, "pelzan");
  ASSERT_TRUE(ctx.access && ctx.assets);
  EXPECT_TRUE(ctx.access->check("plugin:keyhook|has_trackpad", "main").has_value());
  EXPECT_EQ(ctx.assets->size(), fixture_assets().size());
}

TEST(AppContext, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const AppContext ctx = built();
  const auto& s = build_settings();
  nlohmann::ordered_json want = {
      {"deep-link", {{"desktop", {{"schemes", {"pelzan"}}}}}},
      {"updater", {{"endpoints", {s.update_endpoint}}, {"pubkey", s.updater_pubkey}}},
  };
  EXPECT_EQ(ctx.plugins.to_json_text(), want.dump());
  EXPECT_FALSE(ctx.plugins.get("log").has_value());
  EXPECT_FALSE(ctx.plugins.get("fs").has_value());
  EXPECT_TRUE(s.update_endpoint.ends_with("/v1/updates/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(s.update_endpoint.starts_with("https://"));

  // The signing key: 152 characters of Base64 of a two-line minisign public-key file.
  auto key = updater_pubkey(ctx.plugins);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->size(), 152u);
  std::istringstream lines(base64_decode(*key));
  std::string comment, line;
  std::getline(lines, comment);
  std::getline(lines, line);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  EXPECT_EQ(line.size(), 56u);
  EXPECT_TRUE(line.starts_with("RW")) << line;
}

TEST(AppContext, UpdaterKeyMissingIsTold) {
  auto settings_with = [](std::optional<std::string> updater) {
    PluginSettings p;
    p.set("deep-link", R"({"desktop":{"schemes":["pelzan"]}})");
    if (updater) p.set("updater", *updater);
    return p;
  };
  for (const auto& updater : std::vector<std::optional<std::string>>{
           std::nullopt, R"({"endpoints":["https://x"]})", R"({"pubkey":7})", R"({"pubkey":null})", "[]"}) {
    auto key = updater_pubkey(settings_with(updater));
    ASSERT_FALSE(key.has_value()) << updater.value_or("(none)");
    EXPECT_EQ(key.error(), "updater pubkey missing from config");
  }
  EXPECT_FALSE(updater_pubkey(PluginSettings{}).has_value());
  EXPECT_EQ(updater_pubkey(settings_with(R"({"pubkey":"abc"})")).value(), "abc");

  // A build configured without a key carries no `pubkey` at all.
  BuildSettings keyless = build_settings();
  keyless.updater_pubkey.clear();
  auto ctx = build_app_context(fixture_assets(), keyless, window_access_document());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(updater_pubkey(ctx->plugins).error(), "updater pubkey missing from config");
}

TEST(AppContext, DefaultWindowIconIsASoftRoundedSquare) {
  const Icon icon = built().default_window_icon;
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);    // the corners are cut away
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(8, 8), 255);  // the middle is solid
  EXPECT_EQ(alpha(8, 2), 255);
  bool soft = false;
  for (int x = 0; x < 16; ++x) soft = soft || (alpha(x, 1) > 0 && alpha(x, 1) < 255);
  EXPECT_TRUE(soft);
  // A window that sets no icon gets this one from the framework's context.
  auto fw = framework_context(built());
  ASSERT_TRUE(fw.default_window_icon.has_value());
  EXPECT_EQ(fw.default_window_icon->bytes(), icon.rgba);
  EXPECT_EQ(fw.plugin_settings.size(), 2u);
}

TEST(AppContext, VersionsAndUrlsParseStrictly) {
  EXPECT_EQ(parse_version("1.20.3-beta.1+build.5").value(), (SemanticVersion{1, 20, 3, "beta.1", "build.5"}));
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"})
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  auto url = parse_url("http://localhost:1421");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->path, "/");
  for (std::string_view bad : {"localhost:1421", "http://", "http://:80", "http://h:99999", "http://u@h", "1x://h"})
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
}

TEST(AppContext, BrokenBuiltInDataStopsConstruction) {
  auto ctx = build_app_context(fixture_assets(), build_settings(), R"({"manifests": {}, "capabilities": {"main": ["core:default"]}})");
  ASSERT_FALSE(ctx.has_value());
  EXPECT_NE(ctx.error().find("no manifest `core`"), std::string::npos) << ctx.error();
}

TEST(AppContextLaunch, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  pthread_t builder_thread{};
  auto ctx = launch_app_context(fixture_assets(), build_settings().identifier, [&](AssetStore store) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    builder_thread = pthread_self();
    return build_app_context(std::move(store));
  });
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(stack, kContextThreadStack);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-app-context");
  EXPECT_FALSE(pthread_equal(builder_thread, pthread_self()));
}

TEST(AppContextLaunch, StartUpEndsWithTheSpecifiedExitCodes) {
  const std::string id = build_settings().identifier;

  auto ok = run_probe({});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, built().plugins.to_json_text() + "\n");

  auto other = run_probe({"--expect", "org.example.other"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_TRUE(other.err.starts_with("Expected bundle identifier org.example.other, got " + id + ". ")) << other.err;
  EXPECT_NE(other.err.find("local-test configuration overlay"), std::string::npos) << other.err;
  EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1);
  EXPECT_TRUE(other.out.empty());

  auto broken = run_probe({"--broken-access"});
  EXPECT_EQ(broken.exit_code, 101);
  EXPECT_TRUE(broken.err.starts_with("the generated application context panicked during creation: ")) << broken.err;
  EXPECT_EQ(std::count(broken.err.begin(), broken.err.end(), '\n'), 1);
}

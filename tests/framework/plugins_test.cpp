// The built-in plugins and the tray on the headless back end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/dialog.hpp"
#include "framework/plugins/global_shortcut.hpp"
#include "framework/plugins/log.hpp"
#include "framework/plugins/notification.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/testing/harness.hpp"

namespace pelzan::framework::testing {
namespace {

TEST(Accelerators, ParseToOneCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"Escape", "Escape"},
      {"esc", "Escape"},
      {"CommandOrControl+Shift+D", "Ctrl+Shift+D"},
      {"shift+ctrl+keyd", "Ctrl+Shift+D"},
      {"Alt + Space", "Alt+Space"},
      {"Super+F12", "Super+F12"},
      {"Ctrl+Digit1", "Ctrl+1"},
      {"Ctrl+", nullptr},
      {"Ctrl+Shift", nullptr},
      {"Hyper+A", nullptr},
      {"F25", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    if (c.canonical) {
      ASSERT_TRUE(a) << c.text << ": " << a.error();
      EXPECT_EQ(a->text(), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(a) << c.text;
    }
  }
}

TEST(GlobalShortcut, DeliversPressesAndReleasesUntilTheRegistrationIsDropped) {
  auto h = Harness::start([](Builder& b) { b.plugin(global_shortcut()); });
  ASSERT_TRUE(h) << h.error();
  auto app = (*h)->app();
  auto shortcuts = app.plugin<GlobalShortcut>();
  ASSERT_TRUE(shortcuts);

  std::mutex m;
  std::vector<std::string> seen;
  bool on_loop = true;
  auto reg = shortcuts->register_shortcut("Escape", [&](const App& a, const Accelerator& acc, ShortcutState s) {
    std::lock_guard g(m);
    on_loop = on_loop && a.on_main_thread();
    seen.push_back(acc.text() + (s == ShortcutState::Pressed ? " pressed" : " released"));
  });
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_TRUE(shortcuts->is_registered("esc"));
  EXPECT_EQ((*h)->backend().grabbed_shortcuts().size(), 1u);

  auto twice = shortcuts->register_shortcut("Escape", {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Shortcut Escape is already registered");

  ASSERT_TRUE((*h)->press_shortcut("Escape"));
  ASSERT_TRUE((*h)->flush());
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"Escape pressed", "Escape released"}));
    EXPECT_TRUE(on_loop);
  }

  reg->unregister();
  EXPECT_FALSE(shortcuts->is_registered("Escape"));
  EXPECT_TRUE((*h)->backend().grabbed_shortcuts().empty());
  EXPECT_FALSE((*h)->press_shortcut("Escape"));

  // Unregistering by name, and a grab the desktop refuses.
  {
    auto again = shortcuts->register_shortcut("Ctrl+Alt+R", {});
    ASSERT_TRUE(again);
    ASSERT_TRUE(shortcuts->unregister("ctrl+alt+r"));
  }  // dropping the stale handle does not touch a newer registration
  EXPECT_FALSE(shortcuts->unregister("Ctrl+Alt+R"));
  (*h)->backend().fail_next("", "grab", "BadAccess: the key is grabbed by another client");
  auto refused = shortcuts->register_shortcut("Ctrl+Alt+R", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "BadAccess: the key is grabbed by another client");
  EXPECT_FALSE(shortcuts->is_registered("Ctrl+Alt+R"));
}

TEST(Dialogs, WaitForTheAnswerAndAnswerThePageOnce) {
  auto h = Harness::start([](Builder& b) { b.plugin(dialogs()); });
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;

  auto pick = harness.invoke_async("plugin:dialog|open",
                                   {{"options", {{"title", "Import"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}});
  auto request = harness.next_dialog();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, DialogRequest::Kind::Open);
  EXPECT_EQ(request->title, "Import");
  ASSERT_EQ(request->filters.size(), 1u);
  EXPECT_EQ(request->filters[0].extensions, std::vector<std::string>{"txt"});
  EXPECT_FALSE(pick.ready());
  ASSERT_TRUE(harness.answer_dialog({{"/tmp/words.txt"}, true}));
  EXPECT_EQ(pick.wait().value(), "/tmp/words.txt");

  auto cancelled = harness.invoke_async("plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/out.md"}}}});
  ASSERT_TRUE(harness.next_dialog());
  ASSERT_TRUE(harness.answer_dialog({}));
  EXPECT_TRUE(cancelled.wait().value().is_null());

  auto ask = harness.invoke_async("plugin:dialog|confirm", {{"message", "Delete?"}});
  ASSERT_TRUE(harness.next_dialog());
  ASSERT_TRUE(harness.answer_dialog({{}, true}));
  EXPECT_EQ(ask.wait().value(), true);

  // A command on a worker thread waits for the folder.
  auto plugin = harness.app().plugin<Dialogs>();
  auto folder = std::async(std::launch::async, [plugin] {
    DialogRequest r;
    r.directory = true;
    return plugin->blocking_show(r);
  });
  ASSERT_TRUE(harness.next_dialog());
  ASSERT_TRUE(harness.answer_dialog({{"/home/u/notes"}, true}));
  auto answer = folder.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->paths, std::vector<std::string>{"/home/u/notes"});
  std::promise<std::string> on_loop;
  ASSERT_TRUE(harness.app().run_on_main_thread([&] {
    DialogRequest r;
    auto blocked = plugin->blocking_show(r);
    on_loop.set_value(blocked ? "" : blocked.error());
  }));
  EXPECT_EQ(on_loop.get_future().get(), "a blocking dialog cannot wait on the loop thread");
}

TEST(Opener, PagesOpenOnlyWhatTheirScopesAdmit) {
  HarnessOptions options;
  options.context.access = [](const AccessRequest&) -> std::expected<AccessGrants, std::string> {
    AccessGrants g;
    g.grants = 1;
    g.plugin_scope.allow = {{"url", "https://*"}, {"url", "mailto:*"}};
    g.command_scope.allow = {{"url", "ms-settings:privacy-microphone"}};
    return g;
  };
  auto h = Harness::start([](Builder& b) { b.plugin(opener()); }, std::move(options));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  for (const char* url : {"https://pelzan.app/help", "mailto:hi@pelzan.app", "ms-settings:privacy-microphone"})
    EXPECT_TRUE(harness.invoke("plugin:opener|open_url", {{"url", url}}).ok) << url;
  for (const char* url : {"file:///etc/passwd", "http://pelzan.app", "ms-settings:privacy-microphone2"}) {
    auto r = harness.invoke("plugin:opener|open_url", {{"url", url}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + url);
  }
  auto opened = harness.backend().opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].target, "https://pelzan.app/help");

  auto native = harness.app().plugin<Opener>();
  EXPECT_FALSE(native->open_url("--help"));
  EXPECT_TRUE(native->reveal_item_in_dir("/tmp/a b.wav"));
  EXPECT_EQ(harness.backend().opened().back().kind, OpenedItem::Kind::Reveal);
}

TEST(DeepLink, AnnouncesUrlsOfItsSchemesFromBothCommandLines) {
  HarnessOptions options;
  options.context.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["pelzan"]}})";
  options.args = {"/usr/bin/pelzan", "--autostart", "PELZAN://login?code=1", "https://x"};
  auto h = Harness::start([](Builder& b) { b.plugin(deep_link()); }, std::move(options));
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  auto links = harness.app().plugin<DeepLink>();
  EXPECT_EQ(links->schemes(), std::vector<std::string>{"pelzan"});
  EXPECT_EQ(links->get_current(), std::vector<std::string>{"PELZAN://login?code=1"});
  ASSERT_TRUE(links->register_all());
  EXPECT_EQ(harness.backend().registered_schemes(), std::vector<std::string>{"pelzan"});

  std::promise<std::string> got;
  auto l = harness.app().listen(kDeepLinkEvent, [&](const Event& e) { got.set_value(e.payload); });
  ASSERT_TRUE(l);
  links->handle_cli_arguments({"/usr/bin/pelzan", "--flag"});  // nothing to announce
  links->handle_cli_arguments({"/usr/bin/pelzan", "pelzan://a", "other://b", "pelzan://c"});
  EXPECT_EQ(got.get_future().get(), R"(["pelzan://a","pelzan://c"])");
  EXPECT_EQ(harness.events_named(kDeepLinkEvent).size(), 1u);
}

// A link with bytes that are not UTF-8 still becomes a JSON event: the stray bytes are written
// as %XX, which a URL reader decodes back; UTF-8 stays as it is.
TEST(DeepLink, WritesStrayBytesOfALinkAsPercentEscapes) {
  struct Case {
    std::string arg;
    std::string url;
  };
  const Case cases[] = {
      {"pelzan://auth?token=t\xff&state=s", "pelzan://auth?token=t%FF&state=s"},
      {"pelzan://auth?name=caf\xc3\xa9", "pelzan://auth?name=caf\xc3\xa9"},   // é
      {"pelzan://a?\xe2\x82", "pelzan://a?%E2%82"},                           // cut short
      {"pelzan://a?\xc0\xaf", "pelzan://a?%C0%AF"},                           // overlong '/'
      {"pelzan://a?\xed\xa0\x80", "pelzan://a?%ED%A0%80"},                   // a surrogate
      {"pelzan://a?\xf0\x9f\x8e\xa4\x80", "pelzan://a?\xf0\x9f\x8e\xa4%80"},  // emoji, stray byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(deep_link_urls({c.arg}, {"pelzan"}), std::vector<std::string>{c.url});
  }

  HarnessOptions options;
  options.context.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["pelzan"]}})";
  auto h = Harness::start([](Builder& b) { b.plugin(deep_link()); }, std::move(options));
  ASSERT_TRUE(h) << h.error();
  std::promise<std::string> got;
  auto l = (*h)->app().listen(kDeepLinkEvent, [&](const Event& e) { got.set_value(e.payload); });
  ASSERT_TRUE(l);
  (*h)->app().plugin<DeepLink>()->handle_cli_arguments({"/usr/bin/pelzan", "pelzan://auth?token=\xfe\xff"});
  EXPECT_EQ(got.get_future().get(), R"(["pelzan://auth?token=%FE%FF"])");
}

TEST(Notifications, AndTheLogPluginInstallOnTheBuild) {
  bool installed = false;
  auto h = Harness::start([&](Builder& b) {
    b.plugin(notifications());
    b.plugin(log_plugin({[&]() -> std::expected<void, std::string> {
      installed = true;
      return {};
    }}));
  });
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(installed);
  ASSERT_TRUE((*h)->app().plugin<Notifications>()->show({"Pelzan", "模型已加载", std::nullopt}));
  ASSERT_EQ((*h)->backend().notifications_shown().size(), 1u);
  EXPECT_EQ((*h)->backend().notifications_shown()[0].body, "模型已加载");
}

TEST(Tray, CarriesItsMenuAndReportsClicksAndItems) {
  std::mutex m;
  std::vector<std::string> seen;
  auto h = Harness::start([&](Builder& b) {
    b.setup([&](const App& app) -> std::expected<void, std::string> {
      auto menu = Menu::build({MenuItem{"show", "打开 Pelzan"}, MenuItem{"hide", "隐藏窗口"}, MenuSeparator{},
                               MenuItem{"quit", "退出 Pelzan"}});
      if (!menu) return std::unexpected(menu.error());
      const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H',
                                          'D',  'R', 0,   0,   0,    32,   0,    0,    0, 32, 8, 6};
      TrayConfig config;
      config.icon = Image::from_bytes(png).value();
      config.tooltip = "Pelzan";
      config.menu = *menu;
      config.show_menu_on_left_click = false;
      config.on_menu_event = [&](const App&, const MenuEvent& e) {
        std::lock_guard g(m);
        seen.push_back("item " + e.id);
      };
      config.on_tray_icon_event = [&](const TrayIcon& t, const TrayIconEvent& e) {
        std::lock_guard g(m);
        seen.push_back(fmt::format("{} click {} {}", t.id(), static_cast<int>(e.button), static_cast<int>(e.state)));
      };
      auto tray = app.create_tray(std::move(config));
      if (!tray) return std::unexpected(tray.error());
      return {};
    });
  });
  ASSERT_TRUE(h) << h.error();
  auto& harness = **h;
  auto record = harness.backend().tray("main");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tooltip, "Pelzan");
  EXPECT_FALSE(record->show_menu_on_left_click);
  EXPECT_EQ(record->icon->width(), 32u);
  ASSERT_EQ(record->menu->entries().size(), 4u);

  ASSERT_TRUE(harness.click_tray());
  ASSERT_TRUE(harness.click_tray_menu("quit"));
  ASSERT_TRUE(harness.flush());
  {
    std::lock_guard g(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"main click 0 0", "item quit"}));
  }

  auto tray = harness.app().tray("main");
  ASSERT_TRUE(tray);
  auto translated = Menu::build({MenuItem{"show", "Open Pelzan"}, MenuItem{"quit", "Quit Pelzan"}});
  ASSERT_TRUE(tray->set_menu(*translated));
  EXPECT_EQ(harness.backend().tray("main")->menu->item("quit")->text, "Quit Pelzan");
  EXPECT_EQ(tray->menu()->entries().size(), 2u);
  harness.backend().fail_next("main", "set_menu", "no status-notifier host");
  EXPECT_EQ(tray->set_menu(*translated).error(), "no status-notifier host");

  EXPECT_FALSE(Menu::build({MenuItem{"a", "A"}, MenuItem{"a", "B"}}));
  EXPECT_FALSE(Menu::build({MenuItem{"", "A"}}));
}

TEST(Images, AreCheckedWhenTheyAreMade) {
  // An ICO with two entries, the larger 48 × 48, each pointing inside the file.
  std::vector<std::uint8_t> ico{0, 0, 1, 0, 2, 0};
  auto entry = [&](std::uint8_t size, std::uint32_t bytes, std::uint32_t offset) {
    ico.insert(ico.end(), {size, size, 0, 0, 1, 0, 32, 0});
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(bytes >> (8 * i)));
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  };
  entry(16, 4, 38);
  entry(48, 4, 42);
  ico.resize(46, 0);
  auto img = Image::from_bytes(ico);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->format(), Image::Format::Ico);
  EXPECT_EQ(img->width(), 48u);

  auto cut = ico;
  cut.resize(44);
  EXPECT_FALSE(Image::from_bytes(cut));
  const std::vector<std::uint8_t> garbage{'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_FALSE(Image::from_bytes(garbage));
  EXPECT_FALSE(Image::from_rgba(std::vector<std::uint8_t>(15), 2, 2));
  EXPECT_TRUE(Image::from_rgba(std::vector<std::uint8_t>(16), 2, 2));
}

TEST(SingleInstance, TheFirstProcessHearsTheSecondsArgumentsOnItsLoopThread) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pelzan-si-{}", ::getpid());
  std::filesystem::create_directories(dir);
  core::Channel<std::pair<std::vector<std::string>, std::string>> got;
  std::atomic<bool> on_loop{true};
  SingleInstanceOptions options;
  options.socket_dir = dir;
  options.on_second_instance = [&](const App& app, std::vector<std::string> args, std::string cwd) {
    on_loop = on_loop && app.on_main_thread();
    got.send({std::move(args), std::move(cwd)});
  };
  auto h = Harness::start([&](Builder& b) { b.plugin(single_instance(options)); });
  ASSERT_TRUE(h) << h.error();
  auto plugin = (*h)->app().plugin<SingleInstance>();
  ASSERT_TRUE(plugin->primary());
  EXPECT_EQ(plugin->socket_path(), dir / "com.pelzan.test.instance.sock");

  ASSERT_TRUE((*h)->start_second_instance({"/usr/bin/pelzan", "pelzan://login?x=1"}, "/home/u"));
  auto first = got.recv_timeout(*core::system_clock(), kWait);
  ASSERT_TRUE(first);
  auto [args, cwd] = *first;
  EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/pelzan", "pelzan://login?x=1"}));
  EXPECT_EQ(cwd, "/home/u");
  EXPECT_TRUE(on_loop);

  // A later build in this process finds the first one and hands over instead of listening.
  bool handed = false;
  SingleInstanceOptions second = options;
  second.on_handed_over = [&] { handed = true; };
  auto h2 = Harness::start([&](Builder& b) { b.plugin(single_instance(second)); });
  ASSERT_TRUE(h2) << h2.error();
  EXPECT_TRUE(handed);
  EXPECT_FALSE((*h2)->app().plugin<SingleInstance>()->primary());
  h2->reset();
  auto handed_args = got.recv_timeout(*core::system_clock(), kWait);
  ASSERT_TRUE(handed_args);
  EXPECT_EQ(handed_args->first, std::vector<std::string>{"pelzan-test"});

  // Arguments and a working folder with bytes that are not UTF-8 (Linux allows them in both)
  // arrive as they were sent.
  const std::vector<std::string> raw{"/usr/bin/pelzan", "pelzan://auth?token=\xff\xfe", "caf\xc3\xa9", ""};
  const std::string raw_cwd = "/home/u/\xe9t\xe9";
  ASSERT_TRUE((*h)->start_second_instance(raw, raw_cwd));
  auto exact = got.recv_timeout(*core::system_clock(), kWait);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first, raw);
  EXPECT_EQ(exact->second, raw_cwd);

  h->reset();  // the socket goes with the first process
  EXPECT_FALSE(std::filesystem::exists(dir / "com.pelzan.test.instance.sock"));
  auto nobody = hand_over_to_instance(dir / "com.pelzan.test.instance.sock", {}, "/");
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().find("no instance listens"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// The message on the wire is UTF-8 JSON that a receiver of an older build reads too: stray
// bytes are U+FFFD in "args" and "cwd", and the exact bytes ride along in hex.
TEST(SingleInstance, TheHandOverMessageIsUtf8ForEveryReceiver) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pelzan-si-wire-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "old.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The sender waits for the acknowledgement (at most its own time-out) when a check below fails.
  auto sender = std::async(std::launch::async,
                           [&] { return hand_over_to_instance(path, {"/usr/bin/pelzan", "a\xffz"}, "/\xfe"); });
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  unsigned char header[4];
  ASSERT_EQ(::recv(conn, header, 4, MSG_WAITALL), 4);
  const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  std::string body(n, '\0');
  ASSERT_EQ(::recv(conn, body.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
  const char ack = 1;
  ASSERT_EQ(::send(conn, &ack, 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(sender.get());
  ::close(conn);
  ::close(listener);
  std::filesystem::remove_all(dir);

  const auto j = nlohmann::json::parse(body);  // strict: throws on bytes that are not UTF-8
  EXPECT_EQ(j["args"], nlohmann::json({"/usr/bin/pelzan", "a\xef\xbf\xbdz"}));
  EXPECT_EQ(j["cwd"], "/\xef\xbf\xbd");
  EXPECT_EQ(j["bytes"]["args"], nlohmann::json({"2f7573722f62696e2f70656c7a616e", "61ff7a"}));
  EXPECT_EQ(j["bytes"]["cwd"], "2ffe");
}


// ---- one primary per data folder ----

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

PrimaryClaim claim(const std::filesystem::path& file, const std::filesystem::path& socket,
                   std::chrono::milliseconds wait, std::vector<std::string> args = {"pelzan"}) {
  PrimaryClaimOptions o;
  o.lock_file = file;
  o.socket = socket;
  o.args = std::move(args);
  o.cwd = "/";
  o.wait = wait;
  return claim_primary(o);
}

class PrimaryLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the holder's socket lives in this folder, and a socket path has at most 107 bytes.
    static int next = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pelzan-lock-{}-{}", ::getpid(), next++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::filesystem::path file() const { return dir_ / "instance.lock"; }
};

// The first claim holds the folder and names itself; a claim from another session is refused at
// once with the holder's process and socket, and changes nothing; one of this session whose
// holder never listens is refused when its wait is over; once the holder lets go, the folder
// is free again.
TEST_F(PrimaryLockTest, OneHolderPerFolderAndTheOthersAreToldWhy) {
  auto first = claim(file(), dir_ / "a.sock", kWait);
  ASSERT_EQ(first.outcome, PrimaryClaim::Outcome::Primary) << first.message;
  EXPECT_TRUE(first.lock.held());
  const std::string holder = fmt::format("pid {}\nsocket {}\n", ::getpid(), (dir_ / "a.sock").string());
  EXPECT_EQ(read_text(file()), holder);

  auto other_session = claim(file(), dir_ / "b.sock", std::chrono::minutes(10));
  ASSERT_EQ(other_session.outcome, PrimaryClaim::Outcome::Refused);
  EXPECT_NE(other_session.message.find(fmt::format("process {}", ::getpid())), std::string::npos) << other_session.message;
  EXPECT_NE(other_session.message.find((dir_ / "a.sock").string()), std::string::npos) << other_session.message;
  EXPECT_NE(other_session.message.find("another session"), std::string::npos) << other_session.message;
  EXPECT_FALSE(other_session.lock.held());
  EXPECT_EQ(read_text(file()), holder);

  auto same_session = claim(file(), dir_ / "a.sock", std::chrono::milliseconds(0));
  ASSERT_EQ(same_session.outcome, PrimaryClaim::Outcome::Refused);
  EXPECT_NE(same_session.message.find("did not take the hand-over"), std::string::npos) << same_session.message;
  EXPECT_EQ(read_text(file()), holder);

  first = PrimaryClaim{};  // the holder ends
  auto next = claim(file(), dir_ / "b.sock", std::chrono::milliseconds(0));
  ASSERT_EQ(next.outcome, PrimaryClaim::Outcome::Primary) << next.message;
  EXPECT_EQ(read_text(file()), fmt::format("pid {}\nsocket {}\n", ::getpid(), (dir_ / "b.sock").string()));

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  auto folder = claim(file(), dir_ / "c.sock", std::chrono::milliseconds(0));
  EXPECT_EQ(folder.outcome, PrimaryClaim::Outcome::NoLock);
  EXPECT_NE(folder.message.find(file().string()), std::string::npos) << folder.message;
}

// The lock is never made or taken through what another account left: in a folder reached through
// its link nothing is made (the claim answers why, and the start runs unlocked); whatever it left
// at the lock's name (a file, a FIFO, a folder, a device) goes aside, and the claim holds a new
// file of the user's own. The user's own entry there that is no file is left as it is, and the
// claim names it.
TEST_F(PrimaryLockTest, NothingOfAnotherAccountsHoldsTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's files are made by chown, which needs root";
  constexpr uid_t kOther = 65534;
  const auto theirs = dir_ / "theirs";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  std::filesystem::create_symlink(theirs, dir_ / "data");
  ASSERT_EQ(::lchown((dir_ / "data").c_str(), kOther, kOther), 0);
  auto through = claim(dir_ / "data" / "instance.lock", dir_ / "a.sock", std::chrono::milliseconds(0));
  EXPECT_EQ(through.outcome, PrimaryClaim::Outcome::NoLock);
  EXPECT_NE(through.message.find("link another account made"), std::string::npos) << through.message;
  EXPECT_TRUE(std::filesystem::is_empty(theirs));

  struct Entry {
    const char* name;
    bool (*make)(const std::filesystem::path& at);
  };
  const Entry entries[] = {
      {"a file", [](const std::filesystem::path& at) { return bool(std::ofstream(at) << "pid 1\nsocket /elsewhere\n"); }},
      {"a FIFO", [](const std::filesystem::path& at) { return ::mkfifo(at.c_str(), 0666) == 0; }},
      {"a folder", [](const std::filesystem::path& at) { return ::mkdir(at.c_str(), 0777) == 0; }},
      {"a device", [](const std::filesystem::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    for (const auto& old : std::filesystem::directory_iterator(dir_))
      if (old.path().filename().string().starts_with("instance.lock")) std::filesystem::remove_all(old.path());
    ASSERT_TRUE(e.make(file()));
    ASSERT_EQ(::lchown(file().c_str(), kOther, kOther), 0);
    auto taken = claim(file(), dir_ / "a.sock", std::chrono::milliseconds(0));
    ASSERT_EQ(taken.outcome, PrimaryClaim::Outcome::Primary) << taken.message;
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("instance.lock.damaged-")) ++aside;
    EXPECT_EQ(aside, 1u);
    // The lock is held: a start of another session is refused.
    auto other = claim(file(), dir_ / "b.sock", std::chrono::milliseconds(0));
    EXPECT_EQ(other.outcome, PrimaryClaim::Outcome::Refused) << other.message;
  }

  // The user's own FIFO or folder there: left as it is, and named.
  for (const Entry& e : {entries[1], entries[2]}) {
    SCOPED_TRACE(std::string("the user's own ") + e.name);
    for (const auto& old : std::filesystem::directory_iterator(dir_))
      if (old.path().filename().string().starts_with("instance.lock")) std::filesystem::remove_all(old.path());
    ASSERT_TRUE(e.make(file()));
    auto left = claim(file(), dir_ / "a.sock", std::chrono::milliseconds(0));
    EXPECT_EQ(left.outcome, PrimaryClaim::Outcome::NoLock);
    EXPECT_EQ(left.message, fmt::format("{} is {}, not a file; it is left as it is", file().string(), e.name));
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

// A claim of this session waits for a holder that is still starting and hands its arguments
// over once the holder listens.
TEST_F(PrimaryLockTest, AClaimOfTheSameSessionHandsOverToTheHolderOnceItListens) {
  const auto socket = dir_ / "com.pelzan.test.instance.sock";
  auto holder = claim(file(), socket, kWait);
  ASSERT_EQ(holder.outcome, PrimaryClaim::Outcome::Primary) << holder.message;

  auto later = std::async(std::launch::async, [&] {
    return claim(file(), socket, std::chrono::minutes(2), {"/usr/bin/pelzan", "pelzan://auth?x=\xff"});
  });
  core::Channel<std::vector<std::string>> got;
  SingleInstanceOptions options;
  options.socket_dir = dir_;
  options.on_second_instance = [&](const App&, std::vector<std::string> args, std::string) { got.send(std::move(args)); };
  auto h = Harness::start([&](Builder& b) { b.plugin(single_instance(options)); });
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE((*h)->app().plugin<SingleInstance>()->primary());

  auto outcome = later.get();
  EXPECT_EQ(outcome.outcome, PrimaryClaim::Outcome::HandedOver) << outcome.message;
  auto args = got.recv_timeout(*core::system_clock(), kWait);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/usr/bin/pelzan", "pelzan://auth?x=\xff"}));
}

// A program the holder starts does not keep the folder locked after the holder ends.
TEST_F(PrimaryLockTest, IsNotInheritedByAStartedProgram) {
  auto holder = claim(file(), dir_ / "a.sock", kWait);
  ASSERT_EQ(holder.outcome, PrimaryClaim::Outcome::Primary) << holder.message;
  pid_t child = -1;
  char arg0[] = "sleep", arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  holder = PrimaryClaim{};
  auto next = claim(file(), dir_ / "b.sock", std::chrono::milliseconds(0));
  EXPECT_EQ(next.outcome, PrimaryClaim::Outcome::Primary) << next.message;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A read-only data folder is still held through the lock file that is there, and nothing is
// written into it; without the file there is no lock to take, and the claim says why.
TEST_F(PrimaryLockTest, AReadOnlyFolderIsHeldThroughTheFileThatIsThere) {
  const auto ro = dir_ / "ro";
  std::filesystem::create_directories(ro);
  if (::geteuid() != 0 || ::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "needs root for a read-only tmpfs";
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{ro};
  { std::ofstream(ro / "instance.lock") << ""; }
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  auto held = claim(ro / "instance.lock", dir_ / "a.sock", kWait);
  ASSERT_EQ(held.outcome, PrimaryClaim::Outcome::Primary) << held.message;
  EXPECT_EQ(read_text(ro / "instance.lock"), "");
  auto second = claim(ro / "instance.lock", dir_ / "a.sock", std::chrono::milliseconds(0));
  EXPECT_EQ(second.outcome, PrimaryClaim::Outcome::Refused) << second.message;

  auto missing = claim(ro / "other.lock", dir_ / "a.sock", kWait);
  EXPECT_EQ(missing.outcome, PrimaryClaim::Outcome::NoLock);
  EXPECT_NE(missing.message.find("Read-only file system"), std::string::npos) << missing.message;
  EXPECT_FALSE(std::filesystem::exists(ro / "other.lock"));
}

}  // namespace
}  // namespace pelzan::framework::testing

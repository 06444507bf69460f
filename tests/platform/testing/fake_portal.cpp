#include "platform/testing/fake_portal.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace pelzan::platform::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  for (char c = 0; ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  return line;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<std::string> fake_portal_unavailable() {
  for (const char* tool : {kDaemon, kPython})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  return std::nullopt;
}

std::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start(const fs::path& dir) {
  if (auto why = fake_portal_unavailable()) return std::unexpected(*why);
  const fs::path conf = dir / "bus.conf";
  {
    std::ofstream out(conf);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir / "bus").string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!out) return std::unexpected("cannot write " + conf.string());
  }
  auto daemon = Child::spawn({kDaemon, "--config-file=" + conf.string(), "--nofork", "--print-address=1"}, {},
                             (dir / "dbus.log").string());
  if (!daemon) return std::unexpected(daemon.error());
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->address_ = read_line((*daemon)->stdout_fd(), 10s);
  bus->daemon_ = std::move(*daemon);
  if (bus->address_.empty()) return std::unexpected("the private session bus did not start:\n" + read_text(dir / "dbus.log"));
  return bus;
}

PrivateBus::~PrivateBus() = default;

std::expected<std::unique_ptr<FakePortal>, std::string> FakePortal::start(const std::string& address, const fs::path& state,
                                                                           const std::vector<std::string>& args,
                                                                           const fs::path& log) {
  std::vector<std::string> argv = {kPython, std::string(PELZAN_SOURCE_DIR) + "/tests/platform/portal/fake_portal.py", address,
                                   state.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::spawn(argv, {}, log.string());
  if (!child) return std::unexpected(child.error());
  (*child)->quits_on_eof(true);
  if (read_line((*child)->stdout_fd(), 20s) != "ready") return std::unexpected("the portal did not start:\n" + read_text(log));
  std::unique_ptr<FakePortal> portal(new FakePortal());
  portal->child_ = std::move(*child);
  GError* error = nullptr;
  portal->control_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (portal->control_ == nullptr) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("the portal's control connection: " + why);
  }
  return portal;
}

FakePortal::~FakePortal() {
  child_.reset();
  if (control_ != nullptr) g_object_unref(control_);
}

bool FakePortal::control(const char* method, const std::string& id) {
  GVariant* r = g_dbus_connection_call_sync(control_, "org.freedesktop.portal.Desktop", "/control", "org.pelzan.FakePortal",
                                            method, g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, nullptr);
  if (r == nullptr) return false;
  g_variant_unref(r);
  return true;
}

nlohmann::json FakePortal::calls() {
  GVariant* r = g_dbus_connection_call_sync(control_, "org.freedesktop.portal.Desktop", "/control", "org.pelzan.FakePortal",
                                            "Calls", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            nullptr);
  if (r == nullptr) return nlohmann::json::array();
  const char* text = nullptr;
  g_variant_get(r, "(&s)", &text);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_variant_unref(r);
  return parsed.is_discarded() ? nlohmann::json::array() : parsed;
}

nlohmann::json FakePortal::calls_of(std::string_view method) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : calls())
    if (c.value("method", "") == method) out.push_back(c);
  return out;
}

}  // namespace pelzan::platform::testing

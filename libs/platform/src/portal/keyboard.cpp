// RemoteDesktop's keyboard: a session with the keyboard alone, allowed once by the user and kept
// with the restore token; keys go out as Linux key codes (NotifyKeyboardKeycode), characters as
// keysyms (NotifyKeyboardKeysym), which the desktop types through its own layout.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "own_keys.hpp"
#include "platform/portal.hpp"
#include "portal/bus.hpp"

namespace pelzan::platform {

namespace {

using portal::Bus;
using portal::Variant;

constexpr const char* kRemoteInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboardDevice = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

struct KeyboardSession {
  std::shared_ptr<Bus> bus;
  std::string path;
  std::chrono::milliseconds call_timeout;
  // Set on the bus thread when the desktop ends the session. Shared with the signal handler on
  // its own, so that the handler, which the bus frees on its own thread, never holds the bus: the
  // bus's last owner must not be its own thread, which cannot wait for itself to end.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

class PortalSynthesizer final : public InputSynthesizer {
 public:
  explicit PortalSynthesizer(std::shared_ptr<KeyboardSession> session) : session_(std::move(session)) {}
  ~PortalSynthesizer() override {
    for (auto it = held_codes_.rbegin(); it != held_codes_.rend(); ++it) (void)keycode(*it, false);
    for (auto it = held_syms_.rbegin(); it != held_syms_.rend(); ++it) (void)keysym(*it, false);
  }

  std::expected<void, std::string> press(VirtualKey key) override {
    auto code = evdev_code_for_key(key);
    if (!code) return std::unexpected("no key code for " + describe_key(key));
    if (auto r = keycode(*code, true); !r) return r;
    held_codes_.push_back(*code);
    return {};
  }
  std::expected<void, std::string> release(VirtualKey key) override {
    auto code = evdev_code_for_key(key);
    if (!code) return std::unexpected("no key code for " + describe_key(key));
    forget(held_codes_, *code);
    return keycode(*code, false);
  }
  std::expected<void, std::string> press_char(char32_t c) override {
    const std::uint32_t sym = keysym_for_char(c);
    if (auto r = keysym(sym, true); !r) return r;
    held_syms_.push_back(sym);
    return {};
  }
  std::expected<void, std::string> release_char(char32_t c) override {
    const std::uint32_t sym = keysym_for_char(c);
    forget(held_syms_, sym);
    return keysym(sym, false);
  }
  std::expected<void, std::string> move_pointer(int, int) override { return no_pointer(); }
  std::expected<void, std::string> press_button(MouseButton) override { return no_pointer(); }
  std::expected<void, std::string> release_button(MouseButton) override { return no_pointer(); }

 private:
  static std::expected<void, std::string> no_pointer() {
    return std::unexpected(std::string("the desktop allowed the keyboard only"));
  }
  static void forget(std::vector<std::uint32_t>& held, std::uint32_t value) {
    if (auto it = std::find(held.rbegin(), held.rend(), value); it != held.rend()) held.erase(std::next(it).base());
  }
  std::expected<void, std::string> notify(const char* method, std::uint32_t value, bool pressed) {
    if (session_->closed->load()) return std::unexpected(std::string("the desktop ended the keyboard session"));
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    auto r = session_->bus->call(portal::kPortalPath, kRemoteInterface, method,
                                 g_variant_new("(oa{sv}iu)", session_->path.c_str(), &opts,
                                               static_cast<std::int32_t>(value), pressed ? 1u : 0u),
                                 nullptr, session_->call_timeout);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // A Linux key code; an input watch sees it through Xwayland as the X key code 8 higher.
  std::expected<void, std::string> keycode(std::uint32_t code, bool pressed) {
    detail::note_own_key(code + 8, pressed);
    return notify("NotifyKeyboardKeycode", code, pressed);
  }
  std::expected<void, std::string> keysym(std::uint32_t sym, bool pressed) {
    return notify("NotifyKeyboardKeysym", sym, pressed);
  }

  std::shared_ptr<KeyboardSession> session_;
  std::vector<std::uint32_t> held_codes_;
  std::vector<std::uint32_t> held_syms_;
};

class PortalKeyboard final : public SynthesizerFactory {
 public:
  explicit PortalKeyboard(std::shared_ptr<KeyboardSession> session) : session_(std::move(session)) {
    closed_ = session_->bus->subscribe(
        portal::kSessionInterface, "Closed", session_->path, [closed = session_->closed](GVariant*) {
          closed->store(true);
          spdlog::warn(
              "[platform] desktop portal: the desktop ended the keyboard session; pastes are left on the clipboard");
        });
  }
  ~PortalKeyboard() override {
    session_->bus->unsubscribe(closed_);
    if (!session_->closed->load())
      (void)session_->bus->call(session_->path.c_str(), portal::kSessionInterface, "Close", nullptr, nullptr,
                                session_->call_timeout);
  }
  std::expected<std::unique_ptr<InputSynthesizer>, std::string> create() override {
    if (session_->closed->load()) return std::unexpected(std::string("the desktop ended the keyboard session"));
    return std::make_unique<PortalSynthesizer>(session_);
  }

 private:
  std::shared_ptr<KeyboardSession> session_;
  unsigned closed_ = 0;
};

GVariant* options_with_token(const std::string& token, const std::function<void(GVariantBuilder&)>& more = {}) {
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (more) more(opts);
  return g_variant_builder_end(&opts);
}

}  // namespace

std::expected<std::unique_ptr<SynthesizerFactory>, std::string> open_portal_keyboard(const PortalOptions& options) {
  auto bus = Bus::open(options.bus_address, options.call_timeout);
  if (!bus) return std::unexpected(bus.error());
  auto version = (*bus)->u32_property(kRemoteInterface, "version", options.call_timeout);
  if (!version) return std::unexpected(version.error());
  if (auto types = (*bus)->u32_property(kRemoteInterface, "AvailableDeviceTypes", options.call_timeout);
      types && (*types & kKeyboardDevice) == 0)
    return std::unexpected(std::string("the desktop portal's RemoteDesktop offers no keyboard"));

  const std::string session_token = (*bus)->next_token();
  auto made = (*bus)->request(
      kRemoteInterface, "CreateSession",
      [&](const std::string& token) {
        return g_variant_new("(@a{sv})", options_with_token(token, [&](GVariantBuilder& b) {
                               g_variant_builder_add(&b, "{sv}", "session_handle_token",
                                                     g_variant_new_string(session_token.c_str()));
                             }));
      },
      options.call_timeout, options.call_timeout, "the request for a keyboard session");
  if (!made) return std::unexpected(made.error());
  auto path = portal::lookup_string(made->get(), "session_handle", 1024);
  if (!path || !g_variant_is_object_path(path->c_str()))
    return std::unexpected(std::string("the desktop portal answered no keyboard session"));
  auto session = std::make_shared<KeyboardSession>();
  session->bus = *bus;
  session->path = *path;
  session->call_timeout = options.call_timeout;
  // From here on a failure closes the session again.
  auto factory = std::make_unique<PortalKeyboard>(session);

  // Persistence came with version 2: an older portal asks at every start.
  std::optional<std::string> kept;
  if (*version >= 2 && options.load_token) {
    kept = options.load_token();
    if (kept && (kept->empty() || kept->size() > kPortalTokenLimit)) kept.reset();
  }
  auto selected = (*bus)->request(
      kRemoteInterface, "SelectDevices",
      [&](const std::string& token) {
        return g_variant_new("(o@a{sv})", path->c_str(), options_with_token(token, [&](GVariantBuilder& b) {
                               g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
                               if (*version >= 2) {
                                 g_variant_builder_add(&b, "{sv}", "persist_mode",
                                                       g_variant_new_uint32(kPersistUntilRevoked));
                                 if (kept)
                                   g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
                               }
                             }));
      },
      options.call_timeout, options.answer_timeout, "the request for the keyboard");
  if (!selected) return std::unexpected(selected.error());

  auto started = (*bus)->request(
      kRemoteInterface, "Start",
      [&](const std::string& token) { return g_variant_new("(os@a{sv})", path->c_str(), "", options_with_token(token)); },
      options.call_timeout, options.answer_timeout, "the request to send keys");
  if (!started) return std::unexpected(started.error());
  if (auto devices = portal::lookup_u32(started->get(), "devices"); devices && (*devices & kKeyboardDevice) == 0)
    return std::unexpected(std::string("the user allowed no keyboard"));
  if (auto token = portal::lookup_string(started->get(), "restore_token", kPortalTokenLimit);
      token && !token->empty() && options.save_token && token != kept)
    options.save_token(*token);
  spdlog::info("[platform] desktop portal: RemoteDesktop version {}, keyboard allowed{}", *version,
               kept ? ", offered the kept restore token" : "");
  return factory;
}

}  // namespace pelzan::platform

// The connection to the desktop portal: a GDBus connection whose signal handlers run on a
// thread of its own, bounded method calls, and the portal's Request pattern (the Response
// signal subscribed on the predicted request path before the call that makes the request).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pelzan::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// An owned GVariant (taken with g_variant_take_ref or returned by a call).
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// "5 s", "120 s", "250 ms": a bound for messages.
std::string duration_text(std::chrono::milliseconds d);

// A string member of an a{sv} dictionary ("s" or "o"), at most `limit` bytes; nothing when
// missing, of another type or longer.
std::optional<std::string> lookup_string(GVariant* dict, const char* key, std::size_t limit);
std::optional<std::uint32_t> lookup_u32(GVariant* dict, const char* key);

class Bus {
 public:
  using SignalHandler = std::function<void(GVariant* parameters)>;

  // Connects to `address` (empty: the session bus) within `timeout`.
  static std::expected<std::shared_ptr<Bus>, std::string> open(const std::string& address,
                                                             std::chrono::milliseconds timeout);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A method call on the portal object, answered within `timeout`; the reply of type `reply_type`.
  // `parameters` is consumed (floating references are sunk).
  std::expected<Variant, std::string> call(const char* path, const char* interface, const char* method,
                                           GVariant* parameters, const char* reply_type,
                                           std::chrono::milliseconds timeout);

  // The `version` property (or another u32 property) of a portal interface. An error naming the
  // interface when the portal is not there or does not offer it.
  std::expected<std::uint32_t, std::string> u32_property(const char* interface, const char* property,
                                                         std::chrono::milliseconds timeout);

  // A request of the portal: `make_parameters(token)` builds the call's parameters with
  // `token` as its handle_token; the call must answer the request's object path. Answers the
  // Response's results once it came with 0 within `answer_timeout`. The errors: the call's, "the
  // user declined" (1), "the desktop ended the request" (2), or no answer in time (the request
  // is then closed).
  struct Answer {
    std::uint32_t code = 2;
    Variant results;
  };
  std::expected<Variant, std::string> request(const char* interface, const char* method,
                                              const std::function<GVariant*(const std::string& token)>& make_parameters,
                                              std::chrono::milliseconds call_timeout,
                                              std::chrono::milliseconds answer_timeout, std::string_view what);

  // Subscribes to a signal of the portal (at `path`, or every path when empty); the handler runs
  // on the bus thread. Answers the subscription's id (0: failed).
  unsigned subscribe(const char* interface, const char* member, const std::string& path, SignalHandler handler);
  void unsubscribe(unsigned id);

  // A fresh token for a request or a session (letters, digits and "_").
  std::string next_token();

  // The unique name as it appears in request and session paths (":1.42" -> "1_42").
  const std::string& sender_part() const { return sender_part_; }

 private:
  Bus();
  // Runs `work` on the bus thread and waits for it.
  void run_on_thread(const std::function<void()>& work);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::string sender_part_;
};

}  // namespace pelzan::platform::portal

#include "portal/bus.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <optional>

#include <unistd.h>

namespace pelzan::platform::portal {

namespace {

std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

int timeout_ms(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 1;
  if (d.count() > 24 * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(d.count());
}

// Where the desktop answers that the portal or the interface is missing.
bool names_missing_interface(std::string_view message) {
  for (std::string_view marker : {"No such interface", "UnknownInterface", "ServiceUnknown", "was not provided",
                                  "UnknownMethod", "Unknown method", "No such property"})
    if (message.find(marker) != std::string_view::npos) return true;
  return false;
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Bus::Answer> answer;
};

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::optional<std::string> lookup_string(GVariant* dict, const char* key, std::size_t limit) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  Variant value(g_variant_lookup_value(dict, key, nullptr));
  if (!value) return std::nullopt;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::nullopt;
  gsize length = 0;
  const char* text = g_variant_get_string(value.get(), &length);
  if (length > limit) return std::nullopt;
  return std::string(text, length);
}

std::optional<std::uint32_t> lookup_u32(GVariant* dict, const char* key) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  Variant value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_UINT32));
  if (!value) return std::nullopt;
  return g_variant_get_uint32(value.get());
}

Bus::Bus() = default;

Bus::~Bus() {
  if (connection_ != nullptr) {
    // Flushes what is queued (a session's Close) within a bound, then lets go of the connection.
    GCancellable* cancel = g_cancellable_new();
    std::atomic<bool> done{false};
    std::thread guard([&] {
      for (int i = 0; i < 100 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done.load()) g_cancellable_cancel(cancel);
    });
    (void)g_dbus_connection_flush_sync(connection_, cancel, nullptr);
    done.store(true);
    guard.join();
    g_object_unref(cancel);
    run_on_thread([this] {
      g_object_unref(connection_);
      connection_ = nullptr;
    });
  }
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (context_ != nullptr) g_main_context_unref(context_);
}

void Bus::run_on_thread(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } job{&work, {}, {}, false};
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->work)();
        std::lock_guard l(j->mutex);
        j->done = true;
        j->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock l(job.mutex);
  job.cv.wait(l, [&] { return job.done; });
}

std::expected<std::shared_ptr<Bus>, std::string> Bus::open(const std::string& address, std::chrono::milliseconds timeout) {
  std::string where = address;
  if (where.empty()) {
    GError* error = nullptr;
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) return std::unexpected("no session bus: " + take_error(error, "no address"));
    where = session;
    g_free(session);
  }
  std::shared_ptr<Bus> bus(new Bus());
  bus->context_ = g_main_context_new();
  bus->loop_ = g_main_loop_new(bus->context_, FALSE);
  bus->thread_ = std::thread([context = bus->context_, loop = bus->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  // Connected on the bus thread, so that the connection's signals are dispatched there.
  struct Connecting {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    GDBusConnection* connection = nullptr;
    std::string error;
  };
  auto state = std::make_shared<Connecting>();
  GCancellable* cancel = g_cancellable_new();
  bus->run_on_thread([&] {
    auto* keep = new std::shared_ptr<Connecting>(state);
    g_dbus_connection_new_for_address(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Connecting>> s(static_cast<std::shared_ptr<Connecting>*>(data));
          GError* error = nullptr;
          GDBusConnection* c = g_dbus_connection_new_for_address_finish(result, &error);
          std::lock_guard l((*s)->mutex);
          (*s)->connection = c;
          if (c == nullptr) (*s)->error = take_error(error, "connection failed");
          (*s)->done = true;
          (*s)->cv.notify_all();
        },
        keep);
  });
  {
    std::unique_lock l(state->mutex);
    if (!state->cv.wait_for(l, timeout, [&] { return state->done; })) {
      g_cancellable_cancel(cancel);
      state->cv.wait_for(l, std::chrono::seconds(2), [&] { return state->done; });
      if (!state->done) {
        // The connection attempt lingers on the bus thread; it is let go with the bus's
        // context when it ends.
        l.unlock();
        g_object_unref(cancel);
        return std::unexpected(fmt::format("the session bus did not answer within {}", duration_text(timeout)));
      }
      if (state->connection != nullptr) {
        g_object_unref(state->connection);
        state->connection = nullptr;
      }
      state->error = fmt::format("the session bus did not answer within {}", duration_text(timeout));
    }
  }
  g_object_unref(cancel);
  if (state->connection == nullptr) return std::unexpected("cannot connect to the session bus: " + state->error);
  bus->connection_ = state->connection;
  g_dbus_connection_set_exit_on_close(bus->connection_, FALSE);
  const char* unique = g_dbus_connection_get_unique_name(bus->connection_);
  std::string part = unique != nullptr ? unique : "";
  if (!part.empty() && part.front() == ':') part.erase(0, 1);
  for (char& c : part)
    if (c == '.') c = '_';
  bus->sender_part_ = part;
  return bus;
}

std::expected<Variant, std::string> Bus::call(const char* path, const char* interface, const char* method,
                                              GVariant* parameters, const char* reply_type,
                                              std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, path, interface, method, parameters,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(timeout), nullptr, &error);
  if (reply == nullptr) {
    const bool timed_out = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string text = take_error(error, "no reply");
    if (timed_out) return std::unexpected(fmt::format("{}.{} had no answer within {}", interface, method, duration_text(timeout)));
    return std::unexpected(fmt::format("{}.{}: {}", interface, method, text));
  }
  return Variant(reply);
}

std::expected<std::uint32_t, std::string> Bus::u32_property(const char* interface, const char* property,
                                                            std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      timeout_ms(timeout), nullptr, &error);
  if (reply == nullptr) {
    const bool timed_out = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string text = take_error(error, "no reply");
    if (timed_out)
      return std::unexpected(fmt::format("the desktop portal did not answer within {}", duration_text(timeout)));
    if (names_missing_interface(text))
      return std::unexpected(fmt::format("the desktop portal offers no {} ({})", interface, text));
    return std::unexpected(fmt::format("the desktop portal's {} cannot be read: {}", interface, text));
  }
  Variant owned(reply);
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  Variant value(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
    return std::unexpected(fmt::format("the desktop portal's {}.{} is not a number", interface, property));
  return g_variant_get_uint32(inner);
}

std::string Bus::next_token() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("pelzan_{}_{}", static_cast<unsigned long>(::getpid()), counter.fetch_add(1) + 1);
}

unsigned Bus::subscribe(const char* interface, const char* member, const std::string& path, SignalHandler handler) {
  unsigned id = 0;
  run_on_thread([&] {
    auto* kept = new SignalHandler(std::move(handler));
    id = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, interface, member, path.empty() ? nullptr : path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
          try {
            (*static_cast<SignalHandler*>(data))(parameters);
          } catch (...) {
            // A handler never takes the bus thread down.
          }
        },
        kept, +[](gpointer data) { delete static_cast<SignalHandler*>(data); });
  });
  return id;
}

void Bus::unsubscribe(unsigned id) {
  if (id == 0) return;
  run_on_thread([&] { g_dbus_connection_signal_unsubscribe(connection_, id); });
}

std::expected<Variant, std::string> Bus::request(const char* interface, const char* method,
                                                 const std::function<GVariant*(const std::string& token)>& make_parameters,
                                                 std::chrono::milliseconds call_timeout,
                                                 std::chrono::milliseconds answer_timeout, std::string_view what) {
  const std::string token = next_token();
  const std::string predicted = fmt::format("{}/request/{}/{}", kPortalPath, sender_part_, token);
  auto waiter = std::make_shared<Waiter>();
  auto on_response = [waiter](GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    std::uint32_t code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    std::lock_guard l(waiter->mutex);
    if (waiter->answer) {
      g_variant_unref(results);
      return;
    }
    waiter->answer = Answer{code, Variant(results)};
    waiter->cv.notify_all();
  };
  // Subscribed before the call, so that an answer that comes at once is not missed.
  const unsigned first = subscribe(kRequestInterface, "Response", predicted, on_response);
  auto handle = call(kPortalPath, interface, method, make_parameters(token), "(o)", call_timeout);
  if (!handle) {
    unsubscribe(first);
    return std::unexpected(handle.error());
  }
  const char* path = nullptr;
  g_variant_get(handle->get(), "(&o)", &path);
  const std::string actual = path != nullptr ? path : predicted;
  // An older portal answers a path of its own choosing: its Response is watched there too.
  const unsigned second = actual != predicted ? subscribe(kRequestInterface, "Response", actual, on_response) : 0;

  std::optional<Answer> answer;
  {
    std::unique_lock l(waiter->mutex);
    waiter->cv.wait_for(l, answer_timeout, [&] { return waiter->answer.has_value(); });
    answer = std::move(waiter->answer);
  }
  unsubscribe(first);
  unsubscribe(second);
  if (!answer) {
    (void)call(actual.c_str(), kRequestInterface, "Close", nullptr, nullptr, call_timeout);
    return std::unexpected(fmt::format("the desktop did not answer {} within {}", what, duration_text(answer_timeout)));
  }
  switch (answer->code) {
    case 0: return std::move(answer->results);
    case 1: return std::unexpected(fmt::format("the user declined {}", what));
    default: return std::unexpected(fmt::format("the desktop ended {} without an answer (response {})", what, answer->code));
  }
}

}  // namespace pelzan::platform::portal

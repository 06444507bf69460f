#include "wayland/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelzan::platform::wayland {

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(std::string_view socket) {
  std::unique_ptr<Connection> c(new Connection());
  const std::string name(socket);
  c->display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!c->display_)
    return std::unexpected(fmt::format("cannot connect to the Wayland compositor ({}): {}",
                                       name.empty() ? "$WAYLAND_DISPLAY" : name, std::strerror(errno)));
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  static const wl_registry_listener listener{&Connection::on_global, &Connection::on_global_remove};
  {
    auto held = c->lock();
    c->registry_ = wl_display_get_registry(c->display_);
    wl_registry_add_listener(c->registry_, &listener, c.get());
    c->flush();
  }
  c->reader_ = std::thread([raw = c.get()] { raw->run(); });
  auto held = c->lock();
  if (!c->roundtrip(held)) return std::unexpected(std::string("the Wayland compositor did not list its globals in time"));
  if (!c->seat_global_) return std::unexpected(std::string("the Wayland compositor offers no seat"));
  c->seat_ = static_cast<wl_seat*>(c->bind(c->seat_global_, &wl_seat_interface, 1));
  c->flush();
  return c;
}

Connection::~Connection() {
  quit_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void* Connection::bind(const Global& global, const wl_interface* interface, std::uint32_t version) {
  return wl_registry_bind(registry_, global.name, interface, std::min(version, global.version));
}

void Connection::on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  const std::string_view which(interface);
  const Global g{name, version};
  if (which == "wl_seat" && !self->seat_global_) self->seat_global_ = g;
  else if (which == "zwlr_data_control_manager_v1") self->data_control = g;
  else if (which == "ext_data_control_manager_v1") self->ext_data_control = g;
  else if (which == "zwp_virtual_keyboard_manager_v1") self->virtual_keyboard = g;
  else if (which == "zwlr_foreign_toplevel_manager_v1") self->toplevels = g;
}

bool Connection::wait_until(std::unique_lock<std::mutex>& held, const std::function<bool()>& done,
                            std::chrono::milliseconds limit) {
  wl_display_flush(display_);
  return cv_.wait_for(held, limit, [&] { return done() || broken_.load(); }) && !broken_.load();
}

bool Connection::roundtrip(std::unique_lock<std::mutex>& held, std::chrono::milliseconds limit) {
  struct Done {
    bool done = false;
    Connection* self;
  };
  auto state = std::make_shared<Done>(Done{false, this});
  wl_callback* cb = wl_display_sync(display_);
  static const wl_callback_listener listener{[](void* data, wl_callback*, std::uint32_t) {
    auto* d = static_cast<Done*>(data);
    d->done = true;
    d->self->notify();
  }};
  wl_callback_add_listener(cb, &listener, state.get());
  const bool ok = wait_until(held, [&] { return state->done; }, limit);
  // Destroyed under the lock: its answer, if it still comes, is dropped with the proxy.
  wl_callback_destroy(cb);
  return ok;
}

void Connection::run() {
  const int fd = wl_display_get_fd(display_);
  while (!quit_) {
    {
      auto held = lock();
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
          broken_ = true;
          break;
        }
      }
      if (broken_) break;
      wl_display_flush(display_);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wl_display_read_events(display_) < 0) broken_ = true;
    } else {
      wl_display_cancel_read(display_);
    }
    auto held = lock();
    if (!broken_ && wl_display_dispatch_pending(display_) < 0) broken_ = true;
    held.unlock();
    cv_.notify_all();
    if (broken_) break;
  }
  cv_.notify_all();
}

}  // namespace pelzan::platform::wayland

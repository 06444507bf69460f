// The clipboard and the primary selection of a Wayland session through the data-control
// protocol (zwlr_data_control_manager_v1, or the standard ext_data_control_manager_v1, whose
// messages are the same). A data-control client sees every change of the selections and
// offers its own without a window or the keyboard focus; Xwayland bridges both selections to
// the X11 windows both ways, so an X11 application's paste asks this program through it.
//
// What this program offers is served from memory by writer threads of its own (each with a
// deadline), so that a reader that never reads blocks nothing. A `send` of an offer of ours
// while the read watch is Counting is a read: the protocol does not say who asks, so the
// requests while Learning (a clipboard manager reads every new selection at once) are simply
// not counted.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>

#include <fmt/format.h>

#include "wayland-protocols/wlr-data-control-unstable-v1-client-protocol.h"
#include "wayland/parts.hpp"

namespace pelzan::platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFormatLimit = 64;
constexpr std::size_t kBytesLimit = 64u << 20;  // one format, and all formats of a snapshot together
constexpr std::array<std::string_view, 5> kTextMimes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                        "STRING", "TEXT"};

// The standard protocol's manager under its own name; its messages are those of the wlroots one.
const wl_interface& ext_manager_interface() {
  static const wl_interface iface = [] {
    wl_interface i = zwlr_data_control_manager_v1_interface;
    i.name = "ext_data_control_manager_v1";
    i.version = 1;
    return i;
  }();
  return iface;
}

struct Offer {
  zwlr_data_control_offer_v1* proxy = nullptr;
  std::vector<std::string> mimes;
};

// One selection: CLIPBOARD or PRIMARY.
struct Selection {
  std::shared_ptr<Offer> offer;           // what the compositor offers now (ours included)
  zwlr_data_control_source_v1* source = nullptr;  // ours, while it is the selection
  ClipboardSnapshot served;               // what `source` offers
  std::uint32_t changes = 0;
};

// Reads everything from `fd` until its end, at most `limit` bytes, by `deadline`.
std::expected<std::vector<std::uint8_t>, std::string> read_all(int fd, Clock::time_point deadline) {
  std::vector<std::uint8_t> out;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("the selection's owner did not answer in time"));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("the selection's owner did not answer in time"));
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(fmt::format("reading the selection: {}", std::strerror(errno)));
    if (got == 0) return out;
    if (out.size() + static_cast<std::size_t>(got) > kBytesLimit)
      return std::unexpected(std::string("the selection holds more than 64 MiB"));
    out.insert(out.end(), buf, buf + got);
  }
}

class DataControlClipboard final : public Clipboard {
 public:
  DataControlClipboard(std::shared_ptr<Connection> conn, zwlr_data_control_manager_v1* manager, bool primary)
      : conn_(std::move(conn)), manager_(manager), has_primary_(primary) {}

  std::expected<void, std::string> start() {
    auto held = conn_->lock();
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, conn_->seat());
    static const zwlr_data_control_device_v1_listener listener{
        &DataControlClipboard::on_data_offer, &DataControlClipboard::on_selection, &DataControlClipboard::on_finished,
        &DataControlClipboard::on_primary};
    zwlr_data_control_device_v1_add_listener(device_, &listener, this);
    if (!conn_->roundtrip(held)) return std::unexpected(std::string("the compositor did not answer in time"));
    return {};
  }

  ~DataControlClipboard() override {
    {
      auto held = conn_->lock();
      for (Selection* s : {&clipboard_, &primary_}) {
        if (s->source) zwlr_data_control_source_v1_destroy(s->source);
        s->source = nullptr;
        drop_offer(s->offer);
      }
      for (auto& [proxy, offer] : fresh_) zwlr_data_control_offer_v1_destroy(proxy);
      fresh_.clear();
      if (device_) zwlr_data_control_device_v1_destroy(device_);
      zwlr_data_control_manager_v1_destroy(manager_);
      conn_->flush();
    }
    std::lock_guard l(writers_mu_);
    for (auto& w : writers_) w.thread.join();
  }

  std::expected<std::optional<std::string>, std::string> read_text() override {
    auto snap = read(clipboard_, true);
    if (!snap) return std::unexpected(snap.error());
    return snap->text();
  }
  std::expected<std::uint32_t, std::string> set_text(std::string_view text) override {
    return offer(clipboard_, wayland_text(text));
  }
  std::expected<void, std::string> clear() override {
    if (auto r = offer(clipboard_, {}); !r) return std::unexpected(r.error());
    return {};
  }
  std::expected<ClipboardSnapshot, std::string> snapshot() override { return read(clipboard_, false); }
  std::expected<std::uint32_t, std::string> restore(const ClipboardSnapshot& snapshot) override {
    return offer(clipboard_, snapshot);
  }
  std::uint32_t change_count() override {
    auto held = conn_->lock();
    return clipboard_.changes;
  }

  std::expected<std::optional<std::string>, std::string> read_primary_text() override {
    if (!has_primary_) return std::optional<std::string>();
    auto snap = read(primary_, true);
    if (!snap) return std::unexpected(snap.error());
    return snap->text();
  }
  // Without a primary selection (data-control version 1) there is nothing to set: the counter
  // stays, and a terminal pastes the clipboard on its Wayland chord anyway.
  std::expected<std::uint32_t, std::string> set_primary_text(std::string_view text) override {
    if (!has_primary_) return primary_change_count();
    return offer(primary_, wayland_text(text));
  }
  std::expected<void, std::string> clear_primary() override {
    if (!has_primary_) return {};
    auto held = conn_->lock();
    if (!primary_.source) return {};
    held.unlock();
    if (auto r = offer(primary_, {}); !r) return std::unexpected(r.error());
    return {};
  }
  std::uint32_t primary_change_count() override {
    auto held = conn_->lock();
    return primary_.changes;
  }

  std::optional<std::uint64_t> set_read_watch(ReadWatch phase) override {
    auto held = conn_->lock();
    // Every request sent before now has reached us once the compositor answers the sync.
    (void)conn_->roundtrip(held);
    watch_ = phase;
    return reads_;
  }
  bool wait_for_read(std::uint64_t count, std::chrono::milliseconds limit) override {
    auto held = conn_->lock();
    return conn_->wait_until(held, [&] { return reads_ > count; }, limit);
  }

 private:
  static ClipboardSnapshot wayland_text(std::string_view text) {
    ClipboardSnapshot s = text_snapshot(text);
    s.formats.push_back({"text/plain", "text/plain", 8, std::vector<std::uint8_t>(text.begin(), text.end())});
    return s;
  }

  // Reads the selection's formats (only its best text form when `text_only`).
  std::expected<ClipboardSnapshot, std::string> read(Selection& sel, bool text_only) {
    auto held = conn_->lock();
    if (conn_->broken()) return std::unexpected(std::string("the connection to the compositor broke"));
    if (sel.source) {
      // Ours: served from memory, so a look of our own is never counted as a read.
      return sel.served;
    }
    std::shared_ptr<Offer> offer = sel.offer;
    if (!offer) return ClipboardSnapshot{};
    std::vector<std::string> wanted;
    if (text_only) {
      for (std::string_view m : kTextMimes)
        if (std::find(offer->mimes.begin(), offer->mimes.end(), m) != offer->mimes.end()) {
          wanted.emplace_back(m);
          break;
        }
    } else {
      for (const auto& m : offer->mimes)
        if (wanted.size() < kFormatLimit && std::find(wanted.begin(), wanted.end(), m) == wanted.end())
          wanted.push_back(m);
    }
    ClipboardSnapshot out;
    std::size_t total = 0;
    for (const std::string& mime : wanted) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
      zwlr_data_control_offer_v1_receive(offer->proxy, mime.c_str(), fds[1]);
      conn_->flush();
      ::close(fds[1]);
      held.unlock();
      auto bytes = read_all(fds[0], Clock::now() + kAnswerLimit);
      ::close(fds[0]);
      held.lock();
      if (!bytes) {
        if (text_only) return std::unexpected(bytes.error());
        continue;  // a format that cannot be read is left out
      }
      total += bytes->size();
      if (total > kBytesLimit) return std::unexpected(std::string("the selection holds more than 64 MiB"));
      ClipboardFormat f{mime, mime, 8, std::move(*bytes)};
      // For the text reader: plain text is taken as UTF-8, as Wayland clients write it.
      if (text_only && mime == "text/plain") f.target = f.type = "text/plain;charset=utf-8";
      if (text_only && mime == "TEXT") f.type = "UTF8_STRING";
      out.formats.push_back(std::move(f));
      if (sel.offer != offer) break;  // the selection changed meanwhile
    }
    return out;
  }

  // Offers `snap` as the selection (nothing: empties it) and answers its counter once the
  // compositor has told the change back.
  std::expected<std::uint32_t, std::string> offer(Selection& sel, const ClipboardSnapshot& snap) {
    auto held = conn_->lock();
    if (conn_->broken()) return std::unexpected(std::string("the connection to the compositor broke"));
    zwlr_data_control_source_v1* source = nullptr;
    if (!snap.empty()) {
      source = zwlr_data_control_manager_v1_create_data_source(manager_);
      static const zwlr_data_control_source_v1_listener listener{&DataControlClipboard::on_send,
                                                                  &DataControlClipboard::on_cancelled};
      zwlr_data_control_source_v1_add_listener(source, &listener, this);
      std::vector<std::string> offered;
      for (const auto& f : snap.formats) {
        if (std::find(offered.begin(), offered.end(), f.target) != offered.end()) continue;
        offered.push_back(f.target);
        zwlr_data_control_source_v1_offer(source, f.target.c_str());
      }
    }
    if (&sel == &primary_) zwlr_data_control_device_v1_set_primary_selection(device_, source);
    else zwlr_data_control_device_v1_set_selection(device_, source);
    if (sel.source) zwlr_data_control_source_v1_destroy(sel.source);
    sel.source = source;
    sel.served = snap;
    const std::uint32_t before = sel.changes;
    if (!conn_->roundtrip(held) || sel.changes == before)
      return std::unexpected(std::string("the compositor did not take the selection in time"));
    return sel.changes;
  }

  void drop_offer(std::shared_ptr<Offer>& offer) {
    if (offer && offer->proxy) zwlr_data_control_offer_v1_destroy(offer->proxy);
    if (offer) offer->proxy = nullptr;  // a reader that still holds it sees it gone
    offer.reset();
  }

  void take_offer(Selection& sel, zwlr_data_control_offer_v1* proxy) {
    if (sel.offer && sel.offer->proxy == proxy) return;
    drop_offer(sel.offer);
    if (proxy) {
      auto it = fresh_.find(proxy);
      auto offer = std::make_shared<Offer>();
      offer->proxy = proxy;
      if (it != fresh_.end()) {
        offer->mimes = std::move(it->second);
        fresh_.erase(it);
      }
      sel.offer = std::move(offer);
    }
    ++sel.changes;
    conn_->notify();
  }

  // Writes `bytes` to `fd` on a thread of its own, giving up after the answer limit.
  void serve(std::vector<std::uint8_t> bytes, int fd) {
    std::lock_guard l(writers_mu_);
    for (auto it = writers_.begin(); it != writers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = writers_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    writers_.push_back(Writer{std::thread([bytes = std::move(bytes), fd, done] {
                                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                                const auto deadline = Clock::now() + kAnswerLimit;
                                std::size_t at = 0;
                                while (at < bytes.size()) {
                                  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - Clock::now()).count();
                                  pollfd p{fd, POLLOUT, 0};
                                  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
                                  const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                                  if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                                  if (n <= 0) break;
                                  at += static_cast<std::size_t>(n);
                                }
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }

  // ---- listeners (the connection's lock is held)
  static void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    static const zwlr_data_control_offer_v1_listener listener{&DataControlClipboard::on_offer_mime};
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
    self->fresh_[offer];
  }
  static void on_offer_mime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (auto it = self->fresh_.find(offer); it != self->fresh_.end()) {
      if (it->second.size() < kFormatLimit * 4) it->second.emplace_back(mime);
      return;
    }
    for (Selection* s : {&self->clipboard_, &self->primary_})
      if (s->offer && s->offer->proxy == offer && s->offer->mimes.size() < kFormatLimit * 4) s->offer->mimes.emplace_back(mime);
  }
  static void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->take_offer(self->clipboard_, offer);
  }
  static void on_primary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->take_offer(self->primary_, offer);
  }
  static void on_finished(void* data, zwlr_data_control_device_v1* device) {
    auto* self = static_cast<DataControlClipboard*>(data);
    zwlr_data_control_device_v1_destroy(device);
    self->device_ = nullptr;
  }
  static void on_send(void* data, zwlr_data_control_source_v1* source, const char* mime, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    const Selection* sel = source == self->clipboard_.source ? &self->clipboard_
                           : source == self->primary_.source ? &self->primary_
                                                             : nullptr;
    const ClipboardFormat* f = sel ? sel->served.find(mime) : nullptr;
    if (!f) {
      ::close(fd);
      return;
    }
    if (self->watch_ == ReadWatch::Counting) {
      ++self->reads_;
      self->conn_->notify();
    }
    self->serve(f->data, fd);
  }
  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<DataControlClipboard*>(data);
    for (Selection* s : {&self->clipboard_, &self->primary_})
      if (s->source == source) {
        s->source = nullptr;
        s->served = {};
      }
    zwlr_data_control_source_v1_destroy(source);
  }

  struct Writer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<Connection> conn_;
  zwlr_data_control_manager_v1* manager_;
  bool has_primary_;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> fresh_;  // offers not yet a selection
  Selection clipboard_, primary_;
  ReadWatch watch_ = ReadWatch::Off;
  std::uint64_t reads_ = 0;
  std::mutex writers_mu_;
  std::list<Writer> writers_;
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, std::string> make_clipboard(std::shared_ptr<Connection> conn) {
  zwlr_data_control_manager_v1* manager = nullptr;
  bool primary = false;
  {
    auto held = conn->lock();
    if (conn->ext_data_control) {
      manager = static_cast<zwlr_data_control_manager_v1*>(conn->bind(conn->ext_data_control, &ext_manager_interface(), 1));
      primary = true;
    } else if (conn->data_control) {
      manager = static_cast<zwlr_data_control_manager_v1*>(
          conn->bind(conn->data_control, &zwlr_data_control_manager_v1_interface, 2));
      primary = conn->data_control.version >= 2;
    } else {
      return std::unexpected(std::string("the compositor offers no data-control protocol"));
    }
  }
  auto clipboard = std::make_unique<DataControlClipboard>(conn, manager, primary);
  if (auto r = clipboard->start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Clipboard>(std::move(clipboard));
}

}  // namespace pelzan::platform::wayland

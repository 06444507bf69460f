// The CLIPBOARD and PRIMARY owner: a thread with its own connection and an unmapped window that
// owns a selection while we offer something on it, answers SelectionRequest (TARGETS,
// TIMESTAMP, MULTIPLE and every offered target, INCR for large data), reads other owners'
// data, counts the XFixes selection-change notifications of each selection, and sorts the
// requests it serves into a paste's reads and the asking of clipboard managers and monitors.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "text.hpp"
#include "x11/jobs.hpp"
#include "x11/parts.hpp"

namespace pelzan::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConvertTimeout{1500};
constexpr milliseconds kChunkTimeout{1500};
constexpr milliseconds kSnapshotBudget{5000};
constexpr milliseconds kTransferIdle{5000};
constexpr std::size_t kSnapshotMaxBytes = 64u << 20;
constexpr const char* kClosed = "the clipboard's X connection is closed";
// Clients remembered as watchers (they asked for our content before any paste key was sent).
constexpr std::size_t kMaxWatchers = 16;

// The selections we offer on: 0 is CLIPBOARD, 1 is PRIMARY.
constexpr int kClipboard = 0, kPrimary = 1;

// What we serve while we own the clipboard; the snapshot is shared with transfers in progress.
struct Offer {
  std::shared_ptr<const ClipboardSnapshot> snapshot;
  std::vector<Atom> targets, types;  // per format of the snapshot
  Time since = CurrentTime;
  std::vector<XID> readers;  // clients that asked for its content (CLIPBOARD only; with X-Resource)
};

struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const ClipboardSnapshot> snapshot;
  std::size_t format;  // index into the snapshot
  std::size_t offset = 0;
  bool finished = false;  // the closing empty chunk was written
  Clock::time_point last;
};

using Property = Connection::Property;

class Owner {
 public:
  Owner(std::unique_ptr<Connection> conn, int xfixes_event_base)
      : conn_(std::move(conn)), dpy_(conn_->dpy()), xfixes_event_base_(xfixes_event_base) {
    clipboard_ = conn_->atom("CLIPBOARD");
    manager_ = conn_->atom("CLIPBOARD_MANAGER");
    targets_ = conn_->atom("TARGETS");
    timestamp_ = conn_->atom("TIMESTAMP");
    multiple_ = conn_->atom("MULTIPLE");
    incr_ = conn_->atom("INCR");
    atom_pair_ = conn_->atom("ATOM_PAIR");
    utf8_ = conn_->atom("UTF8_STRING");
    plain_utf8_ = conn_->atom("text/plain;charset=utf-8");
    receive_ = conn_->atom("_PELZAN_SELECTION");
    stamp_ = conn_->atom("_PELZAN_TIMESTAMP");
    win_ = XCreateSimpleWindow(dpy_, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    XStoreName(dpy_, win_, "pelzan clipboard");
    for (Atom selection : {clipboard_, static_cast<Atom>(XA_PRIMARY)})
      XFixesSelectSelectionInput(dpy_, conn_->root(), selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xres_ = XResQueryExtension(dpy_, &event_base, &error_base) && XResQueryVersion(dpy_, &major, &minor) &&
                (major > 1 || (major == 1 && minor >= 2));
    long max_request = XExtendedMaxRequestSize(dpy_);
    if (max_request == 0) max_request = XMaxRequestSize(dpy_);
    chunk_ = std::clamp<std::size_t>(static_cast<std::size_t>(max_request) * 4 - 1024, 4096, 256 * 1024);
    XSync(dpy_, False);
  }

  ~Owner() {
    if (!conn_->broken()) XDestroyWindow(dpy_, win_);
  }

  std::atomic<std::uint32_t> counter{0};          // CLIPBOARD
  std::atomic<std::uint32_t> primary_counter{0};  // PRIMARY
  JobQueue jobs;
  Atom clipboard() const { return clipboard_; }

  void run(const std::atomic<bool>& stop) {
    jobs.set_owner(std::this_thread::get_id());
    while (!stop && !conn_->broken()) {
      process_events();
      expire_transfers();
      jobs.run_pending();
      if (stop || conn_->broken()) break;
      std::optional<milliseconds> timeout;
      if (!transfers_.empty()) timeout = milliseconds(1000);
      conn_->wait_readable(timeout, jobs.wake_fd());
    }
    if (conn_->broken()) spdlog::warn("[platform] clipboard: lost the connection to the X server");
    close_reads();
    jobs.close();
  }

  // ---- operations (on the owner thread)

  // The counter with every notification the server has sent so far counted.
  std::expected<std::uint32_t, std::string> current_count(int which = kClipboard) {
    settle();
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    return count_of(which);
  }

  std::expected<std::optional<std::string>, std::string> read_text(Atom selection) {
    if (int i = index_of(selection); i >= 0 && serving(i)) return offers_[i]->snapshot->text();
    if (XGetSelectionOwner(dpy_, selection) == None) return std::optional<std::string>{};
    auto deadline = Clock::now() + kConvertTimeout;
    for (Atom target : {utf8_, plain_utf8_, static_cast<Atom>(XA_STRING)}) {
      auto r = convert(selection, target, deadline);
      if (!r) return std::unexpected(r.error());
      if (!*r || (*r)->format != 8) continue;
      std::string_view bytes(reinterpret_cast<const char*>((*r)->data.data()), (*r)->data.size());
      if (target == XA_STRING || (*r)->type == XA_STRING) return std::optional(detail::latin1_to_utf8(bytes));
      return std::optional(detail::sanitize_utf8(bytes));
    }
    return std::optional<std::string>{};
  }

  std::expected<ClipboardSnapshot, std::string> snapshot() {
    if (serving(kClipboard)) return *offers_[kClipboard]->snapshot;
    ClipboardSnapshot out;
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return out;
    auto budget = Clock::now() + kSnapshotBudget;
    auto targets = convert(clipboard_, targets_, std::min(budget, Clock::now() + kConvertTimeout));
    if (!targets) return std::unexpected(targets.error());
    if (!*targets || (*targets)->format != 32) {
      // An owner that cannot list its targets: keep at least its text.
      auto text = read_text(clipboard_);
      if (!text) return std::unexpected(text.error());
      if (*text) out = text_snapshot(**text);
      return out;
    }
    std::vector<std::uint32_t> atoms = (*targets)->as_u32();
    std::vector<Atom> seen;
    std::size_t total = 0;
    for (std::uint32_t a32 : atoms) {
      Atom a = a32;
      if (a == None || std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
      seen.push_back(a);
      std::string name = conn_->atom_name(a);
      if (name.empty() || is_bookkeeping(name)) continue;
      if (Clock::now() >= budget) {
        spdlog::debug("[platform] clipboard: snapshot ran out of time; later targets left out");
        break;
      }
      auto r = convert(clipboard_, a, std::min(budget, Clock::now() + kConvertTimeout));
      if (!r || !*r) continue;
      if (total + (*r)->data.size() > kSnapshotMaxBytes) continue;
      total += (*r)->data.size();
      out.formats.push_back({name, conn_->atom_name((*r)->type), (*r)->format, std::move((*r)->data)});
    }
    return out;
  }

  std::expected<std::uint32_t, std::string> offer(ClipboardSnapshot snapshot, int which = kClipboard) {
    std::erase_if(snapshot.formats, [](const ClipboardFormat& f) {
      return f.target.empty() || (f.unit != 8 && f.unit != 16 && f.unit != 32);
    });
    if (snapshot.empty()) {
      if (auto r = clear(which); !r) return std::unexpected(r.error());
      return count_of(which);
    }
    Offer o;
    for (const auto& f : snapshot.formats) {
      o.targets.push_back(conn_->atom(f.target.c_str()));
      o.types.push_back(conn_->atom(f.type.empty() ? f.target.c_str() : f.type.c_str()));
    }
    o.snapshot = std::make_shared<const ClipboardSnapshot>(std::move(snapshot));
    o.since = server_time();
    const Atom selection = selection_of(which);
    XSetSelectionOwner(dpy_, selection, win_, o.since);
    if (XGetSelectionOwner(dpy_, selection) != win_)
      return std::unexpected(std::string(which == kClipboard ? "could not become the owner of the CLIPBOARD selection"
                                                             : "could not become the owner of the PRIMARY selection"));
    offers_[which] = std::move(o);
    settle();
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    return count_of(which);
  }

  // ---- the read watch

  std::optional<std::uint64_t> set_read_watch(ReadWatch phase) {
    // What has reached us so far belongs to the phase before.
    settle();
    if (phase != ReadWatch::Off && phase_ == ReadWatch::Off) {
      const Window manager = XGetSelectionOwner(dpy_, manager_);
      manager_client_ = manager == None ? 0 : client_of(manager);
    }
    phase_ = phase;
    std::lock_guard l(reads_mutex_);
    return reads_;
  }

  bool wait_for_read(std::uint64_t count, milliseconds limit) {
    // The owner thread counts; this runs on the caller's thread.
    std::unique_lock l(reads_mutex_);
    return reads_cv_.wait_for(l, limit, [&] { return reads_ > count || closed_; });
  }

  // Ends every wait for a read (the connection is gone).
  void close_reads() {
    std::lock_guard l(reads_mutex_);
    closed_ = true;
    reads_cv_.notify_all();
  }

  ClipboardHandOverReport hand_over(milliseconds limit) {
    ClipboardHandOverReport report;
    if (!serving(kClipboard)) return report;
    const Atom manager = manager_;
    const Window manager_window = XGetSelectionOwner(dpy_, manager);
    if (manager_window == None) {
      report.outcome = ClipboardHandOver::NoManager;
      return report;
    }
    const XID manager_client = client_of(manager_window);
    if (has_xres_) {
      const auto& readers = offers_[kClipboard]->readers;
      report.manager_read = std::find(readers.begin(), readers.end(), manager_client) != readers.end();
    }
    // The targets to save, on a property of our window; the manager then asks for each of
    // them, and the requests are served while we wait for its answer.
    const Atom save_targets = conn_->atom("SAVE_TARGETS");
    const Atom property = conn_->atom("_PELZAN_SAVE_TARGETS");
    put_atoms(win_, property, XA_ATOM, offers_[kClipboard]->targets);
    const Time asked = server_time();
    const auto start = Clock::now();
    XConvertSelection(dpy_, manager, save_targets, property, win_, asked);
    XFlush(dpy_);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == manager &&
                 e.xselection.target == save_targets;
        },
        Clock::now() + limit);
    report.waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    XDeleteProperty(dpy_, win_, property);
    XFlush(dpy_);
    if (!ev) report.outcome = ClipboardHandOver::NoAnswer;
    else report.outcome = ev->xselection.property == None ? ClipboardHandOver::Refused : ClipboardHandOver::Saved;
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    const bool managers = owner == manager_window || (has_xres_ && owner != None && client_of(owner) == manager_client);
    if (owner == None) report.owner_after = ClipboardOwner::Nobody;
    else if (owner == win_) report.owner_after = ClipboardOwner::Program;
    else report.owner_after = managers ? ClipboardOwner::Manager : ClipboardOwner::Other;
    return report;
  }

  // The CLIPBOARD is given up whoever owns it; PRIMARY only when it is ours (another program's
  // selection is not ours to end).
  std::expected<void, std::string> clear(int which = kClipboard) {
    if (which == kClipboard || serving(which)) {
      Time t = server_time();
      XSetSelectionOwner(dpy_, selection_of(which), None, t);
    }
    offers_[which].reset();
    settle();
    if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
    return {};
  }

 private:
  Atom selection_of(int which) const { return which == kClipboard ? clipboard_ : static_cast<Atom>(XA_PRIMARY); }
  int index_of(Atom selection) const {
    if (selection == clipboard_) return kClipboard;
    if (selection == XA_PRIMARY) return kPrimary;
    return -1;
  }
  std::uint32_t count_of(int which) const { return which == kClipboard ? counter.load() : primary_counter.load(); }

  // We own the selection now (asking the server, not trusting events still in the queue).
  bool serving(int which) {
    if (!offers_[which]) return false;
    if (XGetSelectionOwner(dpy_, selection_of(which)) == win_) return true;
    offers_[which].reset();
    return false;
  }

  // The client that made `window` (the base of its resource ids), through X-Resource; the window
  // itself where that is unknown.
  XID client_of(Window window) {
    if (!has_xres_) return window;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    XID client = window;
    if (XResQueryClientIds(dpy_, 1, &spec, &n, &values) == Success && n > 0 && values) client = values[0].spec.client;
    if (values) XResClientIdsDestroy(n, values);
    return client;
  }

  // A request for our content that `client` made, sorted by the read watch. Only asking for the
  // content marks a watcher or a read: applications ask for TARGETS alone on a change of owner
  // too (to enable their paste command), and they paste later.
  void sort_request(XID client) {
    if (phase_ == ReadWatch::Off) return;
    if (manager_client_ != 0 && client == manager_client_) return;
    const bool watcher = std::find(watchers_.begin(), watchers_.end(), client) != watchers_.end();
    const bool reader = std::find(readers_.begin(), readers_.end(), client) != readers_.end();
    if (phase_ == ReadWatch::Learning) {
      // An application that pasted an earlier text may still be asking for more of it.
      if (!watcher && !reader) {
        watchers_.push_back(client);
        if (watchers_.size() > kMaxWatchers) watchers_.erase(watchers_.begin());
        spdlog::debug("[platform] clipboard: client 0x{:x} watches the clipboard", client);
      }
      return;
    }
    if (watcher) return;
    if (!reader) {
      readers_.push_back(client);
      if (readers_.size() > kMaxWatchers) readers_.erase(readers_.begin());
    }
    {
      std::lock_guard l(reads_mutex_);
      ++reads_;
    }
    reads_cv_.notify_all();
  }

  static bool is_bookkeeping(const std::string& name) {
    static constexpr std::string_view kSkip[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                                 "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH"};
    return std::find(std::begin(kSkip), std::end(kSkip), name) != std::end(kSkip);
  }

  // Every event the server has sent up to now is handled (so the counter includes our own
  // change).
  void settle() {
    XSync(dpy_, False);
    process_events();
  }

  void process_events() {
    while (!conn_->broken() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      dispatch(ev);
    }
  }

  template <class Pred>
  std::optional<XEvent> wait_for(Pred pred, Clock::time_point deadline) {
    for (;;) {
      while (!conn_->broken() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (pred(ev)) return ev;
        dispatch(ev);
      }
      if (conn_->broken()) return std::nullopt;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      conn_->wait_readable(left);
    }
  }

  Time server_time() {
    XChangeProperty(dpy_, win_, stamp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == stamp_;
        },
        Clock::now() + milliseconds(1000));
    return ev ? ev->xproperty.time : CurrentTime;
  }

  // Asks the owner of `selection` for `target`; nothing when there is no owner or it refuses.
  std::expected<std::optional<Property>, std::string> convert(Atom selection, Atom target,
                                                               Clock::time_point deadline) {
    if (XGetSelectionOwner(dpy_, selection) == None) return std::optional<Property>{};
    XDeleteProperty(dpy_, win_, receive_);
    XConvertSelection(dpy_, selection, target, receive_, win_, CurrentTime);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ && e.xselection.selection == selection;
        },
        deadline);
    if (!ev) {
      if (conn_->broken()) return std::unexpected(std::string("the X server connection is lost"));
      return std::unexpected(std::string("the clipboard owner did not answer"));
    }
    if (ev->xselection.property == None) return std::optional<Property>{};
    auto p = conn_->get_property(win_, receive_, true);
    if (!p) return std::optional<Property>{};
    if (p->type != incr_) return std::optional(std::move(*p));
    return read_incremental();
  }

  std::expected<std::optional<Property>, std::string> read_incremental() {
    Property out;
    for (;;) {
      auto ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == receive_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kChunkTimeout);
      if (!ev) return std::unexpected(std::string("the clipboard owner stopped sending its data"));
      auto chunk = conn_->get_property(win_, receive_, true);
      if (!chunk) continue;
      if (chunk->data.empty()) break;
      out.type = chunk->type;
      out.format = chunk->format;
      if (out.data.size() + chunk->data.size() > kSnapshotMaxBytes)
        return std::unexpected(std::string("the clipboard data is too large"));
      out.data.insert(out.data.end(), chunk->data.begin(), chunk->data.end());
    }
    if (out.format == 0) return std::optional<Property>{};
    return std::optional(std::move(out));
  }

  // ---- serving

  void dispatch(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); return;
      case SelectionClear:
        if (int i = index_of(ev.xselectionclear.selection); i >= 0 && ev.xselectionclear.window == win_)
          offers_[i].reset();
        return;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        return;
      default: break;
    }
    if (ev.type == xfixes_event_base_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
      if (n->selection == clipboard_) counter.fetch_add(1);
      if (n->selection == XA_PRIMARY) primary_counter.fetch_add(1);
    }
  }

  void put(Window w, Atom property, Atom type, int unit, const std::uint8_t* data, std::size_t bytes) {
    std::size_t item = static_cast<std::size_t>(unit) / 8;
    int items = static_cast<int>(bytes / item);
    if (unit == 8) {
      XChangeProperty(dpy_, w, property, type, 8, PropModeReplace, data, items);
    } else if (unit == 16) {
      std::vector<short> v(static_cast<std::size_t>(items));
      std::memcpy(v.data(), data, v.size() * 2);
      XChangeProperty(dpy_, w, property, type, 16, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()), items);
    } else {
      std::vector<long> v(static_cast<std::size_t>(items));
      for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t x;
        std::memcpy(&x, data + i * 4, 4);
        v[i] = static_cast<long>(x);
      }
      XChangeProperty(dpy_, w, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()), items);
    }
  }

  void put_atoms(Window w, Atom property, Atom type, const std::vector<Atom>& atoms) {
    std::vector<long> v(atoms.begin(), atoms.end());
    XChangeProperty(dpy_, w, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
  }

  bool convert_for(const Offer& offer, Window requestor, Atom target, Atom property, bool allow_incremental) {
    if (target == targets_) {
      std::vector<Atom> atoms{targets_, timestamp_, multiple_};
      atoms.insert(atoms.end(), offer.targets.begin(), offer.targets.end());
      put_atoms(requestor, property, XA_ATOM, atoms);
      return true;
    }
    if (target == timestamp_) {
      put_atoms(requestor, property, XA_INTEGER, {static_cast<Atom>(offer.since)});
      return true;
    }
    auto it = std::find(offer.targets.begin(), offer.targets.end(), target);
    if (it == offer.targets.end()) return false;
    std::size_t i = static_cast<std::size_t>(it - offer.targets.begin());
    const ClipboardFormat& f = offer.snapshot->formats[i];
    if (f.data.size() <= chunk_) {
      put(requestor, property, offer.types[i], f.unit, f.data.data(), f.data.size());
      return true;
    }
    if (!allow_incremental) return false;
    if (requestor != win_) XSelectInput(dpy_, requestor, PropertyChangeMask);
    put_atoms(requestor, property, incr_, {static_cast<Atom>(f.data.size())});
    transfers_.push_back({requestor, property, offer.types[i], offer.snapshot, i, 0, false, Clock::now()});
    return true;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    Atom property = req.property == None ? req.target : req.property;
    const int which = index_of(req.selection);
    const Offer* offer = which >= 0 && req.owner == win_ && offers_[which] ? &*offers_[which] : nullptr;
    const bool ours =
        offer && (req.time == CurrentTime || offer->since == CurrentTime || req.time >= offer->since);
    if (ours) {
      if (req.target == multiple_) {
        if (auto pairs = conn_->get_property(req.requestor, property); pairs && pairs->format == 32) {
          std::vector<std::uint32_t> v = pairs->as_u32();
          std::vector<Atom> answer(v.begin(), v.end());
          for (std::size_t i = 0; i + 1 < answer.size(); i += 2)
            if (answer[i] == multiple_ || !convert_for(*offer, req.requestor, answer[i], answer[i + 1], false))
              answer[i + 1] = None;
          put_atoms(req.requestor, property, atom_pair_, answer);
          reply.property = property;
        }
      } else if (convert_for(*offer, req.requestor, req.target, property, true)) {
        reply.property = property;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
    // Asking for TARGETS or TIMESTAMP alone reads nothing.
    if (!ours || req.requestor == win_ || req.target == targets_ || req.target == timestamp_) return;
    // Who asked is looked up only where it is kept: a hand-over asks whether the manager read.
    const bool note_reader = which == kClipboard && has_xres_ && offers_[kClipboard];
    if (!note_reader && phase_ == ReadWatch::Off) return;
    const XID client = client_of(req.requestor);
    if (note_reader) {
      auto& readers = offers_[kClipboard]->readers;
      if (std::find(readers.begin(), readers.end(), client) == readers.end() && readers.size() < kMaxWatchers)
        readers.push_back(client);
    }
    sort_request(client);
  }

  void continue_transfer(Window w, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.property == property; });
    if (it == transfers_.end()) return;
    if (it->finished) {
      end_transfer(it);
      return;
    }
    const ClipboardFormat& f = it->snapshot->formats[it->format];
    std::size_t item = static_cast<std::size_t>(f.unit) / 8;
    std::size_t n = std::min(chunk_ / item * item, f.data.size() - it->offset);
    put(w, property, it->type, f.unit, f.data.data() + it->offset, n);
    it->offset += n;
    it->last = Clock::now();
    if (n == 0) it->finished = true;
    XFlush(dpy_);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    Window w = it->requestor;
    transfers_.erase(it);
    bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == w; });
    if (!more && w != win_) XSelectInput(dpy_, w, NoEventMask);
  }

  void expire_transfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last > kTransferIdle) {
        Window w = it->requestor;
        it = transfers_.erase(it);
        if (w != win_ && std::none_of(transfers_.begin(), transfers_.end(),
                                      [&](const Transfer& t) { return t.requestor == w; }))
          XSelectInput(dpy_, w, NoEventMask);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  int xfixes_event_base_;
  Window win_ = None;
  Atom clipboard_, manager_, targets_, timestamp_, multiple_, incr_, atom_pair_, utf8_, plain_utf8_, receive_, stamp_;
  std::size_t chunk_ = 65536;
  std::array<std::optional<Offer>, 2> offers_;  // CLIPBOARD, PRIMARY
  std::vector<Transfer> transfers_;
  bool has_xres_ = false;

  ReadWatch phase_ = ReadWatch::Off;
  XID manager_client_ = 0;  // the clipboard manager's client during a watch (0: none runs)
  std::vector<XID> watchers_;
  std::vector<XID> readers_;  // clients that pasted a text of ours: never taken for watchers
  std::mutex reads_mutex_;
  std::condition_variable reads_cv_;
  std::uint64_t reads_ = 0;
  bool closed_ = false;
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {
    thread_ = std::thread([this] { owner_->run(stop_); });
  }
  ~X11Clipboard() override {
    stop_ = true;
    owner_->jobs.wake();
    thread_.join();
  }

  std::expected<std::optional<std::string>, std::string> read_text() override {
    return owner_->jobs.call([this] { return owner_->read_text(owner_->clipboard()); }, kClosed);
  }
  std::expected<std::uint32_t, std::string> set_text(std::string_view text) override {
    return owner_->jobs.call([this, snapshot = text_snapshot(text)]() mutable { return owner_->offer(std::move(snapshot)); },
                             kClosed);
  }
  std::expected<void, std::string> clear() override {
    return owner_->jobs.call([this] { return owner_->clear(); }, kClosed);
  }
  std::expected<ClipboardSnapshot, std::string> snapshot() override {
    return owner_->jobs.call([this] { return owner_->snapshot(); }, kClosed);
  }
  std::expected<std::uint32_t, std::string> restore(const ClipboardSnapshot& snapshot) override {
    return owner_->jobs.call([this, snapshot] { return owner_->offer(snapshot); }, kClosed);
  }
  std::uint32_t change_count() override {
    auto c = owner_->jobs.call([this] { return owner_->current_count(); }, kClosed);
    return c ? *c : owner_->counter.load();
  }
  std::expected<std::optional<std::string>, std::string> read_primary_text() override {
    return owner_->jobs.call([this] { return owner_->read_text(XA_PRIMARY); }, kClosed);
  }
  std::expected<std::uint32_t, std::string> set_primary_text(std::string_view text) override {
    return owner_->jobs.call(
        [this, snapshot = text_snapshot(text)]() mutable { return owner_->offer(std::move(snapshot), kPrimary); }, kClosed);
  }
  std::expected<void, std::string> clear_primary() override {
    return owner_->jobs.call([this] { return owner_->clear(kPrimary); }, kClosed);
  }
  std::uint32_t primary_change_count() override {
    auto c = owner_->jobs.call([this] { return owner_->current_count(kPrimary); }, kClosed);
    return c ? *c : owner_->primary_counter.load();
  }
  std::optional<std::uint64_t> set_read_watch(ReadWatch phase) override {
    auto r = owner_->jobs.call(
        [this, phase]() -> std::expected<std::optional<std::uint64_t>, std::string> { return owner_->set_read_watch(phase); },
        kClosed);
    return r ? *r : std::nullopt;
  }
  bool wait_for_read(std::uint64_t count, milliseconds limit) override { return owner_->wait_for_read(count, limit); }
  ClipboardHandOverReport hand_over_to_manager(milliseconds limit) override {
    auto r = owner_->jobs.call(
        [this, limit]() -> std::expected<ClipboardHandOverReport, std::string> { return owner_->hand_over(limit); },
        kClosed);
    return r ? *r : ClipboardHandOverReport{};
  }

 private:
  std::unique_ptr<Owner> owner_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Clipboard>, std::string> make_clipboard(const std::string& display) {
  auto conn = Connection::open(display);
  if (!conn) return std::unexpected(conn.error());
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension((*conn)->dpy(), &event_base, &error_base))
    return std::unexpected(std::string("the X server lacks the XFixes extension"));
  int major = 0, minor = 0;
  XFixesQueryVersion((*conn)->dpy(), &major, &minor);
  auto owner = std::make_unique<Owner>(std::move(*conn), event_base);
  return std::make_unique<X11Clipboard>(std::move(owner));
}

}  // namespace pelzan::platform::x11

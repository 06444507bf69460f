// The installed collaborators of the history and their defaults.
#include <mutex>

#include "history/history.hpp"

namespace pelzan::history {
namespace {

// Without the cloud sync nothing is signed in and nothing is queued.
class NoSyncQueue final : public SyncQueue {
 public:
  std::optional<std::string> current_sync_account() override { return std::nullopt; }
  std::expected<bool, std::string> reconcile_sync_account(Connection&, const std::optional<std::string>&) override {
    return false;
  }
  std::expected<bool, std::string> queue_history_upsert(Connection&, std::string_view,
                                                        const std::optional<std::string>&) override {
    return false;
  }
  std::expected<bool, std::string> queue_history_delete(Connection&, std::string_view) override { return false; }
  std::expected<bool, std::string> queue_history_clear(Connection&, const std::optional<std::string>&) override {
    return false;
  }
  std::expected<void, std::string> prune_orphan_sync_rows(Connection&) override { return {}; }
  void wake_history_sync() override {}
};

// Without the capture's tap there is never a pending recording.
class NoAudioTap final : public AudioTap {
 public:
  void arm(bool) override {}
  std::optional<std::vector<std::int16_t>> take_pending(std::uint64_t, std::chrono::seconds) override {
    return std::nullopt;
  }
  void reset() override {}
};

std::mutex g_mutex;
Services g_services;

Services with_defaults(Services s) {
  if (!s.clock) s.clock = core::system_clock();
  if (!s.sync) s.sync = std::make_shared<NoSyncQueue>();
  if (!s.tap) s.tap = std::make_shared<NoAudioTap>();
  return s;
}

}  // namespace

void install_services(Services s) {
  s = with_defaults(std::move(s));
  std::lock_guard lock(g_mutex);
  g_services = std::move(s);
}

Services services() {
  std::lock_guard lock(g_mutex);
  if (!g_services.clock) g_services = with_defaults(std::move(g_services));
  return g_services;
}

}  // namespace pelzan::history

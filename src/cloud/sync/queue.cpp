#include "cloud/sync/queue.hpp"

#include "cloud/sync/local.hpp"
#include "cloud/sync/runner.hpp"

namespace pelzan::cloud::sync {

std::optional<std::string> current_sync_account(CloudAccount& account) {
  auto session = account.load_session();
  if (!session) return std::nullopt;
  return sync_account_key(session->email);
}

std::optional<std::string> session_token_for_account(CloudAccount& account, const std::string& key) {
  auto session = account.load_session();
  if (!session) return std::nullopt;
  auto current = sync_account_key(session->email);
  if (!current || *current != key) return std::nullopt;
  return session->token;
}

HistorySyncQueue::HistorySyncQueue(CloudAccount& account, std::function<void()> wake)
    : account_(account), wake_(std::move(wake)) {}

std::optional<std::string> HistorySyncQueue::current_sync_account() { return sync::current_sync_account(account_); }

std::expected<bool, std::string> HistorySyncQueue::reconcile_sync_account(history::Connection& db,
                                                                          const std::optional<std::string>& account) {
  return sync::reconcile_sync_account(db, account);
}

std::expected<bool, std::string> HistorySyncQueue::queue_history_upsert(history::Connection& db, std::string_view id,
                                                                        const std::optional<std::string>& account) {
  return sync::queue_history_upsert(db, id, account);
}

std::expected<bool, std::string> HistorySyncQueue::queue_history_delete(history::Connection& db, std::string_view id) {
  return sync::queue_history_delete(db, id);
}

std::expected<bool, std::string> HistorySyncQueue::queue_history_clear(history::Connection& db,
                                                                       const std::optional<std::string>& account) {
  return sync::queue_history_clear(db, account);
}

std::expected<void, std::string> HistorySyncQueue::prune_orphan_sync_rows(history::Connection& db) {
  return sync::prune_orphan_sync_rows(db);
}

void HistorySyncQueue::wake_history_sync() {
  if (wake_) wake_();
}

std::shared_ptr<history::SyncQueue> program_sync_queue() {
  return std::make_shared<HistorySyncQueue>(cloud_account(), [] { wake_history_sync(); });
}

}  // namespace pelzan::cloud::sync

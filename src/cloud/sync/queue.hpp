// The history's sync queue (history::SyncQueue) over the local sync state, and the account
// helpers of the sync: the sync account key of the signed-in user and the token that may be
// sent for an account.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cloud/account.hpp"
#include "history/history.hpp"

namespace pelzan::cloud::sync {

// The key of the signed-in user's e-mail, asked of the session at every call.
std::optional<std::string> current_sync_account(CloudAccount& account);
// The session's token, only while the signed-in user's key is `key`.
std::optional<std::string> session_token_for_account(CloudAccount& account, const std::string& key);

class HistorySyncQueue final : public history::SyncQueue {
 public:
  // `wake`: the sync worker's wake-up (empty: none).
  HistorySyncQueue(CloudAccount& account, std::function<void()> wake);

  std::optional<std::string> current_sync_account() override;
  std::expected<bool, std::string> reconcile_sync_account(history::Connection& db,
                                                          const std::optional<std::string>& account) override;
  std::expected<bool, std::string> queue_history_upsert(history::Connection& db, std::string_view id,
                                                        const std::optional<std::string>& account) override;
  std::expected<bool, std::string> queue_history_delete(history::Connection& db, std::string_view id) override;
  std::expected<bool, std::string> queue_history_clear(history::Connection& db,
                                                       const std::optional<std::string>& account) override;
  std::expected<void, std::string> prune_orphan_sync_rows(history::Connection& db) override;
  void wake_history_sync() override;

 private:
  CloudAccount& account_;
  std::function<void()> wake_;
};

// The queue the program installs in the history: over the process-wide account, waking the
// process-wide sync worker.
std::shared_ptr<history::SyncQueue> program_sync_queue();

}  // namespace pelzan::cloud::sync

#include "state/session.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace pelzan::state::session {

namespace {

std::atomic<bool> g_onboarding_practice{false};
std::atomic<std::uint64_t> g_polish_sequence{0};
std::atomic<std::uint64_t> g_polish_cancel_mark{0};

// The reader is installed once at start-up; commands copy the pointer under a short lock and
// call it outside.
std::mutex g_ticket_mutex;
std::shared_ptr<const TicketReader> g_ticket_reader;

}  // namespace

bool onboarding_practice_active() { return g_onboarding_practice.load(); }
void set_onboarding_practice_active(bool active) { g_onboarding_practice.store(active); }

std::uint64_t polish_sequence() { return g_polish_sequence.load(); }
std::uint64_t polish_cancel_mark() { return g_polish_cancel_mark.load(); }

void raise_polish_cancel_mark(std::uint64_t upto) {
  std::uint64_t mark = g_polish_cancel_mark.load();
  while (upto > mark && !g_polish_cancel_mark.compare_exchange_weak(mark, upto)) {
  }
}

void begin_polish_session(std::uint64_t session) {
  if (session == 0) return;
  const std::uint64_t previous = g_polish_sequence.exchange(session);
  if (session < previous) g_polish_cancel_mark.store(0);
}

bool polish_session_cancelled(std::uint64_t session) {
  return session != 0 && g_polish_cancel_mark.load() >= session;
}

bool polish_delta_deliverable(std::uint64_t session) {
  return session != 0 && g_polish_sequence.load() == session && g_polish_cancel_mark.load() < session;
}

void set_history_ticket_reader(TicketReader reader) {
  auto next = reader ? std::make_shared<const TicketReader>(std::move(reader)) : nullptr;
  std::lock_guard g(g_ticket_mutex);
  g_ticket_reader = std::move(next);
}

std::uint64_t last_history_ticket() {
  std::shared_ptr<const TicketReader> reader;
  {
    std::lock_guard g(g_ticket_mutex);
    reader = g_ticket_reader;
  }
  return reader ? (*reader)() : 0;
}

void reset_session_values_for_tests() {
  g_onboarding_practice.store(false);
  g_polish_sequence.store(0);
  g_polish_cancel_mark.store(0);
  set_history_ticket_reader({});
}

}  // namespace pelzan::state::session

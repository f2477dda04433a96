#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/notify.h"
#include "runtime/once_slot.h"
#include "runtime/watch.h"
#include "service/token_store.h"

namespace tolvin {

struct PingState {
  std::optional<std::chrono::system_clock::time_point> next_ping_at;  // absent: nothing scheduled
  std::uint32_t consecutive_failures = 0;
};

// Owns the ping cycle and is the only writer of the published AppState.
class PingScheduler : public std::enable_shared_from_this<PingScheduler> {
 public:
  PingScheduler(std::shared_ptr<PingClient> ping_client, CredentialStore credentials, AppState initial);

  Watch<AppState>::Receiver subscribe() const;
  AppState current_state() const;
  void set_auth_state(AuthUiState auth);
  void reset_state_to(AuthUiState auth);
  Result<void> do_ping();

  // (The implementation adds the rest: publish_state, credential_changed, the schedule and its
  // notifier, next_wait_duration for the scheduler loop.)
};

// Set once by the start-up task; empty until then.
inline OnceSlot<PingScheduler> SCHEDULER;

}  // namespace tolvin

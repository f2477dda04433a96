#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/notify.h"
#include "runtime/once_slot.h"
#include "runtime/watch.h"
#include "service/token_store.h"

namespace tolvin {

// ---- Next-ping schedule ----

// Delays after 1, 2, ... 13 consecutive failures; the last entry holds for every count beyond.
inline constexpr std::array<std::uint32_t, 13> BACKOFF_MINUTES = {1,   5,    15,   30,   60,    120,  360,
                                                                  720, 1440, 2880, 5760, 10080, 43200};

struct NextPing {
  std::chrono::system_clock::time_point at;
  std::optional<std::string_view> error;  // "server_schedule_in_past" or "invalid_server_schedule"
};

// The service's time when it is usable (an RFC 3339 date-time strictly later than now + 60 s);
// otherwise the default interval (with an error text when a time was given but unusable), or the
// back-off for the number of consecutive failures.
NextPing calculate_next_ping_time(const std::optional<std::string>& server_time,
                                  std::uint32_t consecutive_failures);

// ---- Ping scheduler ----

struct PingState {
  std::optional<std::chrono::system_clock::time_point> next_ping_at;  // absent: nothing scheduled
  std::uint32_t consecutive_failures = 0;
};

// Owns the ping cycle and is the only writer of the published AppState.
class PingScheduler {
 public:
  PingScheduler(std::shared_ptr<PingClient> ping_client, CredentialStore credentials, AppState initial);

  Watch<AppState>::Receiver subscribe() const;
  AppState current_state() const;
  void set_auth_state(AuthUiState auth);
  // Clears the schedule and publishes a fresh, initialized state with `auth`.
  void reset_state_to(AuthUiState auth);
  // True unless the active credential is still `kind` with exactly `token`.
  bool credential_changed(TokenKind kind, std::string_view token) const;
  // One ping with the active credential; pings may overlap and the last outcome wins.
  Result<void> do_ping();

  // None when nothing is scheduled, else the time until the next ping (zero when due).
  std::optional<std::chrono::nanoseconds> next_wait_duration() const;
  // A copy of the schedule.
  PingState ping_state() const;
  // Signalled after every change of the schedule; wakes only those listening at that moment.
  Notifier& schedule_changed() { return schedule_changed_; }

 private:
  void publish_state(AppState state);
  // Resets and token writes so far; a ping notes it before it reads the credential.
  std::uint64_t credential_generation() const;
  // With the schedule locked: true when a reset or a token write came since `noted`; the outcome
  // in hand is then dropped and the next ping is due at once, with whatever is stored by then.
  bool superseded_since(std::uint64_t noted);
  // Clears the schedule and publishes a fresh state with `auth`, unless `noted` was superseded.
  bool reset_unless_superseded(AuthUiState auth, std::optional<std::uint64_t> noted);
  Result<void> discard_outcome();
  Result<void> handle_missing_credential(const AppError& error, std::uint64_t noted);
  Result<void> handle_unreadable_credential(const AppError& error);
  Result<void> handle_reply(const PingResponse& reply, std::uint64_t noted);
  Result<void> handle_deauthorization(const AppError& error, std::uint64_t noted);
  Result<void> handle_failure(const AppError& error, std::uint64_t noted);
  // The write counts of the two token stores when a deauthorization was checked.
  struct WritesSeen {
    std::uint64_t legacy = 0;
    std::uint64_t device = 0;
  };
  // Deletes the tokens that were stored at the check and waits for setup; false, with nothing
  // reset, when a token written since the check was kept.
  bool sign_out_after_deauthorization(const std::string& code, WritesSeen seen);
  // With the schedule locked: counts one more failure and schedules the back-off.
  void record_failure(PingState& state);

  std::shared_ptr<PingClient> ping_client_;
  CredentialStore credentials_;
  // Never held across a request, a credential read or a wait.
  mutable std::mutex ping_state_mutex_;
  PingState ping_state_;
  std::atomic<std::uint64_t> resets_{0};  // moved under ping_state_mutex_
  Watch<AppState> state_tx_;
  Notifier schedule_changed_;
};

// Pings whenever the schedule says so, sleeping at most a minute at a time, until `stop`. With
// nothing scheduled it waits for a change without a deadline.
void scheduler_loop(const std::shared_ptr<PingScheduler>& scheduler, const std::stop_token& stop);

// Set once by the start-up task; empty until then.
inline OnceSlot<PingScheduler> SCHEDULER;

// ---- Start-up ----

namespace ping_scheduler {

// What start-up reaches of the application; the application implements it over its shell.
class StartContext {
 public:
  virtual ~StartContext() = default;
  // The registered credential store.
  virtual CredentialStore credentials() = 0;
  // The client of every ping: a RealPingClient over app_url("").
  virtual std::shared_ptr<PingClient> make_ping_client() = 0;
  // Shows a desktop notification at once; a failure is dropped.
  virtual void show_notification(std::string_view title, std::string_view body) = 0;
  // Spawns the tray's renderer over `states` and returns.
  virtual void start_renderer(Watch<AppState>::Receiver states) = 0;
};

// Brings up the ping engine: the scheduler in SCHEDULER with the state of the credential found,
// the renderer, the sign-in notification when there is none, one ping, and then the IP monitor
// and the scheduler loop, which run until `stop`.
void start(StartContext& app, std::stop_token stop);

}  // namespace ping_scheduler

}  // namespace tolvin

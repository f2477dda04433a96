/*
 * Keeps this device's ping schedule and publishes the UI state that follows from each ping.
 * do_ping reads the active credential, sends it, and applies the reply, a deauthorization or a
 * failure to PingState and to the watched AppState. An outcome is dropped when the credential
 * generation (resets plus store writes) moved while the request was out. Outcomes wake the
 * Notifier, and scheduler_loop waits on it for at most a minute at a time, pinging once
 * next_ping_at has come. start builds the scheduler, publishes it in SCHEDULER, pings once on the
 * calling thread, then spawns the network monitor and the loop.
 */
#include "ping/ping_scheduler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "build_settings.h"
#include "ping/ip_monitor.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/rfc3339.h"
#include "runtime/task.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kTarget = "tolvin_pellarine_lib::ping_scheduler";

// Four hours: used when the server names no time or an unusable one, and as the fallback wait in
// next_wait_duration.
constexpr std::chrono::seconds kDefaultPingInterval{14'400};
// A server-requested time must lie strictly beyond now plus this; a request for exactly now + 60 s
// is treated as in the past.
constexpr std::chrono::seconds kMinimumServerLead{60};
constexpr std::string_view kScheduleInPast = "server_schedule_in_past";
constexpr std::string_view kInvalidSchedule = "invalid_server_schedule";

// The scheduler loop reads the clock again at least this often.
constexpr std::chrono::seconds kLongestSleep{60};

// ---- Log helpers ----

// "%H:%M" in UTC.
std::string utc_hours_minutes(TimePoint time) {
  // Flooring to whole days gives midnight UTC, since system_clock counts from a UTC epoch;
  // 13:07:45 becomes 13 h 7 min after the minute floor and prints "13:07".
  const auto since_midnight = time - std::chrono::floor<std::chrono::days>(time);
  const std::chrono::hh_mm_ss clock_time{std::chrono::floor<std::chrono::minutes>(since_midnight)};
  return fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
}

// The outcome of a superseded ping: the loop is woken for the ping that is now due. Notifying
// under the schedule's lock is harmless: the notifier takes only its own.
Result<void> discarded(Notifier& schedule_changed) {
  schedule_changed.notify_waiters();
  return {};
}

bool debug_enabled() {
  return log::enabled(log::Level::Debug, kTarget);
}

// Only venues flagged on site contribute their names, in the reply's order; the result is empty
// when none is.
std::vector<std::string> on_site_venue_names(const std::vector<VenueStatus>& venues) {
  std::vector<std::string> names;
  for (const auto& venue : venues) {
    if (venue.is_on_site) names.push_back(venue.venue_name);
  }
  return names;
}

}  // namespace

// ---- Next-ping schedule ----

NextPing calculate_next_ping_time(const std::optional<std::string>& server_time,
                                  std::uint32_t consecutive_failures) {
  if (server_time) {
    const auto requested = parse_rfc3339(*server_time);
    // An unparsable server time falls back to the default interval and returns kInvalidSchedule
    // for the caller to log.
    if (!requested) return {clock().now() + kDefaultPingInterval, kInvalidSchedule};
    // With now at 12:00:00, a request for 12:02:00 is kept, while one for 12:00:30 falls through
    // to the default with kScheduleInPast.
    if (*requested > clock().now() + kMinimumServerLead) return {*requested, std::nullopt};
    return {clock().now() + kDefaultPingInterval, kScheduleInPast};
  }
  if (consecutive_failures == 0) return {clock().now() + kDefaultPingInterval, std::nullopt};
  // The failure count picks a backoff entry clamped to the table's end: 1 failure uses entry 0,
  // and any count past the table's length keeps using its last entry.
  const auto index = std::min<std::size_t>(consecutive_failures - 1, BACKOFF_MINUTES.size() - 1);
  return {clock().now() + std::chrono::minutes{BACKOFF_MINUTES[index]}, std::nullopt};
}

// ---- Ping scheduler ----

PingScheduler::PingScheduler(std::shared_ptr<PingClient> ping_client, CredentialStore credentials,
                             AppState initial)
    : ping_client_(std::move(ping_client)),
      credentials_(std::move(credentials)),
      state_tx_(std::move(initial)) {}

Watch<AppState>::Receiver PingScheduler::subscribe() const {
  return state_tx_.subscribe();
}

AppState PingScheduler::current_state() const {
  return state_tx_.borrow();
}

void PingScheduler::publish_state(AppState state) {
  log::debug(kTarget, "State update: auth={}, venues={}, has_successful_ping={}, initialized={}", state.auth,
             state.venues.size(), state.has_successful_ping, state.initialized);
  state_tx_.send_replace(std::move(state));
}

void PingScheduler::set_auth_state(AuthUiState auth) {
  auto state = current_state();
  state.auth = auth;
  publish_state(std::move(state));
}

void PingScheduler::reset_state_to(AuthUiState auth) {
  (void)reset_unless_superseded(auth, std::nullopt);
}

// With noted set, the reset only happens while the credential generation still equals it;
// reset_state_to passes none and always resets. Bumping resets_ under the lock moves the
// generation, so any ping that noted the old value has its outcome discarded. Returns false when
// the reset was dropped.
bool PingScheduler::reset_unless_superseded(AuthUiState auth, std::optional<std::uint64_t> noted) {
  {
    std::lock_guard lock(ping_state_mutex_);
    if (noted && superseded_since(*noted)) {
      // The outcome is dropped; wake the loop for the ping that is now due.
      schedule_changed_.notify_waiters();
      return false;
    }
    ping_state_ = PingState{};
    resets_.fetch_add(1);
  }
  // The UI state is rebuilt outside the ping-state lock: venues cleared, no successful ping,
  // marked initialized, with the requested auth.
  auto state = current_state();
  state.venues.clear();
  state.has_successful_ping = false;
  state.initialized = true;
  state.auth = auth;
  publish_state(std::move(state));
  schedule_changed_.notify_waiters();
  return true;
}

// The sum moves whenever the scheduler resets or either token store is written, so equality with a
// noted value means neither happened in between.
std::uint64_t PingScheduler::credential_generation() const {
  return resets_.load() + credentials_.writes();
}

// Caller holds ping_state_mutex_. When superseded, it makes the next ping due now, so the loop
// repeats the ping with the current credential once woken.
bool PingScheduler::superseded_since(std::uint64_t noted) {
  if (credential_generation() == noted) return false;
  log::info(kTarget, "Credential changed during the ping; discarding the response");
  ping_state_.next_ping_at = clock().now();
  return true;
}

// A failed read also counts as a change, as does a different kind or token.
bool PingScheduler::credential_changed(TokenKind kind, std::string_view token) const {
  const auto active = credentials_.active();
  return !active || active->first != kind || active->second != token;
}

PingState PingScheduler::ping_state() const {
  std::lock_guard lock(ping_state_mutex_);
  return ping_state_;
}

Result<void> PingScheduler::do_ping() {
  // A sign-out or a new token may land anywhere between this read and the outcome being applied.
  const auto noted = credential_generation();
  const auto credential = credentials_.active();
  if (!credential) {
    // Only a missing token signs the UI out; any other read error is handled as a failed ping with
    // backoff.
    if (credential.error().kind == AppError::Kind::NoToken)
      return handle_missing_credential(credential.error(), noted);
    return handle_unreadable_credential(credential.error());
  }
  const auto& [kind, token] = *credential;
  if (debug_enabled()) {
    log::debug(kTarget, "Retrieved {} token ({} chars, ...{})", kind, token.size(), mask_token(token));
  }
  log::info(kTarget, "Sending ping...");
  const auto outcome = ping_client_->send_ping(kind, token);

  // Checked before the outcome is looked at: a reply sent with a token that is no longer active is
  // dropped and the ping repeated at once.
  if (credential_changed(kind, token)) return discard_outcome();
  if (outcome) return handle_reply(*outcome, noted);
  if (outcome.error().kind == AppError::Kind::Deauthorized)
    return handle_deauthorization(outcome.error(), noted);
  return handle_failure(outcome.error(), noted);
}

Result<void> PingScheduler::discard_outcome() {
  log::info(kTarget, "Credential changed during the ping; discarding the response");
  const auto now = clock().now();
  {
    std::lock_guard lock(ping_state_mutex_);
    ping_state_.next_ping_at = now;
  }
  schedule_changed_.notify_waiters();
  return {};
}

Result<void> PingScheduler::handle_missing_credential(const AppError& error, std::uint64_t noted) {
  log::warn(kTarget, "No credential available: {}", error.message);
  const auto auth = current_state().auth;
  // A signed-in UI becomes SignedOut; any other auth state is kept. When the reset is dropped as
  // superseded, success is returned instead of the NoToken error.
  if (!reset_unless_superseded(auth == AuthUiState::SignedIn ? AuthUiState::SignedOut : auth, noted))
    return {};
  return tl::unexpected(error);
}

Result<void> PingScheduler::handle_unreadable_credential(const AppError& error) {
  log::error(kTarget, "Token retrieval failed: {}", error);
  {
    std::lock_guard lock(ping_state_mutex_);
    // Counts as a failure with backoff, with no generation check, as no request was sent.
    record_failure(ping_state_);
    auto state = current_state();
    state.initialized = true;
    publish_state(std::move(state));
  }
  schedule_changed_.notify_waiters();
  return tl::unexpected(error);
}

Result<void> PingScheduler::handle_reply(const PingResponse& reply, std::uint64_t noted) {
  {
    std::lock_guard lock(ping_state_mutex_);
    if (superseded_since(noted)) return discarded(schedule_changed_);
    const bool on_site = std::ranges::any_of(reply.venue_statuses, &VenueStatus::is_on_site);
    log::info(kTarget, "Ping succeeded \u2014 on_site: {}, venues: {}", on_site,
              debug_string(reply.venue_statuses));
    ping_state_.consecutive_failures = 0;
    // Failures go back to 0, so without a server time the next ping is four hours out; an unusable
    // server time also lands there and is logged.
    const auto next = calculate_next_ping_time(reply.mobile_background_task_execution_time, 0);
    ping_state_.next_ping_at = next.at;
    if (next.error) log::warn(kTarget, "Schedule error: {}", *next.error);

    auto state = current_state();
    state.venues = on_site_venue_names(reply.venue_statuses);
    state.has_successful_ping = true;
    state.initialized = true;
    state.auth = AuthUiState::SignedIn;
    publish_state(std::move(state));

    if (debug_enabled()) {
      log::debug(kTarget, "Last ping: {}", utc_hours_minutes(clock().now()));
      log::debug(kTarget, "Next ping: {}", utc_hours_minutes(next.at));
    }
  }
  schedule_changed_.notify_waiters();
  return {};
}

Result<void> PingScheduler::handle_deauthorization(const AppError& error, std::uint64_t noted) {
  WritesSeen seen;
  {
    // A token stored after the request went out is not the one the service revoked. The counts
    // are read before the check: when it passes, none has moved since the ping noted them.
    std::lock_guard lock(ping_state_mutex_);
    seen = {credentials_.legacy->writes(), credentials_.device->writes()};
    if (superseded_since(noted)) return discarded(schedule_changed_);
  }
  // A token stored after the check survives the deletes; the outcome then counts as superseded.
  if (!sign_out_after_deauthorization(error.message, seen)) return discard_outcome();
  schedule_changed_.notify_waiters();
  return tl::unexpected(error);
}

Result<void> PingScheduler::handle_failure(const AppError& error, std::uint64_t noted) {
  {
    std::lock_guard lock(ping_state_mutex_);
    if (superseded_since(noted)) return discarded(schedule_changed_);
    record_failure(ping_state_);
    auto state = current_state();
    state.initialized = true;
    publish_state(std::move(state));
    log::error(kTarget, "Ping failed: {}", error);
    if (debug_enabled()) {
      log::debug(kTarget, "Last ping: {} (failed)", utc_hours_minutes(clock().now()));
      log::debug(kTarget, "Next ping: {}", utc_hours_minutes(*ping_state_.next_ping_at));
    }
  }
  schedule_changed_.notify_waiters();
  return tl::unexpected(error);
}

void PingScheduler::record_failure(PingState& state) {
  // Saturates instead of wrapping, since a count of 0 would mean the plain four-hour interval
  // instead of backoff.
  if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++state.consecutive_failures;
  state.next_ping_at = calculate_next_ping_time(std::nullopt, state.consecutive_failures).at;
}

bool PingScheduler::sign_out_after_deauthorization(const std::string& code, WritesSeen seen) {
  log::warn(kTarget, "Device deauthorized by server ({}), waiting for setup", code);
  bool written_since_check = false;
  // Each store deletes only while its write count still matches the one seen under the lock; a
  // false result means a newer token was stored and kept. A failed delete is logged and does not
  // stop the sign-out.
  const auto device = credentials_.device->delete_token_unless_written_since(seen.device);
  if (!device) {
    log::error(kTarget, "Failed to delete device token after deauthorization: {}", device.error());
  } else if (!*device) {
    written_since_check = true;
  }
  const auto legacy = credentials_.legacy->delete_token_unless_written_since(seen.legacy);
  if (!legacy) {
    log::error(kTarget, "Failed to delete legacy token after deauthorization: {}", legacy.error());
  } else if (!*legacy) {
    written_since_check = true;
  }
  // If either store kept a newer token, the UI is left alone and the caller repeats the ping with
  // that token.
  if (written_since_check) return false;
  reset_state_to(AuthUiState::WaitingForInitialization);
  return true;
}

std::optional<std::chrono::nanoseconds> PingScheduler::next_wait_duration() const {
  std::lock_guard lock(ping_state_mutex_);
  // With no ping scheduled, the loop waits for a schedule change without a timeout.
  if (!ping_state_.next_ping_at) return std::nullopt;
  const auto now = clock().now();
  if (now >= *ping_state_.next_ping_at) return std::chrono::nanoseconds{0};
  std::chrono::nanoseconds::rep remaining = 0;
  // The difference is positive because next_ping_at is later than now; if it does not fit in the
  // count, the wait falls back to four hours, which the loop's one-minute cap shortens anyway.
  if (__builtin_sub_overflow(ping_state_.next_ping_at->time_since_epoch().count(),
                             now.time_since_epoch().count(), &remaining)) {
    return kDefaultPingInterval;
  }
  return std::chrono::nanoseconds{remaining};
}

// ---- Scheduler loop ----

void scheduler_loop(const std::shared_ptr<PingScheduler>& scheduler, const std::stop_token& stop) {
  auto& schedule_changed = scheduler->schedule_changed();
  while (!stop.stop_requested()) {
    // Listening before the read lets a change made in between end the wait below.
    const auto ticket = schedule_changed.listen();
    const auto wait = scheduler->next_wait_duration();
    WaitResult result;
    if (!wait) {
      log::debug(kTarget, "No ping scheduled, waiting for sign-in or shutdown");
      result = schedule_changed.wait(ticket, stop);
    } else {
      // A 30-minute wait times out after 60 s and only recalculates, so a clock change is noticed
      // within a minute.
      result = schedule_changed.wait(ticket, stop, std::min<std::chrono::nanoseconds>(*wait, kLongestSleep));
    }
    if (result == WaitResult::Cancelled) break;
    // A timeout pings only when the computed wait was zero; otherwise the loop reads the schedule
    // again.
    if (result == WaitResult::Ready) {
      log::debug(kTarget, "Schedule changed, recalculating next ping time");
    } else if (*wait == std::chrono::nanoseconds{0}) {
      (void)scheduler->do_ping();  // do_ping logs its own outcome
    }
  }
  log::info(kTarget, "Ping scheduler shutting down gracefully");
}

// ---- Start-up ----

namespace ping_scheduler {
namespace {

constexpr std::string_view kSignInTitle = "Tolvin Pellarine";
constexpr std::string_view kSignInBody =
    "Please sign in using the tray menu to enable the Tolvin Pellarine functions.";

// The auth state to start in: signed in when a credential can be read. The token is not kept.
AuthUiState initial_auth(const CredentialStore& credentials) {
  // A read error other than NoToken is also treated as signed out.
  const auto active = credentials.active();
  if (active) {
    const auto& [kind, token] = *active;
    log::info(kTarget, "Startup: {} token found ({} chars, {}), initial state = SignedIn", kind, token.size(),
              mask_token(token));
    return AuthUiState::SignedIn;
  }
  if (active.error().kind == AppError::Kind::NoToken) {
    log::info(kTarget, "Startup: no token found ({}), initial state = SignedOut", active.error().message);
  } else {
    log::warn(kTarget, "Startup: keychain error reading token ({}), treating as SignedOut", active.error());
  }
  return AuthUiState::SignedOut;
}

}  // namespace

void start(StartContext& app, std::stop_token stop) {
  log::info(kTarget, "Starting with authority: {}", build::kAuthority);
  log::info(kTarget, "Ping interval: server-directed (default {}h)",
            std::chrono::duration_cast<std::chrono::hours>(kDefaultPingInterval).count());
  auto ping_client = app.make_ping_client();
  auto credentials = app.credentials();
  const auto auth = initial_auth(credentials);
  // Starts uninitialized, with no venues, both flags false and the auth read above.
  auto scheduler = std::make_shared<PingScheduler>(std::move(ping_client), std::move(credentials),
                                                   AppState{{}, false, false, auth});
  // Set before any ping so that other tasks reading SCHEDULER find this scheduler.
  SCHEDULER.set(scheduler);
  app.start_renderer(scheduler->subscribe());

  // When signed out, the user is notified and the state is reset, so the UI shows an initialized
  // SignedOut before the first ping.
  if (auth == AuthUiState::SignedOut) {
    app.show_notification(kSignInTitle, kSignInBody);
    scheduler->reset_state_to(AuthUiState::SignedOut);
  }
  (void)scheduler->do_ping();  // do_ping logs and applies its own outcome

  // The first ping is over before anything else may ping on a schedule or a network change.
  spawn("ip-monitor",
        [stop, on_change = IpMonitor::ping_on_change(scheduler)] { IpMonitor::start(stop, on_change); });
  // The ip-monitor lambda copies stop and the scheduler before this one moves them, so this spawn
  // has to come last.
  spawn("scheduler-loop",
        [scheduler = std::move(scheduler), stop = std::move(stop)] { scheduler_loop(scheduler, stop); });
}

}  // namespace ping_scheduler
}  // namespace tolvin

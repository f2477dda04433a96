/*
 * Obtains a device token in one of two ways: enrolling with install values, or exchanging a stored
 * legacy token. start_acquisition picks the path and spawns a background task. That task holds a
 * stop_source from begin_run, which registers it in IN_FLIGHT and stops any older run; end_run
 * clears IN_FLIGHT only if no newer run has taken over. Both loops wait between attempts on the
 * run's stop token, with delays spread by about ±20%, so a superseded run ends at its next wait. A
 * token counts as stored only when the secret store reads back the same value; the ping scheduler
 * is then told to ping, or its auth state is set.
 */
#include "enrollment/enrollment.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "ping/ping_scheduler.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tolvin_pellarine_lib::enrollment";
const std::string kStartPoisoned = "acquisition start mutex poisoned";
const std::string kInFlightPoisoned = "acquisition mutex poisoned";

// Nominal delay after the first, second and third failure of an enrollment; a fourth gives up.
constexpr std::array<std::chrono::seconds, 3> kEnrollRetryScale = {600s, 3600s, 28800s};
// Up to three 429 replies each wait 600 s, counted apart from failures; a fourth rate limit gives
// up.
constexpr std::chrono::seconds kRateLimitDelay = 600s;
constexpr std::uint32_t kRateLimitAllowance = 3;
constexpr std::chrono::seconds kExchangeRetryDelay = 600s;

// Serialises start_acquisition, so that one call's look at IN_FLIGHT, its reads and its
// begin_run never interleave with another call's.
Guarded<std::monostate> ACQUISITION_START;

bool is_no_token(const AppError& error) {
  return error.kind == AppError::Kind::NoToken;
}

// The failure count's next nominal delay, counting the failure; none once the scale is used up.
std::optional<std::chrono::seconds> next_failure_delay(std::uint32_t& failures) {
  std::optional<std::chrono::seconds> delay;
  // Example: failures 0 gives 600 s and becomes 1; failures 3 gives none and becomes 4.
  if (failures < kEnrollRetryScale.size()) delay = kEnrollRetryScale[failures];
  ++failures;
  return delay;
}

// A refusal that means the user or the device is no longer valid. Compared byte for byte.
bool is_deauthorization(const TokenRequestResult::Refused& refused) {
  // Only status 410 with one of these two codes deauthorizes; any other 410 is logged as an
  // ordinary rejection and retried.
  return refused.status == 410 && (refused.code == "device_revoked" || refused.code == "user_inactive");
}

// Some token readable: the legacy one (possibly from memory) or the device one as stored.
bool any_token_readable(const CredentialStore& credentials) {
  return credentials.legacy->get_token().has_value() || credentials.device->persisted_token().has_value();
}

// Acts on an exchange reply that still applies. Empty: retry later.
std::optional<ExchangeOutcome> apply_exchange_result(const Acquisition& acquisition,
                                                     TokenRequestResult result) {
  // A failure, a rejection or a token that did not persist returns empty, so exchange waits and
  // tries again. Only a completed swap or a deauthorization ends the loop.
  if (const auto* failed = std::get_if<TokenRequestResult::Failed>(&result.outcome)) {
    log::warn(kTarget, "Exchange failed ({})", failed->error);
    return std::nullopt;
  }
  if (const auto* issued = std::get_if<TokenRequestResult::Issued>(&result.outcome)) {
    if (acquisition.swap_entries(issued->device_token)) return ExchangeOutcome::Migrated;
    log::info(kTarget, "Keeping the legacy token until the device token persists");
    return std::nullopt;
  }
  const auto& refused = std::get<TokenRequestResult::Refused>(result.outcome);
  if (is_deauthorization(refused)) {
    log::warn(kTarget, "Exchange refused ({}); removing the legacy token", *refused.code);
    // A failed deletion is logged, but the outcome is still Deauthorized.
    if (auto deleted = acquisition.legacy->delete_token(); !deleted) {
      log::error(kTarget, "Failed to delete the legacy token: {}", deleted.error());
    }
    return ExchangeOutcome::Deauthorized;
  }
  log::warn(kTarget, "Exchange rejected (status {}, code {})", refused.status, refused.code.value_or("none"));
  return std::nullopt;
}

Acquisition build_acquisition(AcquisitionContext& app, const std::string& machine_id) {
  const auto credentials = app.credentials();
  // The device id is "did_" followed by the machine id, e.g. "did_abc". Retries are spread by
  // spread_retry_delay.
  return Acquisition{"did_" + machine_id, app.make_token_issuer(), credentials.legacy, credentials.device,
                     spread_retry_delay};
}

}  // namespace

Guarded<std::optional<std::stop_source>> IN_FLIGHT;

void start_acquisition(const AcquisitionHandle& app) {
  // Held for the whole call, including begin_run inside the spawn calls, so locks are always taken
  // in the order ACQUISITION_START, then IN_FLIGHT.
  auto serialised = ACQUISITION_START.lock(kStartPoisoned);

  const auto machine_id = app->machine_id();
  if (!machine_id) {
    log::error(kTarget, "Machine id lookup failed: {}", machine_id.error());
    return;
  }
  auto acquisition = build_acquisition(*app, *machine_id);

  auto scheduler = app->scheduler();
  if (!scheduler) {
    log::warn(kTarget, "Scheduler not ready; acquisition skipped");
    return;
  }

  // Install values are read before the in-flight check, so they start an enrollment even while
  // another run is active; begin_run then stops that run.
  auto values = app->install_values().take();
  const bool run_in_flight = IN_FLIGHT.lock(kInFlightPoisoned)->has_value();

  if (values) {
    spawn_enrollment(app, std::move(acquisition), std::move(*values), std::move(scheduler), begin_run());
    return;
  }
  // Without install values, a run already in progress (enrollment or exchange) is left alone.
  if (run_in_flight) {
    log::info(kTarget, "An acquisition run is already in flight; skipping the legacy exchange");
    return;
  }
  // Only absence stops here: a legacy token that cannot be read may still exist.
  if (auto legacy = acquisition.legacy->get_token(); !legacy && is_no_token(legacy.error())) {
    log::info(kTarget, "No install values and no legacy token; nothing to acquire");
    return;
  }
  // The exchange runs only when the device token is known to be absent. An unreadable device token
  // skips the exchange, so a token that may exist is not overwritten.
  auto device = acquisition.device->get_token();
  if (device) {
    log::info(kTarget, "Device token already present; skipping the legacy exchange");
  } else if (is_no_token(device.error())) {
    spawn_exchange(std::move(acquisition), begin_run(), std::move(scheduler));
  } else {
    log::warn(kTarget, "Device token unreadable ({}); skipping the legacy exchange", device.error());
  }
}

void on_install_command(const AcquisitionHandle& app, InstallValues values) {
  // The values are stored first, so when the scheduler is not ready they wait for a later
  // start_acquisition to read them.
  app->install_values().set(std::move(values));
  if (app->scheduler()) {
    start_acquisition(app);
  } else {
    log::info(kTarget, "Install command received before startup completed; enrolling afterwards");
  }
}

// Stopping the older run's source makes its waits end and its end_run leave IN_FLIGHT alone. The
// copy kept in IN_FLIGHT shares stop state with the returned source.
std::stop_source begin_run() {
  auto in_flight = IN_FLIGHT.lock(kInFlightPoisoned);
  if (auto older = std::exchange(*in_flight, std::nullopt)) {
    log::info(kTarget, "Superseding the acquisition run in progress");
    older->request_stop();
  }
  std::stop_source run;
  *in_flight = run;
  return run;
}

void end_run(const std::stop_source& run) {
  // The check and the reset happen under the lock, so no begin_run can slip between them.
  auto in_flight = IN_FLIGHT.lock(kInFlightPoisoned);
  // Only begin_run cancels a run token: a cancelled one means IN_FLIGHT belongs to a newer run.
  if (!run.stop_requested()) in_flight->reset();
}

// The delay is floored to whole seconds, and 20% of it is the spread. Example: 600 s gives a
// spread of 120, so the result is uniform in [480, 720] s. Below 5 s the spread is zero and the
// delay comes back unchanged, fractional part included. Each thread seeds its own generator once.
RetryDelay spread_retry_delay(RetryDelay delay) {
  const auto seconds = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(delay).count());
  const std::uint64_t spread = seconds * 20 / 100;
  if (spread == 0) return delay;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const auto offset = std::uniform_int_distribution<std::uint64_t>(0, 2 * spread)(generator);
  return std::chrono::seconds(seconds - spread + offset);
}

bool Acquisition::wait(std::stop_token run, RetryDelay nominal) const {
  // True only when the full delay elapsed; a stop request returns false, which the loops turn into
  // Cancelled.
  return clock().sleep(std::move(run), retry_delay(nominal)) == WaitResult::TimedOut;
}

// Failed becomes Retry; 429 becomes RateLimited; any other status below 500 (e.g. 400 or 410)
// becomes Reject; 500 and above becomes Retry.
EnrollDisposition classify_enroll(TokenRequestResult result) {
  if (auto* failed = std::get_if<TokenRequestResult::Failed>(&result.outcome)) {
    return {EnrollDisposition::Retry{failed->error.display()}};
  }
  if (auto* issued = std::get_if<TokenRequestResult::Issued>(&result.outcome)) {
    return {EnrollDisposition::Issued{std::move(issued->device_token)}};
  }
  const auto& refused = std::get<TokenRequestResult::Refused>(result.outcome);
  if (refused.status == 429) return {EnrollDisposition::RateLimited{}};
  if (refused.status < 500) {
    return {EnrollDisposition::Reject{
        fmt::format("status {}, code {}", refused.status, refused.code.value_or("none"))}};
  }
  return {EnrollDisposition::Retry{fmt::format("status {}", refused.status)}};
}

EnrollmentOutcome Acquisition::enroll(const InstallValues& values, std::stop_token run) const {
  const EnrollRequest request{values.enrollment_key, values.user_email, device_id};
  std::uint32_t rate_limited = 0;
  std::uint32_t failures = 0;
  log::info(kTarget, "Enrolling as {}", device_id);

  // Example: three consecutive Retry dispositions wait about 600, 3600 and 28800 s, and a fourth
  // gives GaveUp. Rate limits use their own counter and do not advance this scale.
  for (;;) {
    const auto disposition = classify_enroll(issuer->enroll(request));
    std::optional<std::chrono::seconds> delay;  // none: give up
    if (const auto* issued = std::get_if<EnrollDisposition::Issued>(&disposition.value)) {
      // Checked before storing, so a superseded run does not write its token over a newer run's
      // work.
      if (run.stop_requested()) {
        log::info(kTarget, "Enrollment superseded before the device token was stored");
        return EnrollmentOutcome::Cancelled;
      }
      if (store_device_token(issued->device_token)) {
        log::info(kTarget, "Enrolled; device token stored ({})", mask_token(issued->device_token));
        return EnrollmentOutcome::Enrolled;
      }
      // A token that could not be stored counts as a failure on the same scale as a Retry.
      delay = next_failure_delay(failures);
    } else if (std::holds_alternative<EnrollDisposition::RateLimited>(disposition.value)) {
      log::warn(kTarget, "Enrollment rate limited");
      if (rate_limited < kRateLimitAllowance) {
        ++rate_limited;
        delay = kRateLimitDelay;
      }
    } else if (const auto* retry = std::get_if<EnrollDisposition::Retry>(&disposition.value)) {
      log::warn(kTarget, "Enrollment failed ({})", retry->reason);
      delay = next_failure_delay(failures);
    } else {
      log::error(kTarget, "Enrollment rejected ({}); not retrying this session",
                 std::get<EnrollDisposition::Reject>(disposition.value).reason);
      return EnrollmentOutcome::Rejected;
    }

    if (!delay) {
      log::error(kTarget, "Enrollment retries exhausted; waiting for a new install command");
      return EnrollmentOutcome::GaveUp;
    }
    log::info(kTarget, "Retrying enrollment in {} minutes",
              std::chrono::duration_cast<std::chrono::minutes>(*delay).count());
    if (!wait(run, *delay)) return EnrollmentOutcome::Cancelled;
  }
}

// Writes the token, then reads it back from the persisted store. An unreadable or differing
// read-back returns false, so the caller retries.
bool Acquisition::store_device_token(std::string_view token) const {
  if (auto stored = device->set_token(token); !stored) {
    log::error(kTarget, "Failed to store the device token: {}", stored.error());
    return false;
  }
  // The store's memory copy would confirm anything; only the secret store itself counts.
  const auto persisted = device->persisted_token();
  if (!persisted) {
    log::warn(kTarget, "Device token did not persist ({})", persisted.error());
    return false;
  }
  if (*persisted != token) {
    log::warn(kTarget, "Stored device token differs from the issued one");
    return false;
  }
  return true;
}

ExchangeOutcome Acquisition::exchange(std::stop_token run) const {
  // The loop has no retry cap. It ends only on migration, deauthorization, absence of a legacy
  // token or cancellation, and it rereads the legacy token on each pass.
  for (;;) {
    const auto legacy_token = legacy->get_token();
    if (!legacy_token) {
      if (is_no_token(legacy_token.error())) {
        log::info(kTarget, "No legacy token to exchange");
        return ExchangeOutcome::NoLegacyToken;
      }
      log::warn(kTarget, "Legacy token unreadable ({}); exchange deferred", legacy_token.error());
      if (!wait(run, kExchangeRetryDelay)) return ExchangeOutcome::Cancelled;
      continue;
    }

    const LegacyTokenExchangeRequest request{*legacy_token, device_id};
    log::info(kTarget, "Exchanging legacy token ({}) for a device token", mask_token(*legacy_token));
    auto result = issuer->exchange_legacy_token(request);
    // A Stale reply loops back at once, without waiting, to exchange the current legacy token.
    switch (response_fate(*legacy_token, run)) {
      case ResponseFate::Superseded:
        return ExchangeOutcome::Cancelled;
      case ResponseFate::Stale:
        continue;
      case ResponseFate::Apply:
        break;
    }
    if (auto outcome = apply_exchange_result(*this, std::move(result))) return *outcome;

    log::info(kTarget, "Retrying exchange in {} minutes",
              std::chrono::duration_cast<std::chrono::minutes>(kExchangeRetryDelay).count());
    if (!wait(run, kExchangeRetryDelay)) return ExchangeOutcome::Cancelled;
  }
}

// Cancellation is checked first. An unreadable current legacy token also counts as Stale, so the
// next pass reads it again.
ResponseFate Acquisition::response_fate(std::string_view sent_legacy_token, std::stop_token run) const {
  if (run.stop_requested()) {
    log::info(kTarget, "Exchange superseded during the request; discarding the response");
    return ResponseFate::Superseded;
  }
  if (auto current = legacy->get_token(); current && *current == sent_legacy_token)
    return ResponseFate::Apply;
  log::info(kTarget, "Legacy token changed during the exchange; discarding the response");
  return ResponseFate::Stale;
}

bool Acquisition::swap_entries(std::string_view device_token) const {
  if (!store_device_token(device_token)) return false;
  // By this point the device token has persisted, so a failed legacy deletion is only warned about
  // and the swap still succeeds.
  if (auto deleted = legacy->delete_token(); !deleted) {
    log::warn(kTarget, "Failed to delete the legacy token: {}", deleted.error());
  }
  log::info(kTarget, "Legacy token exchanged for a device token ({})", mask_token(device_token));
  return true;
}

void spawn_enrollment(AcquisitionHandle app, Acquisition acquisition, InstallValues values,
                      std::shared_ptr<PingScheduler> scheduler, std::stop_source run) {
  spawn("enrollment", [app = std::move(app), acquisition = std::move(acquisition), values = std::move(values),
                       scheduler = std::move(scheduler), run = std::move(run)] {
    // Enrolling is shown for the whole run, including its retry waits.
    scheduler->set_auth_state(AuthUiState::Enrolling);
    const auto outcome = acquisition.enroll(values, run.get_token());
    log::info(kTarget, "Enrollment run finished: {}", debug_name(outcome));
    switch (outcome) {
      case EnrollmentOutcome::Enrolled:
        // The ping's own handling publishes the next state.
        if (auto pinged = scheduler->do_ping(); !pinged) {
          log::warn(kTarget, "Post-enrollment ping failed: {}", pinged.error());
        }
        break;
      case EnrollmentOutcome::Rejected:
      case EnrollmentOutcome::GaveUp:
        // After giving up, the state falls back to SignedIn when any token can still be read,
        // otherwise to WaitingForInitialization.
        scheduler->set_auth_state(any_token_readable(app->credentials())
                                      ? AuthUiState::SignedIn
                                      : AuthUiState::WaitingForInitialization);
        break;
      case EnrollmentOutcome::Cancelled:
        break;  // the superseding run sets its own state
    }
    // Called for every outcome; for a cancelled run it leaves IN_FLIGHT to the newer run.
    end_run(run);
  });
}

void spawn_exchange(Acquisition acquisition, std::stop_source run, std::shared_ptr<PingScheduler> scheduler) {
  spawn("legacy-exchange",
        [acquisition = std::move(acquisition), run = std::move(run), scheduler = std::move(scheduler)] {
          const auto outcome = acquisition.exchange(run.get_token());
          log::info(kTarget, "Legacy token exchange finished: {}", debug_name(outcome));
          switch (outcome) {
            case ExchangeOutcome::Deauthorized:
              // A revoked device or inactive user resets the state to SignedOut.
              scheduler->reset_state_to(AuthUiState::SignedOut);
              break;
            case ExchangeOutcome::Migrated:
              if (auto pinged = scheduler->do_ping(); !pinged) {
                log::warn(kTarget, "Post-exchange ping failed: {}", pinged.error());
              }
              break;
            case ExchangeOutcome::NoLegacyToken:
            case ExchangeOutcome::Cancelled:
              break;
          }
          end_run(run);
        });
}

std::string_view debug_name(EnrollmentOutcome outcome) {
  switch (outcome) {
    case EnrollmentOutcome::Enrolled:
      return "Enrolled";
    case EnrollmentOutcome::Rejected:
      return "Rejected";
    case EnrollmentOutcome::GaveUp:
      return "GaveUp";
    case EnrollmentOutcome::Cancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string_view debug_name(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::Migrated:
      return "Migrated";
    case ExchangeOutcome::Deauthorized:
      return "Deauthorized";
    case ExchangeOutcome::NoLegacyToken:
      return "NoLegacyToken";
    case ExchangeOutcome::Cancelled:
      return "Cancelled";
  }
  return "?";
}

}  // namespace tolvin

#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "enrollment/install_values.h"
#include "runtime/guarded.h"
#include "service/services.h"
#include "service/token_store.h"

// Acquisition of this machine's device token: enrollment with the values of an install command,
// or the exchange of a stored legacy token. Each run is a detached task with a run token of its
// own; a newer enrollment supersedes the run in progress by cancelling that token.
namespace tolvin {

class PingScheduler;

// The application's shared state as acquisition reaches it. The application handle implements
// it; tests give a fake. An enrollment run keeps a reference until it ends.
class AcquisitionContext {
 public:
  virtual ~AcquisitionContext() = default;

  // This machine's identifier (platform/machine_id.h), or the lookup's error text.
  virtual tl::expected<std::string, std::string> machine_id() = 0;
  virtual CredentialStore credentials() = 0;
  virtual InstallValueHolder& install_values() = 0;
  // The scheduler in SCHEDULER; empty until start-up has set it.
  virtual std::shared_ptr<PingScheduler> scheduler() = 0;
  // A new client for the token requests: a RealTokenIssuanceClient over app_url("").
  virtual std::shared_ptr<TokenIssuanceClient> make_token_issuer() = 0;
};

using AcquisitionHandle = std::shared_ptr<AcquisitionContext>;

using RetryDelay = std::chrono::nanoseconds;

enum class EnrollmentOutcome { Enrolled, Rejected, GaveUp, Cancelled };
enum class ExchangeOutcome { Migrated, Deauthorized, NoLegacyToken, Cancelled };

// Whether an exchange reply still applies when it arrives.
enum class ResponseFate { Apply, Superseded, Stale };

// What one enrollment reply means for the run.
struct EnrollDisposition {
  struct Issued {
    std::string device_token;
    bool operator==(const Issued&) const = default;
  };
  struct RateLimited {
    bool operator==(const RateLimited&) const = default;
  };
  struct Retry {
    std::string reason;
    bool operator==(const Retry&) const = default;
  };
  struct Reject {
    std::string reason;
    bool operator==(const Reject&) const = default;
  };

  std::variant<Issued, RateLimited, Retry, Reject> value;

  bool operator==(const EnrollDisposition&) const = default;
};

// One acquisition attempt's means, built by start_acquisition and owned by the run it starts.
struct Acquisition {
  std::string device_id;  // "did_" and the machine identifier
  std::shared_ptr<TokenIssuanceClient> issuer;
  std::shared_ptr<TokenStore> legacy;
  std::shared_ptr<TokenStore> device;
  std::function<RetryDelay(RetryDelay)> retry_delay;  // applied to every wait

  // True when the spread delay elapsed, false when the run was superseded first.
  bool wait(std::stop_token run, RetryDelay nominal) const;

  EnrollmentOutcome enroll(const InstallValues& values, std::stop_token run) const;
  // Writes the token, reads it back from the secret store itself and compares.
  bool store_device_token(std::string_view token) const;

  ExchangeOutcome exchange(std::stop_token run) const;
  ResponseFate response_fate(std::string_view sent_legacy_token, std::stop_token run) const;
  // Stores and verifies the device token, then deletes the legacy token.
  bool swap_entries(std::string_view device_token) const;
};

// The run token of the newest run, while that run has not ended.
extern Guarded<std::optional<std::stop_source>> IN_FLIGHT;

// Decides whether and which run to start, and starts it. Blocks for the machine-identifier
// lookup and up to two secret-store reads; concurrent calls queue.
void start_acquisition(const AcquisitionHandle& app);
// A forwarded install command: its values replace any pending ones.
void on_install_command(const AcquisitionHandle& app, InstallValues values);

// Registers a new run, superseding the one in progress. Returns the new run's token.
std::stop_source begin_run();
// Unregisters a finishing run, unless it was superseded.
void end_run(const std::stop_source& run);

// The delay spread uniformly by up to a fifth either way, in whole seconds.
RetryDelay spread_retry_delay(RetryDelay delay);

EnrollDisposition classify_enroll(TokenRequestResult result);

// Both return at once; the run is a detached task that owns what it is given.
void spawn_enrollment(AcquisitionHandle app, Acquisition acquisition, InstallValues values,
                      std::shared_ptr<PingScheduler> scheduler, std::stop_source run);
void spawn_exchange(Acquisition acquisition, std::stop_source run, std::shared_ptr<PingScheduler> scheduler);

std::string_view debug_name(EnrollmentOutcome outcome);
std::string_view debug_name(ExchangeOutcome outcome);

}  // namespace tolvin

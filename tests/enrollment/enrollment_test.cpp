/*
 * Exercises device-token acquisition. A run either enrolls with pending install values or
 * exchanges a stored legacy token, and only one run is registered at a time, with a newer run
 * cancelling the older. FakeApp supplies the machine id, the credential stores, the install
 * values, the scheduler and the token issuer, and it wraps each issuer it hands out so the test
 * can wait until every run has let go of it. Most run tests install a stepped manual clock through
 * set_clock, which makes each retry wait pass at once while recording its length. The supersession
 * tests keep the system clock, so their waits must be cancelled. TearDown checks that every run
 * ended and that none stays registered.
 */
#include "enrollment/enrollment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "ping/ping_scheduler.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeCredentials;
using testing::FakePingClient;
using testing::FakeTokenIssuanceClient;
using testing::FakeTokenStore;

// Log target of the acquisition code; lines() keeps only messages from it, so output from other
// targets drops out of the expected lists.
constexpr std::string_view kTarget = "tolvin_pellarine_lib::enrollment";
const InstallValues kValues{"key-123", "me@example.com"};

TokenRequestResult issued(std::string token) {
  return {TokenRequestResult::Issued{std::move(token)}};
}
TokenRequestResult refused(std::uint16_t status, std::optional<std::string> code = std::nullopt) {
  return {TokenRequestResult::Refused{status, std::move(code)}};
}
TokenRequestResult failed(AppError error) {
  return {TokenRequestResult::Failed{std::move(error)}};
}

// True while a run is registered in the process-wide slot that begin_run fills and end_run
// empties.
bool in_flight() {
  return IN_FLIGHT.lock("acquisition mutex poisoned")->has_value();
}

// Counts the acquisitions alive. Each holds the issuer it was given until its run has ended, so
// "none alive" means every run started so far is over.
class LiveAcquisitions {
 public:
  // Counts the run before it can end, then returns an aliasing pointer. Callers see the issuer,
  // but all copies share ownership of a Handle, whose destructor lowers the count and wakes
  // waiters once the last copy is gone.
  std::shared_ptr<TokenIssuanceClient> track(std::shared_ptr<TokenIssuanceClient> issuer) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->live;
    }
    std::shared_ptr<Handle> handle(new Handle{std::move(issuer), state_});
    return {handle, handle->issuer.get()};
  }

  // Waits for an exact count, not an upper bound, and returns false after ten seconds, so a stuck
  // run fails the test instead of hanging it.
  bool wait_until_alive(int count) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, 10s, [&] { return state_->live == count; });
  }

 private:
  // Shared with every Handle, so the count stays valid even if a run drops its issuer after this
  // tracker is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int live = 0;
  };
  struct Handle {
    std::shared_ptr<TokenIssuanceClient> issuer;
    std::shared_ptr<State> state;
    ~Handle() {
      std::lock_guard lock(state->mutex);
      --state->live;
      state->cv.notify_all();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeApp final : public AcquisitionContext {
 public:
  // Returns id as set, so a test can store an error there to model a failed machine id lookup.
  tl::expected<std::string, std::string> machine_id() override { return id; }
  CredentialStore credentials() override { return creds.store(); }
  InstallValueHolder& install_values() override { return values; }
  // Null while scheduler_ready is false, which the acquisition code treats as startup not yet
  // finished.
  std::shared_ptr<PingScheduler> scheduler() override {
    return scheduler_ready ? registered_scheduler : nullptr;
  }
  std::shared_ptr<TokenIssuanceClient> make_token_issuer() override { return live.track(issuer); }

  tl::expected<std::string, std::string> id = "TEST-UUID";
  FakeCredentials creds;
  InstallValueHolder values;
  std::shared_ptr<FakeTokenIssuanceClient> issuer = std::make_shared<FakeTokenIssuanceClient>();
  std::shared_ptr<FakePingClient> ping_client = std::make_shared<FakePingClient>();
  // Starts as SignedIn, so the auth state a test reads after a run shows what the run changed.
  std::shared_ptr<PingScheduler> registered_scheduler = std::make_shared<PingScheduler>(
      ping_client, creds.store(), AppState{{}, false, false, AuthUiState::SignedIn});
  bool scheduler_ready = true;
  LiveAcquisitions live;
};

class AcquisitionTest : public ::testing::Test {
 protected:
  // Fails the test when a run outlives the test body or its registration is left behind, either of
  // which would carry over into the next test through the process-wide slot.
  void TearDown() override {
    EXPECT_TRUE(app->live.wait_until_alive(0)) << "a run did not end";
    EXPECT_FALSE(in_flight());
  }

  void wait_for_runs() { ASSERT_TRUE(app->live.wait_until_alive(0)) << "a run did not end"; }
  std::vector<std::string> lines() const { return capture.messages(kTarget); }
  bool logged(const std::string& line) const { return std::ranges::count(lines(), line) > 0; }
  AuthUiState auth() const { return app->registered_scheduler->current_state().auth; }

  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  testing::LogCapture capture;
};

// The manual clock, with a step the test may run before each timed wait passes.
class SteppedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return manual_.now(); }
  WaitResult wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override {
    // Runs the test's step first, so whatever state the step changes is what the code sees when
    // the wait returns.
    if (before_wait) before_wait();
    return manual_.wait(lock, cv, std::move(stop), timeout, ready);
  }
  std::vector<std::chrono::nanoseconds> waits() const { return manual_.waits(); }

  std::function<void()> before_wait;  // set before any run starts

 private:
  testing::ManualClock manual_{std::chrono::system_clock::time_point{} + 1000h};
};

// Runs whose waits pass at once; the clock records the spread delays.
class AcquisitionRunTest : public AcquisitionTest {
 protected:
  // The clock is process-wide, so it is swapped in for this test and restored afterwards.
  void SetUp() override { set_clock(clock_); }
  void TearDown() override {
    // The base checks run first, so every run finishes under the stepped clock before the system
    // clock comes back.
    AcquisitionTest::TearDown();
    set_clock(std::make_shared<SystemClock>());
  }

  // Each wait lies within a fifth of its nominal delay either way, in whole seconds.
  void expect_waits(const std::vector<std::chrono::seconds>& nominal) const {
    // For a nominal 600 s, the accepted bounds are 480 s and 720 s.
    const auto waits = clock_->waits();
    ASSERT_EQ(waits.size(), nominal.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], nominal[i] * 4 / 5) << i;
      EXPECT_LE(waits[i], nominal[i] * 6 / 5) << i;
      EXPECT_EQ(waits[i] % 1s, 0ns) << i;
    }
  }

  // The values are set before the start, so the run enrolls rather than exchanging.
  void enroll() {
    app->values.set(kValues);
    start_acquisition(app);
    wait_for_runs();
  }

  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
};

// ---- Control ----

TEST(SpreadRetryDelay, WholeSecondsWithinAFifthEitherWay) {
  // Delays under five seconds come back unchanged, fractions included. From five seconds up, each
  // draw is a whole number of seconds within a fifth either side, so 600.5 s still lands between
  // 480 and 720 s.
  EXPECT_EQ(spread_retry_delay(4s), 4s);
  EXPECT_EQ(spread_retry_delay(4500ms), 4500ms);

  struct Case {
    RetryDelay nominal;
    std::chrono::seconds low, high;
  };
  for (const auto& c : {Case{5s, 4s, 6s}, Case{600s, 480s, 720s}, Case{600500ms, 480s, 720s},
                        Case{3600s, 2880s, 4320s}, Case{28800s, 23040s, 34560s}}) {
    RetryDelay lowest = RetryDelay::max();
    RetryDelay highest = RetryDelay::min();
    // Three hundred draws make it near certain that both 4 s and 6 s appear for a nominal 5 s.
    for (int i = 0; i < 300; ++i) {
      const auto delay = spread_retry_delay(c.nominal);
      EXPECT_EQ(delay % 1s, 0ns);
      lowest = std::min(lowest, delay);
      highest = std::max(highest, delay);
    }
    EXPECT_GE(lowest, c.low) << c.nominal.count();
    EXPECT_LE(highest, c.high) << c.nominal.count();
    if (c.nominal == 5s) {  // every value of the range comes out
      EXPECT_EQ(lowest, 4s);
      EXPECT_EQ(highest, 6s);
    }
  }
}

TEST(AcquisitionWait, ACancelledRunTokenEndsTheWaitAtOnce) {
  // wait returns false as soon as it sees the token already cancelled; the elapsed-time check
  // shows it did not sleep the 600 s asked.
  const Acquisition acquisition{"did_X", nullptr, nullptr, nullptr, spread_retry_delay};
  std::stop_source run;
  run.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquisition.wait(run.get_token(), 600s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Runs, EndRunOfASupersededRunLeavesTheNewerRegistered) {
  testing::LogCapture capture;
  // Each begin_run cancels the token of the run it replaces and logs the supersession once.
  auto first = begin_run();
  auto second = begin_run();
  EXPECT_TRUE(first.stop_requested());
  EXPECT_FALSE(second.stop_requested());
  EXPECT_THAT(capture.messages(kTarget), ElementsAre("Superseding the acquisition run in progress"));

  // The first token is cancelled, so ending it leaves the newer run registered.
  end_run(first);
  EXPECT_TRUE(in_flight());
  // Handles are not compared: any token that is not cancelled empties the registration.
  end_run(std::stop_source{});
  EXPECT_FALSE(in_flight());
  end_run(second);
  EXPECT_FALSE(in_flight());
}

enum class Stored { Absent, Present, Unreadable };

// Unreadable stores a token and then makes every read fail with a keychain error, so the store is
// neither empty nor usable.
void prepare(FakeTokenStore& store, Stored state, const std::string& token) {
  if (state != Stored::Absent) store.put(token);
  if (state == Stored::Unreadable) store.fail_reads_with(AppError::keychain("Failed to get token: locked"));
}

TEST_F(AcquisitionRunTest, StartAcquisitionDecides) {
  struct Case {
    const char* name;
    bool values_pending;
    bool run_in_flight;
    Stored legacy;
    Stored device;
    std::string expected_line;
    std::size_t enrollments;
    std::size_t exchanges;
  };
  // Pending install values win over any tokens and over a run in flight. Without them, the start
  // stops when a run is in flight, when the legacy token is missing, or when the device token is
  // present or unreadable. An unreadable legacy token defers the exchange, which goes ahead after
  // the first wait because the step makes reads succeed again.
  const std::vector<Case> cases = {
      {"install values", true, false, Stored::Absent, Stored::Absent, "Enrolling as did_TEST-UUID", 1, 0},
      {"install values supersede, tokens ignored", true, true, Stored::Present, Stored::Present,
       "Superseding the acquisition run in progress", 1, 0},
      {"run in flight", false, true, Stored::Present, Stored::Absent,
       "An acquisition run is already in flight; skipping the legacy exchange", 0, 0},
      {"no legacy token", false, false, Stored::Absent, Stored::Present,
       "No install values and no legacy token; nothing to acquire", 0, 0},
      {"device token present", false, false, Stored::Present, Stored::Present,
       "Device token already present; skipping the legacy exchange", 0, 0},
      {"exchange", false, false, Stored::Present, Stored::Absent,
       "Exchanging legacy token (***acy) for a device token", 0, 1},
      {"legacy unreadable: exchange", false, false, Stored::Unreadable, Stored::Absent,
       "Legacy token unreadable (Keychain error: Failed to get token: locked); exchange deferred", 0, 1},
      {"device unreadable", false, false, Stored::Present, Stored::Unreadable,
       "Device token unreadable (Keychain error: Failed to get token: locked); skipping the legacy exchange",
       0, 0},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh app. The stepped clock is shared across cases, so its recorded waits
    // pile up and are not checked here.
    app = std::make_shared<FakeApp>();
    capture.clear();
    prepare(*app->creds.legacy, c.legacy, "legacy");
    prepare(*app->creds.device, c.device, "device");
    app->issuer->script({issued("device-token-new")});
    // A deferred exchange finds the legacy token readable after its first wait.
    clock_->before_wait = [legacy = app->creds.legacy] { legacy->fail_reads_with(std::nullopt); };
    if (c.values_pending) app->values.set(kValues);

    // The held run stands for one already in flight. When install values supersede it, its token
    // is cancelled and end_run keeps the new run registered; otherwise end_run clears the slot it
    // still holds.
    std::optional<std::stop_source> held;
    if (c.run_in_flight) held = begin_run();
    start_acquisition(app);
    if (held) end_run(*held);
    wait_for_runs();

    EXPECT_THAT(lines(), Contains(c.expected_line)) << c.name;
    EXPECT_EQ(app->issuer->enrollments().size(), c.enrollments) << c.name;
    EXPECT_EQ(app->issuer->exchanges().size(), c.exchanges) << c.name;
    EXPECT_FALSE(in_flight()) << c.name;
  }
  // Cleared so the step holding this legacy store does not fire during later waits.
  clock_->before_wait = nullptr;
}

TEST_F(AcquisitionTest, WithoutMachineIdOrSchedulerInstallValuesStayPending) {
  // The first attempt fails on the machine id and the second on the missing scheduler; neither
  // takes the pending values, as take shows afterwards.
  app->id = tl::unexpected(std::string("cannot read /etc/machine-id: No such file or directory"));
  app->values.set(kValues);
  start_acquisition(app);
  app->id = "TEST-UUID";
  app->scheduler_ready = false;
  start_acquisition(app);

  EXPECT_THAT(lines(),
              ElementsAre("Machine id lookup failed: cannot read /etc/machine-id: No such file or directory",
                          "Scheduler not ready; acquisition skipped"));
  EXPECT_EQ(app->values.take(), kValues);
  EXPECT_TRUE(app->issuer->enrollments().empty());
}

TEST_F(AcquisitionTest, InstallCommandBeforeStartupEnrollsOnceStartupCalls) {
  app->scheduler_ready = false;
  app->issuer->script({issued("device-token-new")});
  // With no scheduler yet, the values are kept and the enrollment is left to the later startup
  // call.
  on_install_command(app, kValues);
  EXPECT_THAT(lines(),
              ElementsAre("Install command received before startup completed; enrolling afterwards"));

  app->scheduler_ready = true;
  start_acquisition(app);
  wait_for_runs();
  ASSERT_EQ(app->issuer->enrollments().size(), 1u);
  EXPECT_EQ(app->issuer->enrollments()[0].enrollment_key, "key-123");
}

// ---- Supersession, with real (cancellable) waits ----

TEST_F(AcquisitionTest, ASecondInstallCommandSupersedesTheFirst) {
  // No stepped clock here, so the first run really waits after its 503 and only supersession can
  // end that wait. The latch blocks the second run inside its request, keeping it alive and
  // registered while the first run is checked.
  std::latch second_request(1);
  auto* issuer = app->issuer.get();
  app->issuer->script({refused(503), issued("device-token-2")});
  app->issuer->during_request([&second_request, issuer] {
    if (issuer->enrollments().size() == 2) second_request.wait();
  });

  on_install_command(app, {"key-1", "me@example.com"});
  ASSERT_TRUE(eventually([&] { return logged("Retrying enrollment in 10 minutes"); }));
  on_install_command(app, {"key-2", "me@example.com"});

  // The first run ends at once; the second, its request held, stays registered.
  const bool first_ended = app->live.wait_until_alive(1);
  EXPECT_TRUE(first_ended);
  EXPECT_TRUE(in_flight());
  second_request.count_down();
  wait_for_runs();

  EXPECT_THAT(lines(), Contains("Superseding the acquisition run in progress"));
  EXPECT_THAT(lines(), Contains("Enrollment run finished: Cancelled"));
  EXPECT_THAT(lines(), Contains("Enrollment run finished: Enrolled"));
  const auto requests = app->issuer->enrollments();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].enrollment_key, "key-2");
  EXPECT_EQ(app->creds.device->token(), "device-token-2");
}

TEST_F(AcquisitionTest, AnInstallCommandEndsAnExchangeWait) {
  // The same real wait, this time in an exchange. The install command cancels it, and the newer
  // enrollment runs with the legacy token left in place.
  app->creds.legacy->put("legacy-token");
  app->issuer->script({refused(500), issued("device-token-new")});
  start_acquisition(app);
  ASSERT_TRUE(eventually([&] { return logged("Retrying exchange in 10 minutes"); }));

  on_install_command(app, kValues);
  wait_for_runs();

  EXPECT_THAT(lines(), Contains("Legacy token exchange finished: Cancelled"));
  EXPECT_THAT(lines(), Contains("Enrollment run finished: Enrolled"));
  EXPECT_EQ(app->issuer->exchanges().size(), 1u);
  EXPECT_EQ(app->creds.legacy->token(), "legacy-token");  // an enrollment never touches it
}

TEST_F(AcquisitionTest, ATokenIssuedAfterSupersessionIsDiscarded) {
  std::stop_source newer;
  app->issuer->script({issued("device-token-late")});
  // begin_run during the request supersedes this run while the issuer is answering. The issued
  // token must then be dropped, so nothing is stored, no ping goes out, and auth stays at
  // Enrolling.
  app->issuer->during_request([&newer] { newer = begin_run(); });
  app->values.set(kValues);
  start_acquisition(app);
  wait_for_runs();
  // The newer run was never cancelled, so ending it empties the slot for TearDown's check.
  end_run(newer);

  EXPECT_THAT(lines(), Contains("Enrollment superseded before the device token was stored"));
  EXPECT_THAT(lines(), Contains("Enrollment run finished: Cancelled"));
  EXPECT_EQ(app->creds.device->token(), std::nullopt);
  EXPECT_EQ(auth(), AuthUiState::Enrolling);
  EXPECT_TRUE(app->ping_client->calls().empty());
}

// ---- Enrollment run ----

TEST(ClassifyEnroll, Table) {
  struct Case {
    TokenRequestResult result;
    EnrollDisposition expected;
  };
  // A network failure and a 500 are retried; 429 is rate limited whatever its code; 403 without a
  // code and 499 with one are rejected, with status and code in the reason; an issued token passes
  // through.
  const std::vector<Case> cases = {
      {failed(AppError::network("timed out")), {EnrollDisposition::Retry{"Network error: timed out"}}},
      {issued("tok"), {EnrollDisposition::Issued{"tok"}}},
      {refused(429, "slow_down"), {EnrollDisposition::RateLimited{}}},
      {refused(403), {EnrollDisposition::Reject{"status 403, code none"}}},
      {refused(499, "bad_key"), {EnrollDisposition::Reject{"status 499, code bad_key"}}},
      {refused(500, "oops"), {EnrollDisposition::Retry{"status 500"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_enroll(c.result), c.expected);
}

TEST_F(AcquisitionRunTest, IssuedAtOnce) {
  // The device id is the machine id with a did_ prefix. The stored token is pinged once as a
  // device token, and auth ends at SignedIn.
  app->issuer->script({issued("device-token-xyz")});
  enroll();

  EXPECT_THAT(lines(), ElementsAre("Enrolling as did_TEST-UUID", "Enrolled; device token stored (***xyz)",
                                   "Enrollment run finished: Enrolled"));
  const auto requests = app->issuer->enrollments();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].enrollment_key, "key-123");
  EXPECT_EQ(requests[0].user_email, "me@example.com");
  EXPECT_EQ(requests[0].device_id, "did_TEST-UUID");
  const auto pings = app->ping_client->calls();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].kind, TokenKind::Device);
  EXPECT_EQ(pings[0].token, "device-token-xyz");
  EXPECT_EQ(auth(), AuthUiState::SignedIn);
}

TEST_F(AcquisitionRunTest, ServerErrorsFollowTheRetryScaleThenGiveUp) {
  // The single scripted refusal answers all four requests. Failures retry after 10, 60 and 480
  // minutes, and the fourth failure ends the run; with no token stored, auth falls back to
  // WaitingForInitialization.
  app->issuer->script({refused(503)});
  enroll();

  EXPECT_THAT(lines(), ElementsAre("Enrolling as did_TEST-UUID", "Enrollment failed (status 503)",
                                   "Retrying enrollment in 10 minutes", "Enrollment failed (status 503)",
                                   "Retrying enrollment in 60 minutes", "Enrollment failed (status 503)",
                                   "Retrying enrollment in 480 minutes", "Enrollment failed (status 503)",
                                   "Enrollment retries exhausted; waiting for a new install command",
                                   "Enrollment run finished: GaveUp"));
  expect_waits({600s, 3600s, 28800s});
  EXPECT_EQ(app->issuer->enrollments().size(), 4u);
  EXPECT_EQ(auth(), AuthUiState::WaitingForInitialization);  // no token at all
}

TEST_F(AcquisitionRunTest, RateLimitsHaveTheirOwnAllowance) {
  app->creds.legacy->put("legacy-token");
  // Rate limits retry three times at 10 minutes each, separately from the failure scale; auth
  // stays SignedIn because the legacy token remains.
  app->issuer->script({refused(429)});
  enroll();

  EXPECT_THAT(lines(), ElementsAre("Enrolling as did_TEST-UUID", "Enrollment rate limited",
                                   "Retrying enrollment in 10 minutes", "Enrollment rate limited",
                                   "Retrying enrollment in 10 minutes", "Enrollment rate limited",
                                   "Retrying enrollment in 10 minutes", "Enrollment rate limited",
                                   "Enrollment retries exhausted; waiting for a new install command",
                                   "Enrollment run finished: GaveUp"));
  expect_waits({600s, 600s, 600s});
  EXPECT_EQ(auth(), AuthUiState::SignedIn);  // a legacy token is still there
}

TEST_F(AcquisitionRunTest, RateLimitsAndFailuresCountApart) {
  // Two counters run side by side. Rate limits wait 600 s each, while the failures 502, reset and
  // 500 take the 600, 3600 and 28800 s steps. The fourth failure gives up after seven requests and
  // six waits, while the third rate limit has not yet used up its allowance.
  app->issuer->script({refused(429), refused(502), refused(429), failed(AppError::network("reset")),
                       refused(429), refused(500), refused(500)});
  enroll();

  expect_waits({600s, 600s, 600s, 3600s, 600s, 28800s});
  EXPECT_EQ(app->issuer->enrollments().size(), 7u);
  EXPECT_THAT(lines(), Contains("Enrollment failed (Network error: reset)"));
  EXPECT_THAT(lines(), Contains("Enrollment run finished: GaveUp"));
}

TEST_F(AcquisitionRunTest, ForbiddenWithoutCodeIsRejectedWithoutRetry) {
  // A rejection ends the run with no wait, and a readable stored device token keeps auth at
  // SignedIn.
  app->creds.device->put("old-device-token");
  app->issuer->script({refused(403)});
  enroll();

  EXPECT_THAT(lines(), ElementsAre("Enrolling as did_TEST-UUID",
                                   "Enrollment rejected (status 403, code none); not retrying this session",
                                   "Enrollment run finished: Rejected"));
  expect_waits({});
  EXPECT_EQ(auth(), AuthUiState::SignedIn);  // the stored device token is readable
}

TEST_F(AcquisitionRunTest, AReadBackThatDiffersCountsAsAFailure) {
  // persist_as makes the store keep a value other than the one written, so the read-back check
  // fails once. During the second request the store starts keeping the issued token, and the retry
  // succeeds after one 10-minute wait.
  app->creds.device->persist_as("something-else");
  auto* issuer = app->issuer.get();
  auto device = app->creds.device;
  app->issuer->script({issued("device-token-xyz")});
  app->issuer->during_request([issuer, device] {
    if (issuer->enrollments().size() == 2) device->persist_as("device-token-xyz");
  });
  enroll();

  EXPECT_THAT(lines(),
              ElementsAre("Enrolling as did_TEST-UUID", "Stored device token differs from the issued one",
                          "Retrying enrollment in 10 minutes", "Enrolled; device token stored (***xyz)",
                          "Enrollment run finished: Enrolled"));
  expect_waits({600s});
  EXPECT_EQ(app->issuer->enrollments().size(), 2u);
}

// ---- Exchange run ----

class ExchangeRunTest : public AcquisitionRunTest {
 protected:
  void SetUp() override {
    AcquisitionRunTest::SetUp();
    // Every exchange test starts with this legacy token; the logs show only its last three
    // characters.
    app->creds.legacy->put("legacy-abc");
  }
  void exchange() {
    start_acquisition(app);
    wait_for_runs();
  }
};

TEST_F(ExchangeRunTest, Migrated) {
  // The legacy token is sent as data_protected_user_id and is removed once the device token is
  // stored and pinged.
  app->issuer->script({issued("device-token-xyz")});
  exchange();

  EXPECT_THAT(lines(), ElementsAre("Exchanging legacy token (***abc) for a device token",
                                   "Legacy token exchanged for a device token (***xyz)",
                                   "Legacy token exchange finished: Migrated"));
  const auto requests = app->issuer->exchanges();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].data_protected_user_id, "legacy-abc");
  EXPECT_EQ(requests[0].device_id, "did_TEST-UUID");
  EXPECT_EQ(app->creds.legacy->token(), std::nullopt);
  EXPECT_EQ(app->creds.device->token(), "device-token-xyz");
  const auto pings = app->ping_client->calls();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].kind, TokenKind::Device);
  EXPECT_EQ(pings[0].token, "device-token-xyz");
}

TEST_F(ExchangeRunTest, DeauthorizedAfterOtherRefusalsWereRetried) {
  // Exchange retries stay at 10 minutes each. A 410 with code Device_Revoked, a 410 without a code
  // and a 500 with device_revoked are all retried. Only the 410 with user_inactive removes the
  // legacy token and signs out, with no ping sent.
  app->issuer->script({refused(410, "Device_Revoked"), refused(410), refused(500, "device_revoked"),
                       refused(410, "user_inactive")});
  exchange();

  EXPECT_THAT(
      lines(),
      ElementsAre("Exchanging legacy token (***abc) for a device token",
                  "Exchange rejected (status 410, code Device_Revoked)", "Retrying exchange in 10 minutes",
                  "Exchanging legacy token (***abc) for a device token",
                  "Exchange rejected (status 410, code none)", "Retrying exchange in 10 minutes",
                  "Exchanging legacy token (***abc) for a device token",
                  "Exchange rejected (status 500, code device_revoked)", "Retrying exchange in 10 minutes",
                  "Exchanging legacy token (***abc) for a device token",
                  "Exchange refused (user_inactive); removing the legacy token",
                  "Legacy token exchange finished: Deauthorized"));
  expect_waits({600s, 600s, 600s});
  EXPECT_EQ(app->creds.legacy->token(), std::nullopt);
  EXPECT_EQ(auth(), AuthUiState::SignedOut);
  EXPECT_TRUE(app->ping_client->calls().empty());
}

TEST_F(ExchangeRunTest, ALegacyTokenReplacedDuringTheRequestIsExchangedAtOnce) {
  auto legacy = app->creds.legacy;
  auto* issuer = app->issuer.get();
  app->issuer->script({issued("device-token-xyz")});
  // Changing the legacy token during the first request makes the run discard the answer and
  // exchange the new token at once, with no wait in between.
  app->issuer->during_request([legacy, issuer] {
    if (issuer->exchanges().size() == 1) legacy->put("legacy-new");
  });
  exchange();

  EXPECT_THAT(lines(), ElementsAre("Exchanging legacy token (***abc) for a device token",
                                   "Legacy token changed during the exchange; discarding the response",
                                   "Exchanging legacy token (***new) for a device token",
                                   "Legacy token exchanged for a device token (***xyz)",
                                   "Legacy token exchange finished: Migrated"));
  expect_waits({});
  EXPECT_EQ(app->issuer->exchanges().at(1).data_protected_user_id, "legacy-new");
}

TEST_F(ExchangeRunTest, ASignOutDuringTheRequestEndsTheRun) {
  auto legacy = app->creds.legacy;
  app->issuer->script({issued("device-token-xyz")});
  // Clearing the legacy token during the request discards the response, and the next read finds no
  // token. The run then ends without storing or pinging, and auth is left as it was.
  app->issuer->during_request([legacy] { legacy->put(std::nullopt); });
  exchange();

  EXPECT_THAT(lines(),
              ElementsAre("Exchanging legacy token (***abc) for a device token",
                          "Legacy token changed during the exchange; discarding the response",
                          "No legacy token to exchange", "Legacy token exchange finished: NoLegacyToken"));
  EXPECT_EQ(app->creds.device->token(), std::nullopt);
  EXPECT_TRUE(app->ping_client->calls().empty());
  EXPECT_EQ(auth(), AuthUiState::SignedIn);
}

TEST_F(ExchangeRunTest, AnUnreadableLegacyTokenDefersTheExchange) {
  auto legacy = app->creds.legacy;
  legacy->fail_reads_with(AppError::keychain("Failed to get token: locked"));
  int waits = 0;
  // Reads fail until the second wait begins, so the exchange is deferred twice, for 10 minutes
  // each time, before it goes through.
  clock_->before_wait = [&waits, legacy] {
    if (++waits == 2) legacy->fail_reads_with(std::nullopt);
  };
  app->issuer->script({issued("device-token-xyz")});
  exchange();
  clock_->before_wait = nullptr;

  const std::string deferred =
      "Legacy token unreadable (Keychain error: Failed to get token: locked); exchange deferred";
  EXPECT_THAT(lines(), ElementsAre(deferred, deferred, "Exchanging legacy token (***abc) for a device token",
                                   "Legacy token exchanged for a device token (***xyz)",
                                   "Legacy token exchange finished: Migrated"));
  expect_waits({600s, 600s});
}

}  // namespace
}  // namespace tolvin

/*
 * Tests next-ping scheduling: how calculate_next_ping_time reads a server time or a failure count,
 * how PingScheduler::do_ping turns each outcome into app state, back-off and credential deletes,
 * and how scheduler_loop waits and shuts down. Most tests run on a manual clock pinned to kStart,
 * so every expected time is an exact offset from it. A scripted ping client hands out outcomes in
 * call order and runs a during_ping hook while a request is in flight; tests use it to change
 * credentials or hold pings open mid-flight. Results are read back through current_state,
 * ping_state and the captured log lines for kTarget, in order.
 */
#include "ping/ping_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::IsEmpty;
using TimePoint = std::chrono::system_clock::time_point;

// Log target under which the scheduler's lines are captured; messages() and logged() filter on it,
// so lines from other targets never reach the expectations.
constexpr std::string_view kTarget = "tolvin_pellarine_lib::ping_scheduler";
// 2024-05-01T12:00:00Z
const TimePoint kStart = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h;

// Builds a PingResponse with the server time first and the venues second. The default of no server
// time makes the scheduler choose its delay from the failure count, which is 240 minutes after a
// success.
PingResponse reply(std::vector<VenueStatus> venues, std::optional<std::string> server_time = std::nullopt) {
  return PingResponse{std::move(server_time), std::move(venues)};
}

// ---- Next-ping schedule ----

TEST(CalculateNextPingTime, ServerTimes) {
  // Pins now() to kStart for this scope, so each expected time below is an exact offset and no
  // case depends on when the test runs.
  testing::ScopedManualClock clock(kStart);
  // 14,400 s is 4 h. Every rejected string lands here even though the failure count passed below
  // is 3, whose own delay would be 15 minutes.
  const auto fallback = kStart + 14'400s;
  struct Case {
    std::string text;
    TimePoint next;
    std::optional<std::string_view> error;
  };
  // Each case is traced against kStart at 12:00Z. A time exactly 60 s ahead is rejected as past,
  // while one nanosecond more is accepted. Digits beyond nanoseconds are truncated, not rounded.
  // Offsets are subtracted: 14:30+02:00 is 12:30Z, giving kStart + 30 min. Lower-case t and z are
  // accepted. Second 60 rolls over to the next midnight, 12 h on. A time past the clock's range
  // clamps to TimePoint::max(). Text without an offset, with a space separator, an impossible day,
  // hour 24, an empty fraction, a colonless or 24-hour offset, or trailing text is invalid.
  const Case cases[] = {
      {"2024-05-01T12:01:00Z", fallback, "server_schedule_in_past"},  // exactly now + 60 s
      {"2024-05-01T12:01:00.000000001Z", kStart + 60s + 1ns, std::nullopt},
      {"2024-05-01T12:01:00.0000000019Z", kStart + 60s + 1ns, std::nullopt},  // beyond nanoseconds: dropped
      {"2024-05-01T11:00:00Z", fallback, "server_schedule_in_past"},
      {"2024-05-01T14:30:00+02:00", kStart + 30min, std::nullopt},
      {"2024-05-01T09:15:30.25-03:00", kStart + 15min + 30s + 250ms, std::nullopt},
      {"2024-05-02t00:00:00z", kStart + 12h, std::nullopt},
      {"2024-05-01T23:59:60Z", kStart + 12h, std::nullopt},      // leap second
      {"9999-12-31T23:59:59Z", TimePoint::max(), std::nullopt},  // beyond the clock: its end
      {"", fallback, "invalid_server_schedule"},
      {"tomorrow", fallback, "invalid_server_schedule"},
      {"2024-05-01T13:00:00", fallback, "invalid_server_schedule"},
      {"2024-05-01 13:00:00Z", fallback, "invalid_server_schedule"},
      {"2024-02-30T13:00:00Z", fallback, "invalid_server_schedule"},
      {"2024-05-01T24:00:00Z", fallback, "invalid_server_schedule"},
      {"2024-05-01T13:00:00.Z", fallback, "invalid_server_schedule"},
      {"2024-05-01T13:00:00+0200", fallback, "invalid_server_schedule"},
      {"2024-05-01T13:00:00+24:00", fallback, "invalid_server_schedule"},
      {"2024-05-01T13:00:00Z ", fallback, "invalid_server_schedule"},
  };
  for (const auto& c : cases) {
    const auto next = calculate_next_ping_time(c.text, 3);  // the failure count plays no part here
    EXPECT_EQ(next.at, c.next) << c.text;
    EXPECT_EQ(next.error, c.error) << c.text;
  }
}

// Maps the consecutive failure count to a delay when the reply carries no server time. Zero
// failures, meaning the last ping succeeded, gives 240 minutes. The delay then climbs from 1
// minute and stays at 43,200 minutes (30 days) from 13 failures on. That cap holds even at the
// largest uint32 count, so a huge count neither overflows nor wraps.
TEST(CalculateNextPingTime, WithoutServerTimeTheFailuresChooseTheDelay) {
  testing::ScopedManualClock clock(kStart);
  const std::pair<std::uint32_t, std::chrono::minutes> cases[] = {
      {0, 240min},    {1, 1min},      {2, 5min},      {3, 15min},
      {4, 30min},     {5, 60min},     {6, 120min},    {7, 360min},
      {8, 720min},    {9, 1440min},   {10, 2880min},  {11, 5760min},
      {12, 10080min}, {13, 43200min}, {14, 43200min}, {4'294'967'295, 43200min},
  };
  for (const auto& [failures, delay] : cases) {
    const auto next = calculate_next_ping_time(std::nullopt, failures);
    EXPECT_EQ(next.at, kStart + delay) << failures;
    EXPECT_EQ(next.error, std::nullopt) << failures;
  }
}

// ---- Ping scheduler ----

class PingSchedulerTest : public ::testing::Test {
 protected:
  // Runs after the member initializers, so scheduler_ already exists when this token is stored.
  // The pings below still send it, so the credential is read at ping time, not at construction.
  void SetUp() override { credentials_.device->put("device-token-1"); }

  // Builds a scheduler over the shared scripted client and credential store, so outcomes scripted
  // on client_ and tokens put into credentials_ reach it.
  std::shared_ptr<PingScheduler> make_scheduler(AppState initial = {}) {
    return std::make_shared<PingScheduler>(client_, credentials_.store(), std::move(initial));
  }
  std::vector<std::string> messages() const { return logs_.messages(kTarget); }

  // Declared before scheduler_, so the manual clock is already in place when the scheduler is
  // constructed. Members initialize in declaration order.
  testing::ScopedManualClock clock_{kStart};
  testing::FakeCredentials credentials_;
  std::shared_ptr<testing::FakePingClient> client_ = std::make_shared<testing::FakePingClient>();
  // Default scheduler starting from AppState{}; tests needing another starting state build their
  // own with make_scheduler.
  std::shared_ptr<PingScheduler> scheduler_ = make_scheduler();
  testing::LogCapture logs_;
};

TEST_F(PingSchedulerTest, AReplyPublishesTheOnSiteVenuesAndSchedulesFromTheServer) {
  // Harbour appears twice and Depot is off site. Only on-site venues reach the state, in reply
  // order and with the duplicate kept. The state line therefore reports venues=2.
  const std::vector<VenueStatus> venues = {{1, "Harbour", true}, {2, "Depot", false}, {1, "Harbour", true}};
  client_->script({reply(venues, "2024-05-01T13:30:00Z")});

  EXPECT_TRUE(scheduler_->do_ping());

  // AppState fields in order: on-site venue names, has_successful_ping, initialized, auth. The
  // state-update log line below names the last three.
  EXPECT_EQ(scheduler_->current_state(),
            (AppState{{"Harbour", "Harbour"}, true, true, AuthUiState::SignedIn}));
  // A server time of 13:30 minus kStart at 12:00 is 90 minutes. A usable server time overrides the
  // 4-hour default.
  EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 90min);
  ASSERT_EQ(client_->calls().size(), 1u);
  EXPECT_EQ(client_->calls()[0].kind, TokenKind::Device);
  EXPECT_EQ(client_->calls()[0].token, "device-token-1");
  // The token line gives the token's length ("device-token-1" has 14 characters) and only its
  // masked form. The full log order is: token, send, result, state update, then last and next ping
  // times in HH:MM.
  EXPECT_THAT(
      messages(),
      ElementsAre(fmt::format("Retrieved Device token (14 chars, ...{})", mask_token("device-token-1")),
                  "Sending ping...", "Ping succeeded \u2014 on_site: true, venues: " + debug_string(venues),
                  "State update: auth=SignedIn, venues=2, has_successful_ping=true, initialized=true",
                  "Last ping: 12:00", "Next ping: 13:30"));
}

// Covers three cases, each ending with the next ping 4 h after a success. A missing server time is
// silent. A past or unreadable time adds exactly one warning naming the reason.
TEST_F(PingSchedulerTest, UnusableServerTimesFallBackToFourHoursWithAWarning) {
  struct Case {
    std::optional<std::string> server_time;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"2024-05-01T12:01:00Z", "Schedule error: server_schedule_in_past"},
      {"soon", "Schedule error: invalid_server_schedule"},
  };
  for (const auto& c : cases) {
    // Cleared per case, so the warning count covers only this ping's lines.
    logs_.clear();
    client_->script({reply({}, c.server_time)});
    EXPECT_TRUE(scheduler_->do_ping());
    EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 4h);
    const auto logged = messages();
    const auto warnings = std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
      return line.starts_with("Schedule error");
    });
    EXPECT_EQ(warnings, c.warning ? 1 : 0);
    if (c.warning) {
      // The captured line carries the level and target, so this checks that the reason is logged
      // as a warning and not at another level.
      EXPECT_TRUE(logs_.contains("WARN " + std::string(kTarget) + ": " + *c.warning));
    }
  }
}

// An off-site-only reply still sets has_successful_ping and SignedIn. The venue list in the state
// stays empty.
TEST_F(PingSchedulerTest, AReplyWithNobodyOnSiteStillCountsAsSuccess) {
  client_->script({reply({{3, "Depot", false}})});
  EXPECT_TRUE(scheduler_->do_ping());
  EXPECT_EQ(scheduler_->current_state(), (AppState{{}, true, true, AuthUiState::SignedIn}));
  EXPECT_TRUE(logs_.contains("Ping succeeded \u2014 on_site: false, venues: "));
}

TEST_F(PingSchedulerTest, FailuresBackOffAndKeepTheLastVenuesOnShow) {
  // Outcomes are handed out in call order: the first ping succeeds, the second fails.
  client_->script({reply({{1, "Harbour", true}}), tl::unexpected(AppError::network("timed out"))});
  ASSERT_TRUE(scheduler_->do_ping());
  logs_.clear();

  // The failing ping returns the client's error unchanged.
  EXPECT_EQ(scheduler_->do_ping(), tl::unexpected(AppError::network("timed out")));
  // A failure keeps the venues and has_successful_ping from the last success; only the back-off
  // changes.
  EXPECT_EQ(scheduler_->current_state(), (AppState{{"Harbour"}, true, true, AuthUiState::SignedIn}));
  EXPECT_EQ(scheduler_->ping_state().consecutive_failures, 1u);
  // One failure gives the 1-minute delay from the table, so next is 12:01.
  EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 1min);
  // On failure the state update is logged before the failure itself, and the last ping time gets a
  // "(failed)" tag.
  EXPECT_THAT(
      messages(),
      ElementsAre(::testing::StartsWith("Retrieved Device token"), "Sending ping...",
                  "State update: auth=SignedIn, venues=1, has_successful_ping=true, initialized=true",
                  "Ping failed: Network error: timed out", "Last ping: 12:00 (failed)", "Next ping: 12:01"));

  // Thirteen more pings bring the count to 14, past the last step of the table, so the delay stays
  // at the 43,200-minute cap.
  for (int i = 0; i < 13; ++i) (void)scheduler_->do_ping();
  EXPECT_EQ(scheduler_->ping_state().consecutive_failures, 14u);
  EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 43'200min);
}

// A credential read error counts as one failure, with a 1-minute back-off, but no request is sent.
// The state still becomes initialized and SignedOut.
TEST_F(PingSchedulerTest, AnUnreadableCredentialCountsAsAFailureWithoutPinging) {
  credentials_.device->fail_reads_with(AppError::keychain("locked"));

  EXPECT_EQ(scheduler_->do_ping(), tl::unexpected(AppError::keychain("locked")));
  EXPECT_THAT(client_->calls(), IsEmpty());
  EXPECT_EQ(scheduler_->ping_state().consecutive_failures, 1u);
  EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 1min);
  EXPECT_EQ(scheduler_->current_state(), (AppState{{}, false, true, AuthUiState::SignedOut}));
  EXPECT_THAT(
      messages(),
      ElementsAre("Token retrieval failed: Keychain error: locked",
                  "State update: auth=SignedOut, venues=0, has_successful_ping=false, initialized=true"));
}

// With no token at all, do_ping returns a no_token error. It clears the schedule and resets the
// failure count left by the earlier server error, and drops the venues. Auth turns SignedOut only
// from SignedIn; Enrolling and WaitingForInitialization are left as they were.
TEST_F(PingSchedulerTest, WithoutCredentialTheScheduleIsClearedAndOnlySignedInTurnsSignedOut) {
  const std::pair<AuthUiState, AuthUiState> cases[] = {
      {AuthUiState::SignedIn, AuthUiState::SignedOut},
      {AuthUiState::SignedOut, AuthUiState::SignedOut},
      {AuthUiState::Enrolling, AuthUiState::Enrolling},
      {AuthUiState::WaitingForInitialization, AuthUiState::WaitingForInitialization},
  };
  for (const auto& [before, after] : cases) {
    // The previous case removed the token, so it is stored again before the ping that builds up a
    // back-off.
    credentials_.device->put("device-token-1");
    // Starts uninitialized with a venue and a successful ping on record, so the expected state
    // shows all three being reset.
    auto scheduler = make_scheduler(AppState{{"Harbour"}, true, false, before});
    client_->script({tl::unexpected(AppError::server("500 Internal Server Error"))});
    (void)scheduler->do_ping();  // leaves a back-off behind
    credentials_.device->put(std::nullopt);
    logs_.clear();

    EXPECT_EQ(scheduler->do_ping(), tl::unexpected(AppError::no_token("No token in keychain")));
    EXPECT_EQ(scheduler->current_state(), (AppState{{}, false, true, after}));
    EXPECT_EQ(scheduler->ping_state().next_ping_at, std::nullopt);
    EXPECT_EQ(scheduler->ping_state().consecutive_failures, 0u);
    EXPECT_THAT(messages(),
                ElementsAre("No credential available: No token in keychain",
                            fmt::format("State update: auth={}, venues=0, has_successful_ping=false, "
                                        "initialized=true",
                                        after)));
  }
  // Four cases each sent one request, the one with a token. The no-token pings sent none.
  EXPECT_EQ(client_->calls().size(), 4u);  // only the pings with a credential were sent
}

// A token store whose deletions are recorded in a shared journal and can be made to fail.
class JournalledStore final : public TokenStore {
 public:
  // Holds journal by reference, so the vector must outlive the store; each test declares it before
  // the stores it feeds.
  JournalledStore(std::string name, std::vector<std::string>& journal, bool fail)
      : name_(std::move(name)), journal_(journal), fail_(fail) {}
  Result<std::string> get_token() override { return "token-of-" + name_; }
  Result<void> set_token(std::string_view) override { return {}; }
  // The name is recorded before the outcome is chosen, so the journal shows every attempted delete
  // even when deletes fail.
  Result<void> delete_token() override {
    journal_.push_back(name_);
    if (fail_) return tl::unexpected(AppError::keychain(name_ + " item is locked"));
    return {};
  }
  Result<std::string> persisted_token() override { return get_token(); }
  // Ignores the write count it is given and deletes unconditionally, reporting true whenever the
  // delete succeeds.
  Result<bool> delete_token_unless_written_since(std::uint64_t) override {
    return delete_token().map([] { return true; });
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_;
};

// Runs once with deletes succeeding and once with both failing. Either way the device token is
// deleted before the legacy one, and a failed first delete doesn't stop the second. The state ends
// WaitingForInitialization with no schedule and no failures. Failed deletes are only logged; the
// ping's result stays the deauthorized error.
TEST_F(PingSchedulerTest, ADeauthorizationDeletesBothTokensAndWaitsForSetup) {
  for (const bool deletions_fail : {false, true}) {
    std::vector<std::string> journal;
    CredentialStore store{std::make_shared<JournalledStore>("legacy", journal, deletions_fail),
                          std::make_shared<JournalledStore>("device", journal, deletions_fail)};
    auto scheduler = std::make_shared<PingScheduler>(
        client_, store, AppState{{"Harbour"}, true, true, AuthUiState::SignedIn});
    client_->script({tl::unexpected(AppError::deauthorized("device_revoked"))});
    logs_.clear();

    EXPECT_EQ(scheduler->do_ping(), tl::unexpected(AppError::deauthorized("device_revoked")));
    EXPECT_THAT(journal, ElementsAre("device", "legacy"));
    EXPECT_EQ(scheduler->current_state(), (AppState{{}, false, true, AuthUiState::WaitingForInitialization}));
    EXPECT_EQ(scheduler->ping_state().next_ping_at, std::nullopt);
    EXPECT_EQ(scheduler->ping_state().consecutive_failures, 0u);
    std::vector<std::string> expected = {"Device deauthorized by server (device_revoked), waiting for setup"};
    if (deletions_fail) {
      expected.push_back(
          "Failed to delete device token after deauthorization: Keychain error: device item is locked");
      expected.push_back(
          "Failed to delete legacy token after deauthorization: Keychain error: legacy item is locked");
    }
    expected.push_back(
        "State update: auth=WaitingForInitialization, venues=0, has_successful_ping=false, initialized=true");
    auto logged = messages();
    // Skips the token and send lines, which this test doesn't vary.
    logged.erase(logged.begin(), logged.begin() + 2);  // "Retrieved ..." and "Sending ping..."
    EXPECT_EQ(logged, expected);
  }
}

// The hook changes the credentials while the second ping is in flight, so the response belongs to
// a credential that is no longer current. It is dropped without applying anything: no state
// change, no deletes even for a deauthorization, and the failure count from the first ping stays
// at 1. The next ping is set to now, and that ping uses whatever is stored then. In the third case
// no device token exists, so the legacy token is the one in use until a device token appears.
TEST_F(PingSchedulerTest, AnOutcomeAfterTheCredentialChangedIsDiscardedAndTheNextPingIsDueAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> device_token_before;
    Result<PingResponse> outcome;
    std::function<void(testing::FakeCredentials&)> change;
    std::optional<std::string> next_token;  // none: the next ping finds no credential
  };
  const Case cases[] = {
      {"deauthorization after a new device token was stored", "device-token-1",
       tl::unexpected(AppError::deauthorized("device_revoked")),
       [](auto& c) { c.device->put("device-token-2"); }, "device-token-2"},
      {"reply after a sign-out", "device-token-1", reply({{1, "Harbour", true}}),
       [](auto& c) {
         c.device->put(std::nullopt);
         c.legacy->put(std::nullopt);
       },
       std::nullopt},
      {"failure after a device token replaced the legacy one", std::nullopt,
       tl::unexpected(AppError::network("reset")), [](auto& c) { c.device->put("device-token-3"); },
       "device-token-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases advanced the shared clock; resetting it keeps kStart + 5s exact for each case.
    clock_->set(kStart);
    credentials_.device->put(c.device_token_before);
    credentials_.legacy->put("legacy-token");
    auto scheduler = make_scheduler(AppState{{"Harbour"}, true, true, AuthUiState::SignedIn});
    // Three outcomes in call order: a failure that leaves one failure on record, the outcome under
    // test, and a reply for the follow-up ping.
    client_->script({tl::unexpected(AppError::network("down")), c.outcome, reply({})});
    (void)scheduler->do_ping();  // one failure on record
    const auto state_before = scheduler->current_state();
    client_->during_ping([&] { c.change(credentials_); });
    clock_->advance(5s);
    logs_.clear();

    EXPECT_TRUE(scheduler->do_ping());
    // Removed so the follow-up ping doesn't rerun the change.
    client_->during_ping(nullptr);
    // The clock moved 5 s before the discarded ping, so "due at once" shows up as kStart + 5s, not
    // the 1-minute back-off.
    EXPECT_EQ(scheduler->ping_state().next_ping_at, kStart + 5s);
    EXPECT_EQ(scheduler->ping_state().consecutive_failures, 1u);
    EXPECT_EQ(scheduler->current_state(), state_before);
    EXPECT_EQ(messages().back(), "Credential changed during the ping; discarding the response");
    EXPECT_EQ(credentials_.device->deletes() + credentials_.legacy->deletes(), 0);

    // A schedule set to now gives a wait of zero.
    ASSERT_EQ(scheduler->next_wait_duration(), 0ns);
    const auto pings_before = client_->calls().size();
    (void)scheduler->do_ping();
    if (c.next_token) {
      ASSERT_EQ(client_->calls().size(), pings_before + 1);
      EXPECT_EQ(client_->calls().back().token, *c.next_token);
    } else {
      // With both tokens gone, the follow-up ping sends nothing and signs out, as in the
      // no-credential test.
      EXPECT_EQ(client_->calls().size(), pings_before);
      EXPECT_EQ(scheduler->current_state().auth, AuthUiState::SignedOut);
    }
  }
}

// A token store that runs a hook right after one chosen read has taken its value (a change that
// lands after the ping's last look at the credential and before its outcome is applied), or as a
// conditional delete starts (a change between a deauthorization's check and its deletes).
class StoreWithHooks final : public TokenStore {
 public:
  // Passes every call through to the wrapped store, so the test still reads the results from the
  // wrapped store afterwards.
  explicit StoreWithHooks(std::shared_ptr<testing::FakeTokenStore> inner) : inner_(std::move(inner)) {}

  // Counts the number from the reads already made, so 2 means the second read after this call. The
  // hook runs once.
  void after_read(int number, std::function<void()> hook) {
    hook_read_ = reads_ + number;
    hook_ = std::move(hook);
  }
  void before_conditional_delete(std::function<void()> hook) { delete_hook_ = std::move(hook); }

  Result<std::string> get_token() override {
    auto token = inner_->get_token();
    // The inner value is taken before the hook runs, so the caller gets the token as it was before
    // the change. exchange clears the hook so it can't fire again.
    if (++reads_ == hook_read_) std::exchange(hook_, nullptr)();
    return token;
  }
  Result<void> set_token(std::string_view token) override {
    // Each set and delete is counted, so a conditional delete can tell whether this store was
    // written after the count its caller saw.
    count_write();
    return inner_->set_token(token);
  }
  Result<void> delete_token() override {
    count_write();
    return inner_->delete_token();
  }
  Result<std::string> persisted_token() override { return inner_->persisted_token(); }
  // The hook runs before the count is compared. A write it makes to this store makes the counts
  // differ, and the token is kept. A write to the other store leaves this count alone, and this
  // store's delete goes ahead.
  Result<bool> delete_token_unless_written_since(std::uint64_t seen) override {
    if (delete_hook_) std::exchange(delete_hook_, nullptr)();
    if (writes() != seen) return false;
    return delete_token().map([] { return true; });
  }

 private:
  std::shared_ptr<testing::FakeTokenStore> inner_;
  int reads_ = 0;
  int hook_read_ = 0;
  std::function<void()> hook_;
  std::function<void()> delete_hook_;
};

// The change lands after the ping's last look at the credential. The outcome is dropped, the
// stored tokens are whatever the change left, and the next ping is due at once. A deauthorization
// deletes only a store whose write count is unchanged: a device token written after the check
// survives. A legacy token written during the device delete survives too, while the device token
// is deleted.
TEST_F(PingSchedulerTest, AChangeLandingJustBeforeTheOutcomeIsAppliedSupersedesIt) {
  enum class Store { Legacy, Device };
  struct Case {
    std::string_view name;
    std::optional<std::string> device_token;  // at the start; the legacy store starts empty
    Result<PingResponse> outcome;
    Store hooked;
    // The read of the hooked store after which the change lands; none: as the hooked store's
    // deauthorization delete starts, after the check.
    std::optional<int> read_number;
    std::function<void(PingScheduler&, TokenStore& legacy, TokenStore& device)> change;
    AuthUiState auth_after;
    std::optional<std::string> device_after;
    std::optional<std::string> legacy_after;
  };
  // Mirrors a user sign-out: both tokens deleted and auth reset to SignedOut, outside of any ping.
  const auto sign_out = [](PingScheduler& scheduler, TokenStore& legacy, TokenStore& device) {
    (void)device.delete_token();
    (void)legacy.delete_token();
    scheduler.reset_state_to(AuthUiState::SignedOut);
  };
  const Case cases[] = {
      // The second read of the device store is the check after the request.
      {"sign-out after a reply", "device-token-1", reply({{1, "Harbour", true}}), Store::Device, 2, sign_out,
       AuthUiState::SignedOut, std::nullopt, std::nullopt},
      {"new device token before a deauthorization", "device-token-1",
       tl::unexpected(AppError::deauthorized("device_revoked")), Store::Device, 2,
       [](PingScheduler&, TokenStore&, TokenStore& device) { (void)device.set_token("device-token-2"); },
       AuthUiState::SignedIn, "device-token-2", std::nullopt},
      {"sign-out before a failure", "device-token-1", tl::unexpected(AppError::network("down")),
       Store::Device, 2, sign_out, AuthUiState::SignedOut, std::nullopt, std::nullopt},
      // Without a credential the last read is the legacy store's.
      {"sign-in link while no credential was found", std::nullopt, reply({}), Store::Legacy, 1,
       [](PingScheduler&, TokenStore& legacy, TokenStore&) { (void)legacy.set_token("legacy-token"); },
       AuthUiState::SignedIn, std::nullopt, "legacy-token"},
      // The revoked token is deleted, never one written after the deauthorization was checked.
      {"new device token between a deauthorization's check and its deletes", "device-token-1",
       tl::unexpected(AppError::deauthorized("device_revoked")), Store::Device, std::nullopt,
       [](PingScheduler&, TokenStore&, TokenStore& device) { (void)device.set_token("device-token-2"); },
       AuthUiState::SignedIn, "device-token-2", std::nullopt},
      {"sign-in link during a deauthorization's device delete", "device-token-1",
       tl::unexpected(AppError::deauthorized("user_inactive")), Store::Device, std::nullopt,
       [](PingScheduler&, TokenStore& legacy, TokenStore&) { (void)legacy.set_token("legacy-token"); },
       AuthUiState::SignedIn, std::nullopt, "legacy-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials_.device->put(c.device_token);
    credentials_.legacy->put(std::nullopt);
    // Wrapping the test's stores lets the hooks see the scheduler's reads and writes while the
    // tokens stay in credentials_ for the checks below.
    auto legacy = std::make_shared<StoreWithHooks>(credentials_.legacy);
    auto device = std::make_shared<StoreWithHooks>(credentials_.device);
    const auto scheduler = std::make_shared<PingScheduler>(client_, CredentialStore{legacy, device},
                                                           AppState{{}, false, true, AuthUiState::SignedIn});
    client_->script({c.outcome});
    const auto change = [&] { c.change(*scheduler, *legacy, *device); };
    // The hook is armed on one store only, chosen per case, because read counts and write counts
    // are kept per store.
    auto& hooked = *(c.hooked == Store::Device ? device : legacy);
    if (c.read_number) {
      hooked.after_read(*c.read_number, change);
    } else {
      hooked.before_conditional_delete(change);
    }
    logs_.clear();

    // do_ping reports success even when its outcome is discarded; in the no-credential case no
    // request is sent at all.
    EXPECT_TRUE(scheduler->do_ping());

    EXPECT_EQ(scheduler->current_state().auth, c.auth_after);
    EXPECT_EQ(credentials_.device->token(), c.device_after);
    EXPECT_EQ(credentials_.legacy->token(), c.legacy_after);
    // The manual clock never moves in this test, so kStart is also now.
    EXPECT_EQ(scheduler->ping_state().next_ping_at, kStart);  // due at once, with what is stored now
    EXPECT_EQ(messages().back(), "Credential changed during the ping; discarding the response");
    if (c.auth_after == AuthUiState::SignedOut) {
      // The ping that is due finds no credential: signed out with nothing scheduled.
      const auto pings_before = client_->calls().size();
      (void)scheduler->do_ping();
      // No request is sent, so the discarded outcome is never retried with the removed token.
      EXPECT_EQ(client_->calls().size(), pings_before);
      EXPECT_EQ(scheduler->current_state(), (AppState{{}, false, true, AuthUiState::SignedOut}));
      EXPECT_FALSE(scheduler->current_state().to_tray_view().authenticated);
      EXPECT_EQ(scheduler->ping_state().next_ping_at, std::nullopt);
    }
  }
}

// Two pings overlap, and the outcome applied last wins whichever ping started first. With failure
// then success, the count ends at 0 and 13:00 minus 12:00 gives 1 h. With success then failure,
// the count ends at 1 with the 1-minute back-off. Venues stay Harbour both ways, since a failure
// keeps the last success's venues.
TEST_F(PingSchedulerTest, OverlappingPingsLeaveTheOutcomeThatArrivedLast) {
  const auto success = reply({{1, "Harbour", true}}, "2024-05-01T13:00:00Z");
  const Result<PingResponse> failure = tl::unexpected(AppError::network("timed out"));
  struct Case {
    std::vector<Result<PingResponse>> in_order_of_arrival;
    std::uint32_t failures;
    TimePoint next;
  };
  const Case cases[] = {{{failure, success}, 0, kStart + 1h}, {{success, failure}, 1, kStart + 1min}};
  for (const auto& c : cases) {
    auto scheduler = make_scheduler();
    client_->script(c.in_order_of_arrival);
    // The first ping stays in flight until the second has started; the second until the first
    // has applied its outcome.
    std::atomic<int> started{0};
    std::latch second_started(1);
    std::latch first_finished(1);
    client_->during_ping([&] {
      // started++ returns the old value, so the first ping's hook takes the first branch and the
      // second ping's hook the second.
      if (started++ == 0) {
        second_started.wait();
      } else {
        second_started.count_down();
        first_finished.wait();
      }
    });
    // first_finished is counted down only after do_ping returns, so the second ping's outcome is
    // applied after the first's.
    std::thread first([&] {
      (void)scheduler->do_ping();
      first_finished.count_down();
    });
    // Waits until the first ping's hook has run, so the two pings reach the client in a fixed
    // order and take the scripted outcomes in that order.
    std::thread second([&] {
      while (started == 0) std::this_thread::yield();
      (void)scheduler->do_ping();
    });
    first.join();
    second.join();
    client_->during_ping(nullptr);

    EXPECT_EQ(scheduler->ping_state().consecutive_failures, c.failures);
    EXPECT_EQ(scheduler->ping_state().next_ping_at, c.next);
    EXPECT_EQ(scheduler->current_state(), (AppState{{"Harbour"}, true, true, AuthUiState::SignedIn}));
  }
}

// set_auth_state replaces only auth. Subscribers get the new state, and the 4-hour schedule from
// the earlier reply is untouched.
TEST_F(PingSchedulerTest, SetAuthStateChangesOnlyTheAuthAndReachesSubscribers) {
  client_->script({reply({{1, "Harbour", true}})});
  ASSERT_TRUE(scheduler_->do_ping());
  auto receiver = scheduler_->subscribe();

  scheduler_->set_auth_state(AuthUiState::Enrolling);

  EXPECT_EQ(receiver.changed({}), (AppState{{"Harbour"}, true, true, AuthUiState::Enrolling}));
  EXPECT_EQ(scheduler_->ping_state().next_ping_at, kStart + 4h);
}

// With nothing scheduled the wait is nullopt. Once a ping is scheduled, the wait is the time left
// until it, never negative: zero at the due time and still zero 26 h past it.
TEST_F(PingSchedulerTest, NextWaitDuration) {
  EXPECT_EQ(scheduler_->next_wait_duration(), std::nullopt);
  client_->script({reply({})});
  ASSERT_TRUE(scheduler_->do_ping());  // due at kStart + 4h
  const std::pair<TimePoint, std::chrono::nanoseconds> cases[] = {
      {kStart, 4h}, {kStart + 4h - 1ns, 1ns}, {kStart + 4h, 0ns}, {kStart + 30h, 0ns}};
  for (const auto& [now, wait] : cases) {
    clock_->set(now);
    EXPECT_EQ(scheduler_->next_wait_duration(), wait);
  }
}

// ---- Scheduler loop ----

TEST_F(PingSchedulerTest, TheLoopSleepsAMinuteAtATimeAndPingsOnceTheWaitIsZero) {
  // The first reply is due at 12:10:30, which is 630 s ahead. The loop's waits are capped at 60 s,
  // so it records ten waits of 60 s and one of 30 s, then a wait of zero once the ping is due.
  client_->script({reply({}, "2024-05-01T12:10:30Z"), reply({})});
  ASSERT_TRUE(scheduler_->do_ping());
  std::stop_source stop;
  // The stop is requested while the loop's own ping is in flight, so the loop ends after that
  // ping, with exactly two requests in total.
  client_->during_ping([&] { stop.request_stop(); });  // cancelled while the loop's ping is in flight
  logs_.clear();

  scheduler_loop(scheduler_, stop.get_token());

  std::vector<std::chrono::nanoseconds> sleeps(10, 60s);
  sleeps.push_back(30s);
  sleeps.push_back(0s);
  EXPECT_EQ(clock_->waits(), sleeps);
  EXPECT_EQ(client_->calls().size(), 2u);
  const auto logged = messages();
  // The shutdown line is logged once and is the last line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "Ping scheduler shutting down gracefully"), 1);
  EXPECT_EQ(logged.back(), "Ping scheduler shutting down gracefully");
}

// With no ping scheduled the loop waits with no timeout, so the manual clock records no timed
// wait. request_stop alone has to wake it for join to return.
TEST_F(PingSchedulerTest, WithNothingScheduledTheLoopWaitsWithoutADeadline) {
  std::jthread loop([this](const std::stop_token& stop) { scheduler_loop(scheduler_, stop); });
  // Polls until the idle message shows up once, which means the loop has reached its untimed wait.
  ASSERT_TRUE(eventually([&] {
    const auto logged = messages();
    return std::count(logged.begin(), logged.end(), "No ping scheduled, waiting for sign-in or shutdown") ==
           1;
  }));
  // A timed wait would pass at once on this clock and be recorded; give one the time to show.
  std::this_thread::sleep_for(50ms);
  loop.request_stop();
  loop.join();
  EXPECT_THAT(clock_->waits(), IsEmpty());
  EXPECT_EQ(messages().back(), "Ping scheduler shutting down gracefully");
}

// A stop requested before the call ends the loop before any ping or idle message; shutdown is the
// only line.
TEST_F(PingSchedulerTest, ACancelledLoopEndsBeforeItsFirstIteration) {
  std::stop_source stop;
  stop.request_stop();
  scheduler_loop(scheduler_, stop.get_token());
  EXPECT_THAT(messages(), ElementsAre("Ping scheduler shutting down gracefully"));
}

// The loop against the real clock: waits that block until something happens.
class SchedulerLoopTest : public ::testing::Test {
 protected:
  // No manual clock here, so the loop really blocks on the system clock.
  SchedulerLoopTest() { credentials_.device->put("device-token-1"); }

  // loop_ is declared last, so it is destroyed first; destroying a jthread requests a stop and
  // joins. That keeps the loop from outliving the scheduler and log capture.
  void start_loop() {
    loop_ = std::jthread([this](const std::stop_token& stop) { scheduler_loop(scheduler_, stop); });
  }
  // Polls until the message has appeared at least the given number of times, since the loop thread
  // logs asynchronously.
  bool logged(std::string_view message, int times = 1) const {
    return eventually([&] {
      const auto lines = logs_.messages(kTarget);
      return std::count(lines.begin(), lines.end(), message) >= times;
    });
  }

  testing::FakeCredentials credentials_;
  std::shared_ptr<testing::FakePingClient> client_ = std::make_shared<testing::FakePingClient>();
  std::shared_ptr<PingScheduler> scheduler_ =
      std::make_shared<PingScheduler>(client_, credentials_.store(), AppState{});
  testing::LogCapture logs_;
  std::jthread loop_;
};

// A real clock's waits only end early through a schedule change or a stop. Each schedule change
// wakes the loop: a ping sets a 4-hour deadline, and a sign-out brings back the untimed wait. A
// stop ends either kind of wait, and the loop itself never pings, because nothing falls due.
TEST_F(SchedulerLoopTest, ScheduleChangesWakeTheLoopAndCancellationEndsAnyWait) {
  start_loop();
  ASSERT_TRUE(logged("No ping scheduled, waiting for sign-in or shutdown"));

  ASSERT_TRUE(scheduler_->do_ping());  // for example after a sign-in link: due in four hours
  ASSERT_TRUE(logged("Schedule changed, recalculating next ping time"));

  scheduler_->reset_state_to(AuthUiState::SignedOut);  // nothing scheduled any more
  ASSERT_TRUE(logged("No ping scheduled, waiting for sign-in or shutdown", 2));

  ASSERT_TRUE(scheduler_->do_ping());
  ASSERT_TRUE(logged("Schedule changed, recalculating next ping time", 2));
  loop_.request_stop();  // during a sleep of a minute
  loop_.join();
  EXPECT_EQ(logs_.messages(kTarget).back(), "Ping scheduler shutting down gracefully");
  EXPECT_EQ(client_->calls().size(), 2u);
}

// Signals a schedule change from inside the loop's read of the schedule, once armed.
class ChangeDuringReadClock final : public Clock {
 public:
  // One-shot hook run at the start of the next now() call; mutable because now() is const.
  mutable std::function<void()> on_next_read;

  TimePoint now() const override {
    // exchange clears the hook before it runs, so only one read triggers it.
    if (auto hook = std::exchange(on_next_read, nullptr)) hook();
    return system_.now();
  }
  // Waits are delegated unchanged to the system clock; only reads are hooked.
  WaitResult wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::stop_token stop,
                  std::chrono::nanoseconds timeout, const std::function<bool()>& ready) override {
    return system_.wait(lock, cv, std::move(stop), timeout, ready);
  }

 private:
  // Mutable so the const now() can call through to it.
  mutable SystemClock system_;
};

// The change notification fires while the loop is reading the time, before it starts waiting. The
// wait must still end, so the loop can't miss a change made in that gap.
TEST_F(SchedulerLoopTest, AChangeBetweenTheReadAndTheWaitStillEndsTheWait) {
  ASSERT_TRUE(scheduler_->do_ping());  // due in four hours
  auto changing = std::make_shared<ChangeDuringReadClock>();
  changing->on_next_read = [this] { scheduler_->schedule_changed().notify_waiters(); };
  // Replaces the clock used by the scheduler code for the rest of the process, so the loop started
  // next reads through the hook.
  set_clock(changing);

  start_loop();
  EXPECT_TRUE(logged("Schedule changed, recalculating next ping time"))
      << ::testing::PrintToString(logs_.lines());
  loop_.request_stop();
  loop_.join();
  // Puts back the system clock so later tests don't run with the hooked one.
  set_clock(std::make_shared<SystemClock>());
}

}  // namespace
}  // namespace tolvin

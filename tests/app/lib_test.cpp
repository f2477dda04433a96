/*
 * Tests the application's top-level wiring through a headless shell: argument masking for the
 * process list, exit handling by the run-event handler, the set-up hook, the start-up task, and
 * delivery of deep links. Before each test, the App fixture registers shared state on the shell:
 * the credential store over fakes, the install-value holder, background wiring over the fake ping
 * and token clients, and the updater config. start() then adds launch-at-login, builds the app and
 * starts the shell with on_run_event. TearDown stops through the registered stop_source and waits
 * until the scheduler is freed and the fixture holds the only reference to the shell. Most checks
 * compare captured log lines, often in order through in_order.
 */
#include "app/lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/deep_link_cases.h"
#include "app/tray.h"
#include "config/app_context.h"
#include "enrollment/enrollment.h"
#include "ping/ping_scheduler.h"
#include "platform/autostart.h"
#include "shell/extensions.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/headless_shell.h"
#include "support/log_capture.h"

namespace tolvin {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::eventually;
using testing::FakeCredentials;
using testing::FakePingClient;
using testing::FakeTokenIssuanceClient;
using testing::HeadlessMenuItem;
using testing::HeadlessShell;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Logged only when an exit with a code finds a registered stop_source; the exit test expects it
// under the library's own target.
constexpr std::string_view kExiting = "App exiting, signalling background tasks to shut down";
// Tests wait for this device-scan line before clicking quit, so the background tasks are running
// and log their own shutdown lines.
const std::string kStartupDone =
    "INFO tolvin_pellarine_lib::device_scan_loop: Device detection is not available on this platform";
// Matches the key and email given to the install command in the second-launch test, where
// holder->take() is compared against it.
const InstallValues kValues{"key-123", "me@example.com"};

// True when `expected` occur in `lines` in this order (other lines may lie between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Each search starts just past the previous match. With lines {a, x, b} and expected {a, b}, a
  // is found at 0, the search resumes at 1, and b is found at 2, giving true; expected {b, a}
  // gives false.
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    // Stepping past the match means a line expected twice needs two occurrences.
    ++at;
  }
  return true;
}

// A headless shell with the shared state that `run` and the extensions register, over fakes.
// Whatever a test starts must have ended by its end: every task holds the scheduler or the
// application.
class App : public ::testing::Test {
 protected:
  // Counts the fixtures made in this process; together with the pid it gives each fixture its own
  // config_home.
  static inline int fixtures_made = 0;

  void SetUp() override {
    // Clears the globals so a previous test's tray items or scheduler are not seen by this one.
    TRAY_ITEMS.reset_for_tests();
    SCHEDULER.reset_for_tests();
    std::filesystem::create_directories(config_home);
    // The issuer hands out "device-token-1" once; the LegacyTokenOnly and
    // InstallCommandWithoutToken cases expect it in their second ping.
    issuer->script({TokenRequestResult{TokenRequestResult::Issued{"device-token-1"}}});
    // The app reads and writes the same fake stores that each test seeds and inspects.
    shell->manage(std::make_shared<CredentialStore>(creds.store()));
    shell->manage(holder);
    // The renderer callback runs the tray renderer on the fixture's own jthread, so TearDown can
    // stop and join it.
    shell->manage(std::make_shared<BackgroundWiring>(
        BackgroundWiring{[this] { return ping_client; }, [this] { return issuer; },
                         [this](Watch<AppState>::Receiver states) { start_renderer(std::move(states)); }}));
    shell->manage(std::make_shared<UpdaterConfig>(UpdaterConfig{{"https://127.0.0.1:9/update"}, ""}));
  }

  void TearDown() override {
    // try_state gives null when the set-up never registered a stop_source, as happens after a tray
    // failure, so there is nothing to cancel.
    if (const auto token = shell->try_state<std::stop_source>()) token->request_stop();
    // A weak_ptr lets the test watch the scheduler's lifetime without keeping it alive.
    const std::weak_ptr<PingScheduler> scheduler = SCHEDULER.get();
    SCHEDULER.reset_for_tests();
    // Any task still holding the scheduler or a second reference to the shell keeps this false,
    // and the test then fails with the message below.
    EXPECT_TRUE(eventually([&] { return scheduler.expired() && shell.use_count() == 1; }))
        << "a task did not end";
    {
      std::lock_guard lock(renderer_mutex_);
      // Assigning an empty jthread requests stop on the renderer and joins it. The lock is held
      // because start_renderer runs on a background thread.
      renderer_ = {};
    }
    TRAY_ITEMS.reset_for_tests();
    std::filesystem::remove_all(config_home);
  }

  // The set-up hook runs as the event loop would run it, with the program's run-event handler.
  ShellResult<void> start(InstallCommand command = {}, std::filesystem::path autostart_home = {}) {
    // Launch-at-login writes under autostart_home when one is given. A path that is a regular file
    // makes the write fail, as ALaunchAtLoginFailureIsLoggedAndTheRestStarts relies on.
    shell->manage(std::make_shared<LaunchAtLogin>("/usr/bin/tolvin-pellarine",
                                                  autostart_home.empty() ? config_home : autostart_home));
    AppBuilder builder;
    // The hook takes the parsed install command by move and runs the program's setup with it when
    // the shell starts.
    builder.setup([command = std::move(command)](AppHandle& app) { return setup(app, command); });
    EXPECT_TRUE(std::move(builder).build_into(*shell, *build_app_context()));
    // The result carries the set-up hook's error. The tray-failure test gets "no tray" back from
    // here.
    return shell->start(on_run_event);
  }

  void await_line(const std::string& line) {
    ASSERT_TRUE(eventually([&] { return std::ranges::count(logs.lines(), line) > 0; }))
        << "never logged: " << line;
  }

  // Each ping is written as "kind token", for example "Device device-token-0", the form the
  // start-up cases list.
  std::vector<std::string> pings() const {
    std::vector<std::string> described;
    for (const auto& call : ping_client->calls())
      described.push_back(fmt::format("{} {}", call.kind, call.token));
    return described;
  }

  bool autostart_written() const {
    // True only when launch-at-login wrote its entry under config_home, the default autostart
    // home.
    return std::filesystem::exists(config_home / "autostart" / platform::kAutostartEntryName);
  }

  static std::string status_text() {
    // Needs the tray to have been set up, since it dereferences TRAY_ITEMS' status item, and the
    // item must be a headless one.
    return dynamic_cast<HeadlessMenuItem&>(*TRAY_ITEMS.get()->status).text();
  }

  // Named lib_test_<pid>_<n> in the temp directory; SetUp creates it and TearDown removes it.
  const std::filesystem::path config_home =
      std::filesystem::temp_directory_path() / fmt::format("lib_test_{}_{}", getpid(), ++fixtures_made);
  FakeCredentials creds;
  std::shared_ptr<InstallValueHolder> holder = std::make_shared<InstallValueHolder>();
  std::shared_ptr<FakePingClient> ping_client = std::make_shared<FakePingClient>();
  std::shared_ptr<FakeTokenIssuanceClient> issuer = std::make_shared<FakeTokenIssuanceClient>();
  // Held by shared_ptr so TearDown can use use_count to tell that no task still holds the shell.
  std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
  testing::LogCapture logs;

 private:
  // Called through BackgroundWiring when the app starts its background work. It replaces any
  // earlier renderer thread, which stops and joins that thread.
  void start_renderer(Watch<AppState>::Receiver states) {
    std::lock_guard lock(renderer_mutex_);
    renderer_ = std::jthread([states = std::move(states)](std::stop_token stop) mutable {
      run_tray_renderer(std::move(states), stop);
    });
  }

  // Guards renderer_ between start_renderer, which runs on an app thread, and TearDown.
  std::mutex renderer_mutex_;
  std::jthread renderer_;
};

// ---- The process list ----

TEST(ShownArguments, HideLinkQueriesAndInstallSecretsKeepingEveryLength) {
  // In links with the program's scheme, matched case-insensitively and with or without "//", each
  // character after the first '?' becomes '*'. For example, "token=abc&x=1#f" is 15 characters and
  // becomes 15 stars. A '#' before the '?' is kept, and other schemes, even a longer one sharing
  // the prefix, are left unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tolvin-pellarine://auth?token=abc&x=1#f", "tolvin-pellarine://auth?***************"},
      {"TOLVIN-Pellarine://auth?token=abc", "TOLVIN-Pellarine://auth?*********"},
      {"tolvin-pellarine://auth#frag?token=abc", "tolvin-pellarine://auth#frag?*********"},
      {"tolvin-pellarine://auth", "tolvin-pellarine://auth"},
      {"tolvin-pellarine://auth?", "tolvin-pellarine://auth?"},
      {"https://example.com/?token=abc", "https://example.com/?token=abc"},
      {"tolvin-pellarine:auth?token=abc", "tolvin-pellarine:auth?*********"},
      {"tolvin-pellarinex://auth?token=abc", "tolvin-pellarinex://auth?token=abc"},
  };
  for (const auto& [argument, shown] : cases) {
    EXPECT_EQ(shown_arguments({"prog", argument}), (std::vector<std::string>{"prog", shown})) << argument;
  }
  // The install secrets are masked one star per character too: "K" after "=" and the separate
  // argument "E" each become "*", and "token=t" becomes seven stars.
  EXPECT_EQ(shown_arguments({"prog", "install", "--enrollment-key=K", "--user-email", "E",
                             "tolvin-pellarine://auth?token=t"}),
            (std::vector<std::string>{"prog", "install", "--enrollment-key=*", "--user-email", "*",
                                      "tolvin-pellarine://auth?*******"}));
}

// ---- Exit requests ----

TEST_F(App, ExitRequestsWithoutACodeAreRefusedEveryTime) {
  // Requests without a code are refused each time and log nothing.
  ASSERT_TRUE(shell->start(on_run_event));
  EXPECT_FALSE(shell->request_exit_without_code());
  EXPECT_FALSE(shell->request_exit_without_code());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(App, AnExitBeforeTheTokenIsRegisteredProceedsSilently) {
  ASSERT_TRUE(shell->start(on_run_event));
  // With no stop_source registered, the exit goes ahead with its code and logs nothing.
  shell->exit(0);
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(App, AnExitWithACodeCancelsTheRegisteredTokenAndProceeds) {
  const auto token = std::make_shared<std::stop_source>();
  // Registering the stop_source before start stands in for what the set-up hook registers.
  shell->manage(token);
  ASSERT_TRUE(shell->start(on_run_event));
  shell->exit(kRestartExitCode);
  EXPECT_EQ(shell->exit_code(), kRestartExitCode);
  EXPECT_TRUE(token->stop_requested());
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tolvin_pellarine_lib: " + std::string(kExiting)));
}

// ---- The set-up hook ----

TEST_F(App, SetupLogsBuildsTheTrayEnablesLaunchAtLoginSubscribesAndRegistersTheToken) {
  // With the install command, the key is logged masked to its last three characters before the
  // version's starting line.
  ASSERT_TRUE(start(parse_install_command(
      {"tolvin-pellarine", "install", "--enrollment-key", "key-123", "--user-email", "me@example.com"})));
  EXPECT_TRUE(in_order(logs.lines(), {"INFO tolvin_pellarine_lib::cli: Install command received (key ***123)",
                                      "INFO tolvin_pellarine_lib: Tolvin Pellarine v1.2.1 starting"}));
  EXPECT_NE(TRAY_ITEMS.get(), nullptr);
  EXPECT_TRUE(autostart_written());
  const auto token = shell->try_state<std::stop_source>();
  ASSERT_NE(token, nullptr);

  // The mismatch warning shows that the set-up subscribed the deep-link handler to the shell's
  // event.
  shell->emit(kDeepLinkEvent, R"(["https://auth?token=x"])");
  EXPECT_THAT(logs.messages("tolvin_pellarine_lib"),
              Contains("Deep link scheme didn't match 'tolvin-pellarine': https"));

  // Waits until start-up has reached the device scan, so the quit below meets running scheduler
  // and updater tasks.
  await_line(kStartupDone);
  // Quit asks for exit code 0, which cancels the stop_source. Each background task then logs its
  // own cancellation.
  shell->click("quit");
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_TRUE(token->stop_requested());
  await_line("INFO tolvin_pellarine_lib::ping_scheduler: Ping scheduler shutting down gracefully");
  await_line("INFO tolvin_pellarine_lib::updater: Update loop cancelled before first check");
}

TEST_F(App, ATrayFailureEndsTheSetupBeforeLaunchAtLoginAndTheBackgroundWork) {
  // The tray icon fails, so the set-up returns that error before launch-at-login and the
  // background work run, and before the deep-link subscription. The emitted event therefore logs
  // nothing.
  shell->fail_tray_icon_with("no tray");
  const auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no tray");
  EXPECT_FALSE(autostart_written());
  EXPECT_EQ(shell->try_state<std::stop_source>(), nullptr);
  shell->emit(kDeepLinkEvent, R"(["https://auth?token=x"])");
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tolvin_pellarine_lib: Tolvin Pellarine v1.2.1 starting"));
}

TEST_F(App, ALaunchAtLoginFailureIsLoggedAndTheRestStarts) {
  // A regular file used as the autostart home makes the launch-at-login write fail.
  std::ofstream(config_home / "file") << "not a directory";
  ASSERT_TRUE(start({}, config_home / "file"));
  // The failure is only logged; the stop_source below shows the rest of the set-up still ran.
  EXPECT_THAT(logs.messages("tolvin_pellarine_lib"), Contains(StartsWith("Failed to enable auto-start: ")));
  EXPECT_NE(shell->try_state<std::stop_source>(), nullptr);
  await_line(kStartupDone);
}

// ---- The start-up task ----

const std::string kResetToSignedOut =
    "DEBUG tolvin_pellarine_lib::ping_scheduler: State update: auth=SignedOut, venues=0, "
    "has_successful_ping=false, initialized=true";
const std::string kNoCredential =
    "WARN tolvin_pellarine_lib::ping_scheduler: No credential available: No token in keychain";
const std::string kSendingPing = "INFO tolvin_pellarine_lib::ping_scheduler: Sending ping...";
const std::string kNothingToAcquire =
    "INFO tolvin_pellarine_lib::enrollment: No install values and no legacy token; nothing to acquire";

// legacy and device seed the fake stores, with nullopt leaving a store empty. device_read_error
// makes reads of the device store fail, and install presets the holder as an install command
// would. settled is awaited before any check, and pings is the exact list expected.
struct StartupCase {
  std::string name{};
  std::optional<std::string> legacy{};
  std::optional<std::string> device{};
  std::optional<AppError> device_read_error{};
  std::optional<InstallValues> install{};
  std::string startup_line{};
  bool asked_to_sign_in = false;
  std::string first_ping{};  // the first ping's first line
  std::string settled{};     // the last line of the start-up, acquisition included
  std::vector<std::string> pings{};
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const StartupCase& c, std::ostream* out) {
  *out << c.name;
}

class Startup : public App, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(Startup, BringsUpThePingEngineThenTheAcquisition) {
  const auto& c = GetParam();
  creds.legacy->put(c.legacy);
  creds.device->put(c.device);
  if (c.device_read_error) creds.device->fail_reads_with(c.device_read_error);
  if (c.install) holder->set(*c.install);

  ASSERT_TRUE(start());
  // The settled line ends the start-up, acquisition included, so the checks below see its whole
  // log.
  await_line(c.settled);
  if (c.asked_to_sign_in) {
    // Each case without a usable token shows exactly one sign-in notification.
    ASSERT_EQ(shell->notifications().size(), 1U);
    EXPECT_EQ(shell->notifications()[0].title, "Tolvin Pellarine");
    EXPECT_EQ(shell->notifications()[0].body,
              "Please sign in using the tray menu to enable the Tolvin Pellarine functions.");
    // The reset is published before the first ping looks for a credential.
    EXPECT_TRUE(in_order(logs.lines(), {c.startup_line, kResetToSignedOut, c.first_ping}))
        << ::testing::PrintToString(logs.lines());
  } else {
    EXPECT_THAT(shell->notifications(), IsEmpty());
    EXPECT_TRUE(in_order(logs.lines(), {c.startup_line, c.first_ping}));
  }
  // For example, LegacyTokenOnly first pings with the legacy token, and after the exchange pings
  // with the issued device-token-1.
  EXPECT_TRUE(eventually([&] { return pings() == c.pings; })) << ::testing::PrintToString(pings());

  // Quitting and waiting for the scheduler's graceful line lets TearDown find no task left.
  shell->click("quit");
  await_line("INFO tolvin_pellarine_lib::ping_scheduler: Ping scheduler shutting down gracefully");
}

// The lambda at the end turns each case's name into the test name. DeviceToken prefers the device
// token and skips the exchange. LegacyTokenOnly migrates it. KeychainFailure is treated as signed
// out. InstallCommandWithoutToken enrols with the held values, then pings with the issued token.
INSTANTIATE_TEST_SUITE_P(
    Paths, Startup,
    ::testing::Values(
        StartupCase{.name = "NoToken",
                    .startup_line = "INFO tolvin_pellarine_lib::ping_scheduler: Startup: no token found (No "
                                    "token in keychain), initial state = SignedOut",
                    .asked_to_sign_in = true,
                    .first_ping = kNoCredential,
                    .settled = kNothingToAcquire},
        StartupCase{
            .name = "DeviceToken",
            .legacy = "user-token-0",
            .device = "device-token-0",
            .startup_line = "INFO tolvin_pellarine_lib::ping_scheduler: Startup: Device token found (14 "
                            "chars, ***n-0), initial state = SignedIn",
            .first_ping = kSendingPing,
            .settled = "INFO tolvin_pellarine_lib::enrollment: Device token already present; skipping "
                       "the legacy exchange",
            .pings = {"Device device-token-0"}},
        StartupCase{
            .name = "LegacyTokenOnly",
            .legacy = "user-token-0",
            .startup_line = "INFO tolvin_pellarine_lib::ping_scheduler: Startup: Legacy token found (12 "
                            "chars, ***n-0), initial state = SignedIn",
            .first_ping = kSendingPing,
            .settled = "INFO tolvin_pellarine_lib::enrollment: Legacy token exchange finished: Migrated",
            .pings = {"Legacy user-token-0", "Device device-token-1"}},
        StartupCase{
            .name = "KeychainFailure",
            .device_read_error = AppError::keychain("Failed to get token: locked"),
            .startup_line = "WARN tolvin_pellarine_lib::ping_scheduler: Startup: keychain error reading "
                            "token (Keychain error: Failed to get token: locked), treating as SignedOut",
            .asked_to_sign_in = true,
            .first_ping = "ERROR tolvin_pellarine_lib::ping_scheduler: Token retrieval failed: Keychain "
                          "error: Failed to get token: locked",
            .settled = kNothingToAcquire},
        StartupCase{.name = "InstallCommandWithoutToken",
                    .install = kValues,
                    .startup_line = "INFO tolvin_pellarine_lib::ping_scheduler: Startup: no token found (No "
                                    "token in keychain), initial state = SignedOut",
                    .asked_to_sign_in = true,
                    .first_ping = kNoCredential,
                    .settled = "INFO tolvin_pellarine_lib::enrollment: Enrollment run finished: Enrolled",
                    .pings = {"Device device-token-1"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(App, WithoutACredentialTheTrayShowsNotSignedIn) {
  ASSERT_TRUE(start());
  await_line(kStartupDone);
  // Polled, because the renderer thread applies the state some time after start-up publishes it.
  EXPECT_TRUE(eventually([] { return status_text() == "Status: Not signed in"; })) << status_text();
  shell->click("quit");
}

// ---- Delivered links ----

class DeepLinkParse : public ::testing::TestWithParam<testing::LinkCase> {};

TEST_P(DeepLinkParse, GivesTheTokenOrTheFirstFailedCheck) {
  const auto result = parse_deep_link_token(GetParam().link);
  // On failure, prints whichever the parser gave: the token or the error.
  EXPECT_EQ(result, GetParam().result) << (result ? *result : result.error());
}

// The same two tables are what link_url_driver prints with "--table".
INSTANTIATE_TEST_SUITE_P(Checks, DeepLinkParse, ::testing::ValuesIn(testing::kLinkCheckCases));
INSTANTIATE_TEST_SUITE_P(UrlStandard, DeepLinkParse, ::testing::ValuesIn(testing::kUrlStandardCases));

// Each refused link's warning names its scheme, so the lines tell which links were handled.
TEST_F(App, ADeepLinkEventHandlesAListOrASingleLinkAndDropsAnythingElse) {
  // A JSON array of strings or a single JSON string is handled link by link. null, a number, an
  // object, an array holding a non-string, or text that is not JSON drops the whole payload
  // without a line. "a:x" has scheme a.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["a:x", "b:x"])", {"a", "b"}},
      {R"("a:x")", {"a"}},
      {"[]", {}},
      {"null", {}},
      {"1", {}},
      {R"(["a:x", 1])", {}},
      {"[a:x]", {}},
      {R"({"url": "a:x"})", {}},
  };
  for (const auto& [payload, schemes] : cases) {
    // Clearing per payload makes each case check only its own warnings.
    logs.clear();
    on_deep_link_event(*shell, payload);
    std::vector<std::string> expected;
    for (const auto& scheme : schemes) {
      expected.push_back("WARN tolvin_pellarine_lib: Deep link scheme didn't match 'tolvin-pellarine': " +
                         scheme);
    }
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected)) << payload;
  }
}

TEST_F(App, ASignInLinkStoresTheTokenPingsWithItAndExchangesIt) {
  // The scheduler starts signed out, so the link's post-auth ping has a scheduler to run on.
  SCHEDULER.set(std::make_shared<PingScheduler>(ping_client, creds.store(),
                                                AppState{{}, false, true, AuthUiState::SignedOut}));
  // The exchange waits for the post-sign-in ping, so that this ping still finds the user token.
  issuer->during_request([this] { eventually([&] { return !ping_client->calls().empty(); }); });
  // One call stores the token, pings with it, and exchanges it for a device token.
  handle_deep_link(*shell, "tolvin-pellarine://auth?token=user-token-1");

  await_line("INFO tolvin_pellarine_lib: Post-auth ping completed successfully");
  await_line("INFO tolvin_pellarine_lib::enrollment: Legacy token exchange finished: Migrated");
  EXPECT_THAT(pings(), Contains("Legacy user-token-1"));
  ASSERT_EQ(issuer->exchanges().size(), 1U);
  // The exchange sends the user token from the link as the data-protected user id.
  EXPECT_EQ(issuer->exchanges()[0].data_protected_user_id, "user-token-1");
  // The issued token ends up in the device store.
  EXPECT_EQ(creds.device->token(), "device-token-1");
  EXPECT_THAT(
      logs.messages("tolvin_pellarine_lib"),
      ElementsAre("Deep link token received (12 chars, ...***n-1)",
                  "Token stored successfully, triggering ping", "Post-auth ping completed successfully"));
  // The raw token never appears in any log line, only its length and its last three characters.
  EXPECT_FALSE(logs.contains("user-token-1"));
}

TEST_F(App, ASecondLaunchsLinksAreEmittedOneByOne) {
  std::vector<std::string> payloads;
  // The listener records each emitted payload, so the test sees how the arguments were forwarded
  // one by one.
  shell->listen(std::string(kDeepLinkEvent),
                [&](std::string_view payload) { payloads.emplace_back(payload); });
  on_second_instance(*shell,
                     {"tolvin-pellarine://", "Tolvin-Pellarine://auth?token=a", "tolvin-pellarine:/x",
                      "tolvin-pellarine://auth?token=b"},
                     "/");
  EXPECT_THAT(payloads, ElementsAre(R"(["tolvin-pellarine://"])", R"(["tolvin-pellarine://auth?token=b"])"));
}

// Before start-up has set the scheduler: the link's token is stored and its acquisition skipped,
// then the install values wait for the start-up's acquisition.
TEST_F(App, ASecondLaunchsLinkIsHandledBeforeItsInstallCommand) {
  // Routing the event back into the handler makes the link handled during on_second_instance
  // itself.
  shell->listen(std::string(kDeepLinkEvent),
                [&](std::string_view payload) { on_deep_link_event(*shell, payload); });
  on_second_instance(*shell,
                     {"tolvin-pellarine", "install", "--enrollment-key", "key-123", "--user-email",
                      "me@example.com", "tolvin-pellarine://auth?token=user-token-1"},
                     "/");
  // The link is handled first; with no scheduler yet, its acquisition is skipped. The install
  // command is logged after it and deferred until start-up has completed.
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO tolvin_pellarine_lib: Deep link token received (12 chars, ...***n-1)",
                          "INFO tolvin_pellarine_lib: Token stored successfully, triggering ping",
                          "WARN tolvin_pellarine_lib::enrollment: Scheduler not ready; acquisition skipped",
                          "INFO tolvin_pellarine_lib::cli: Install command received (key ***123)",
                          "INFO tolvin_pellarine_lib::enrollment: Install command received before startup "
                          "completed; enrolling afterwards"));
  // The link's token went to the legacy store, and the holder still has the install values for
  // start-up to take.
  EXPECT_EQ(creds.legacy->token(), "user-token-1");
  EXPECT_EQ(holder->take(), kValues);
}

}  // namespace
}  // namespace tolvin

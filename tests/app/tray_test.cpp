/*
 * Tests the tray against a headless shell: building the menu and icon, rendering status views, the
 * renderer task fed by a Watch channel, clicks on quit and auth, and sign-out. The fixture resets
 * the TRAY_ITEMS and SCHEDULER globals around each test. Before the final reset it waits until no
 * sign-out is in progress, because sign-out finishes off the main thread. Tests put a
 * PingScheduler in SCHEDULER whose auth state decides whether the auth item opens the sign-in page
 * or signs out. The custom TokenStores show how sign-out handles deletes that fail or block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "app/tray.h"
#include "config/icon_pixels.h"
#include "ping/ping_scheduler.h"
#include "runtime/task.h"
#include "service/http_client.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/headless_shell.h"
#include "support/log_capture.h"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using testing::HeadlessMenuItem;
using testing::HeadlessShell;
using ::testing::IsEmpty;

// Filter for the tray's own log messages.
constexpr std::string_view kTarget = "tolvin_pellarine_lib::tray";

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    TRAY_ITEMS.reset_for_tests();
    SCHEDULER.reset_for_tests();
  }
  void TearDown() override {
    // A sign-out's task may still be finishing after its reset was published.
    EXPECT_TRUE(testing::eventually([] { return !sign_out_in_progress(); }));
    TRAY_ITEMS.reset_for_tests();
    SCHEDULER.reset_for_tests();
  }

  // A reference dynamic_cast throws std::bad_cast if the shell created a non-headless item.
  static HeadlessMenuItem& item(const std::shared_ptr<MenuItem>& item) {
    return dynamic_cast<HeadlessMenuItem&>(*item);
  }
  static HeadlessMenuItem& status() { return item(TRAY_ITEMS.get()->status); }
  static HeadlessMenuItem& auth() { return item(TRAY_ITEMS.get()->auth); }

  // A scheduler in SCHEDULER whose state has `auth`.
  std::shared_ptr<PingScheduler> install_scheduler(AuthUiState auth_state) {
    // Every field other than auth is the same fixed start state, so tests can compare the whole
    // state after a sign-out.
    auto scheduler =
        std::make_shared<PingScheduler>(std::make_shared<testing::FakePingClient>(), credentials.store(),
                                        AppState{{}, false, true, auth_state});
    SCHEDULER.set(scheduler);
    return scheduler;
  }

  std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
  testing::FakeCredentials credentials;
  testing::LogCapture logs;
};

// Describes an entry as "id \"text\" enabled" or "disabled", or as "separator", for example "quit
// \"Quit\" enabled".
std::string describe(const MenuEntry& entry) {
  if (std::holds_alternative<MenuSeparator>(entry)) return "separator";
  const auto& item = dynamic_cast<const HeadlessMenuItem&>(*std::get<std::shared_ptr<MenuItem>>(entry));
  return item.id() + " \"" + item.text() + "\" " + (item.enabled() ? "enabled" : "disabled");
}

TEST_F(Tray, SetupBuildsTheMenuTheItemsAndTheIcon) {
  ASSERT_TRUE(setup_tray(*shell));

  const auto items = TRAY_ITEMS.get();
  ASSERT_NE(items, nullptr);
  const auto& menu = dynamic_cast<const testing::HeadlessMenu&>(*items->menu);
  std::vector<std::string> entries;
  for (const auto& entry : menu.entries()) entries.push_back(describe(entry));
  // The status item starts disabled with "Checking...", and the auth item starts as "Sign In...".
  EXPECT_THAT(entries, ElementsAre("status \"Status: Checking...\" disabled", "separator",
                                   "auth \"Sign In...\" enabled", "separator", "quit \"Quit\" enabled"));
  // The menu holds the very items kept in TRAY_ITEMS, so rendering into those items changes the
  // menu shown.
  EXPECT_EQ(std::get<std::shared_ptr<MenuItem>>(menu.entries()[0]), items->status);
  EXPECT_EQ(std::get<std::shared_ptr<MenuItem>>(menu.entries()[2]), items->auth);

  const auto& icon = shell->tray_icon();
  ASSERT_TRUE(icon);
  // Comparing data pointers checks that the icon uses the template icon's own pixel buffer.
  EXPECT_EQ(icon->icon.pixels.data(), tray_template_icon().pixels.data());
  EXPECT_TRUE(icon->icon_is_template);
  EXPECT_EQ(icon->menu, items->menu);
  EXPECT_TRUE(icon->menu_on_left_click);
  EXPECT_EQ(icon->tooltip, "Tolvin Pellarine");
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(Tray, AFailedIconLeavesTheItemsSetAndReturnsTheError) {
  // The items are stored before the icon is made, so a failed icon still leaves TRAY_ITEMS set.
  shell->fail_tray_icon_with("no tray");
  const auto built = setup_tray(*shell);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "no tray");
  EXPECT_NE(TRAY_ITEMS.get(), nullptr);
}

TEST_F(Tray, RenderBeforeSetupOnlyWarns) {
  // With no TRAY_ITEMS yet, render only warns.
  RealTrayController().render({"Status: Not signed in", false});
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN tolvin_pellarine_lib::tray: Cannot update tray status: tray not "
                          "initialised yet"));
}

TEST_F(Tray, RenderShowsTheStatusAndTheAuthItem) {
  ASSERT_TRUE(setup_tray(*shell));
  RealTrayController controller;
  controller.render({"Status: Active", true});
  controller.render({"Status: Not signed in", false});
  EXPECT_THAT(status().text_changes(), ElementsAre("Status: Active", "Status: Not signed in"));
  // An authenticated view labels the auth item "Sign Out"; an unauthenticated one labels it "Sign
  // In...".
  EXPECT_THAT(auth().text_changes(), ElementsAre("Sign Out", "Sign In..."));
  EXPECT_THAT(logs.messages(kTarget),
              ElementsAre("Tray status update: Status: Active", "Tray status update: Status: Not signed in"));
}

// Five states give three applied views. The repeat and the state that differs only in venues are
// skipped. Each applied view sets both items, so the status gets "Checking..." again when only
// auth changed.
TEST_F(Tray, RendererAppliesOnlyViewsThatDiffer) {
  ASSERT_TRUE(setup_tray(*shell));
  RealTrayController controller;
  TrayRenderer renderer(controller);
  const AppState checking{{}, false, false, AuthUiState::SignedIn};
  renderer.show(checking);
  renderer.show(checking);
  renderer.show(AppState{{"Somewhere"}, false, false, AuthUiState::SignedIn});  // same text, same auth
  renderer.show(AppState{{}, false, false, AuthUiState::SignedOut});            // auth differs
  // With the third flag true and signed out, the text becomes "Not signed in".
  renderer.show(AppState{{}, false, true, AuthUiState::SignedOut});             // text differs

  EXPECT_THAT(status().text_changes(),
              ElementsAre("Status: Checking...", "Status: Checking...", "Status: Not signed in"));
  EXPECT_THAT(auth().text_changes(), ElementsAre("Sign Out", "Sign In...", "Sign In..."));
  // The first tray line shows the applied view in its debug form.
  EXPECT_EQ(
      logs.messages(kTarget).front(),
      "Applying tray view update: TrayView { status_text: \"Status: Checking...\", authenticated: true }");
}

TEST_F(Tray, RendererTaskFollowsTheChannel) {
  ASSERT_TRUE(setup_tray(*shell));
  // The default state renders as "Checking...", which is what rendered(1) waits for.
  Watch<AppState> channel(AppState{});
  std::jthread renderer([receiver = channel.subscribe()](std::stop_token stop) mutable {
    run_tray_renderer(std::move(receiver), stop);
  });
  // Waits until the status item has been given `count` texts.
  const auto rendered = [&](std::size_t count) {
    // Polls for at most about five seconds.
    for (int i = 0; i < 500 && status().text_changes().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status().text_changes().size() >= count;
  };
  ASSERT_TRUE(rendered(1));
  // Publishing a replacement state makes the running renderer apply its view.
  channel.send_replace(AppState{{}, false, true, AuthUiState::SignedOut});
  ASSERT_TRUE(rendered(2));
  // The renderer returns once its stop token is set, so join does not hang.
  renderer.request_stop();
  renderer.join();
  EXPECT_THAT(status().text_changes(), ElementsAre("Status: Checking...", "Status: Not signed in"));
}

TEST_F(Tray, QuitAsksForExitCodeZeroAndOtherItemsDoNothing) {
  ASSERT_TRUE(setup_tray(*shell));
  // Clicks on the status item or on an unknown id neither exit nor open a URL.
  shell->click("status");
  shell->click("unknown");
  EXPECT_EQ(shell->exit_code(), std::nullopt);
  EXPECT_THAT(shell->opened_urls(), IsEmpty());
  shell->click("quit");
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(Tray, AuthOpensTheSignInPageBeforeTheSchedulerExists) {
  // Without a scheduler, auth opens the sign-in page even with a stored device token, and deletes
  // nothing.
  credentials.device->put("device-token");
  shell->manage(std::make_shared<CredentialStore>(credentials.store()));
  ASSERT_TRUE(setup_tray(*shell));
  shell->click("auth");
  EXPECT_THAT(shell->opened_urls(), ElementsAre(app_url("/pellarine-app-auth")));
  EXPECT_EQ(credentials.device->deletes(), 0);
}

TEST_F(Tray, AuthOpensTheSignInPageUnlessSignedIn) {
  ASSERT_TRUE(setup_tray(*shell));
  // Each state other than SignedIn opens the page, so three clicks open three URLs and delete no
  // token.
  for (const auto state :
       {AuthUiState::SignedOut, AuthUiState::Enrolling, AuthUiState::WaitingForInitialization}) {
    // Resetting first leaves only the scheduler just installed for the next click to see.
    SCHEDULER.reset_for_tests();
    install_scheduler(state);
    shell->click("auth");
  }
  EXPECT_EQ(shell->opened_urls().size(), 3u);
  EXPECT_EQ(credentials.device->deletes() + credentials.legacy->deletes(), 0);
}

TEST_F(Tray, AFailedBrowserIsLogged) {
  ASSERT_TRUE(setup_tray(*shell));
  // A failed browser open is logged as an error, with the shell's message.
  shell->fail_open_url_with("no browser");
  shell->click("auth");
  EXPECT_THAT(logs.lines(),
              ElementsAre("ERROR tolvin_pellarine_lib::tray: Failed to open browser: no browser"));
}

TEST_F(Tray, SignOutDeletesBothTokensEvenWhenDeletesFailAndResetsTheState) {
  // Reads report no token, and each kind of delete fails with a keychain error.
  struct FailingDeletes final : TokenStore {
    Result<std::string> get_token() override { return tl::unexpected(AppError::no_token("none")); }
    Result<void> set_token(std::string_view) override { return {}; }
    Result<void> delete_token() override { return tl::unexpected(AppError::keychain("locked")); }
    Result<std::string> persisted_token() override { return tl::unexpected(AppError::no_token("none")); }
    Result<bool> delete_token_unless_written_since(std::uint64_t) override {
      return tl::unexpected(AppError::keychain("locked"));
    }
  };
  shell->manage(std::make_shared<CredentialStore>(
      CredentialStore{std::make_shared<FailingDeletes>(), std::make_shared<FailingDeletes>()}));
  ASSERT_TRUE(setup_tray(*shell));
  const auto scheduler = install_scheduler(AuthUiState::SignedIn);

  shell->click("auth");
  // Sign-out runs off the main thread, so the state is polled, for at most about five seconds.
  for (int i = 0; i < 500 && scheduler->current_state().auth != AuthUiState::SignedOut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(scheduler->current_state().auth, AuthUiState::SignedOut);
  EXPECT_THAT(shell->opened_urls(), IsEmpty());
  const auto errors = logs.messages(kTarget);
  // The legacy delete is still tried after the device delete fails, and the state is reset anyway.
  ASSERT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "User signed out via tray menu");
  EXPECT_THAT(errors[1], ::testing::StartsWith("Failed to delete device token during sign out: "));
  EXPECT_THAT(errors[2], ::testing::StartsWith("Failed to delete legacy token during sign out: "));
}

TEST_F(Tray, SignOutWithoutACredentialStoreStops) {
  ASSERT_TRUE(setup_tray(*shell));
  install_scheduler(AuthUiState::SignedIn);
  // With no CredentialStore registered on the shell, the click throws Stop with this message.
  EXPECT_THAT([this] { shell->click("auth"); },
              ::testing::ThrowsMessage<Stop>(::testing::StrEq("the credential store is not registered")));
}

TEST_F(Tray, SignOutWithTheFakeStoresDeletesDeviceThenLegacy) {
  credentials.device->put("device-token");
  credentials.legacy->put("user-token");
  shell->manage(std::make_shared<CredentialStore>(credentials.store()));
  ASSERT_TRUE(setup_tray(*shell));
  const auto scheduler = install_scheduler(AuthUiState::SignedIn);
  shell->click("auth");
  EXPECT_TRUE(testing::eventually([&] { return scheduler->current_state().auth == AuthUiState::SignedOut; }));
  EXPECT_EQ(credentials.device->token(), std::nullopt);
  EXPECT_EQ(credentials.legacy->token(), std::nullopt);
  // Only auth changes; the other fields stay as install_scheduler set them.
  EXPECT_EQ(scheduler->current_state(), (AppState{{}, false, true, AuthUiState::SignedOut}));
}

// A device store whose delete waits until the test lets it go, as one waiting for an unlock
// prompt or a daemon that hangs does.
class HeldDeletes final : public TokenStore {
 public:
  Result<std::string> get_token() override { return tl::unexpected(AppError::no_token("none")); }
  Result<void> set_token(std::string_view) override { return {}; }
  // Counts the call, signals that the delete has begun, then blocks until release().
  Result<void> delete_token() override {
    deletes_.fetch_add(1);
    entered_.count_down();
    released_.wait();
    return {};
  }
  Result<std::string> persisted_token() override { return tl::unexpected(AppError::no_token("none")); }
  Result<bool> delete_token_unless_written_since(std::uint64_t) override {
    // The conditional delete goes through delete_token, so it blocks and is counted the same way,
    // then reports true.
    return delete_token().map([] { return true; });
  }

  void wait_until_entered() { entered_.wait(); }
  void release() { released_.count_down(); }
  int deletes() const { return deletes_.load(); }

 private:
  // entered_ opens when a delete starts and released_ when the test lets it finish; each is
  // counted down once.
  std::latch entered_{1};
  std::latch released_{1};
  std::atomic<int> deletes_{0};
};

TEST_F(Tray, SignOutLeavesTheMainThreadFreeAndASecondClickAddsNothing) {
  const auto device = std::make_shared<HeldDeletes>();
  shell->manage(std::make_shared<CredentialStore>(CredentialStore{credentials.legacy, device}));
  ASSERT_TRUE(setup_tray(*shell));
  const auto scheduler = install_scheduler(AuthUiState::SignedIn);

  shell->click("auth");  // returns while the delete is held
  device->wait_until_entered();
  // Work posted to the main thread runs while the store call is still under way.
  std::async(std::launch::async, [&] { shell->run_on_main_thread([] {}); }).get();
  // While the first delete is held, the sign-out is still marked as in progress.
  EXPECT_TRUE(sign_out_in_progress());
  // A second click during the sign-out changes nothing. The state stays SignedIn, no URL opens,
  // and the delete count stays at one.
  shell->click("auth");
  EXPECT_EQ(scheduler->current_state().auth, AuthUiState::SignedIn);
  // Letting the delete finish lets the sign-out delete the legacy token and publish SignedOut.
  device->release();

  EXPECT_TRUE(testing::eventually([&] { return scheduler->current_state().auth == AuthUiState::SignedOut; }));
  EXPECT_TRUE(testing::eventually([] { return !sign_out_in_progress(); }));
  EXPECT_EQ(device->deletes(), 1);
  EXPECT_EQ(credentials.legacy->deletes(), 1);
  EXPECT_THAT(shell->opened_urls(), IsEmpty());
  // The sign-out line appears once, from the first click only.
  EXPECT_EQ(std::ranges::count(logs.messages(kTarget), "User signed out via tray menu"), 1);
}

}  // namespace
}  // namespace tolvin

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <utility>

#include "app/tray.h"
#include "ping/ping_scheduler.h"
#include "support/eventually.h"
#include "support/fake_services.h"
#include "support/headless_shell.h"
#include "support/keyring_daemon.h"
#include "support/log_capture.h"

// Sign Out against the real Secret Service of a private session
// (tests/support/with-secret-service.sh).
namespace tolvin {
namespace {

// Stops a process for as long as it lives, as a daemon that hangs does.
class Suspended {
 public:
  explicit Suspended(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
  ~Suspended() { resume(); }
  Suspended(const Suspended&) = delete;
  Suspended& operator=(const Suspended&) = delete;
  void resume() {
    if (pid_ == 0) return;
    EXPECT_EQ(kill(std::exchange(pid_, 0), SIGCONT), 0);
  }

 private:
  pid_t pid_;
};

TEST(TraySecretService, SignOutWithAHungDaemonLeavesTheMainThreadFree) {
  ASSERT_NE(std::getenv("TOLVIN_PRIVATE_SECRET_SERVICE"), nullptr)
      << "run through tests/support/with-secret-service.sh";
  TRAY_ITEMS.reset_for_tests();
  SCHEDULER.reset_for_tests();
  ASSERT_TRUE(CredentialStore::for_os_keychain().device->set_token("device-token-1"));

  const auto shell = testing::HeadlessShell::create();
  shell->manage(std::make_shared<CredentialStore>(CredentialStore::for_os_keychain()));
  ASSERT_TRUE(setup_tray(*shell));
  const auto scheduler = std::make_shared<PingScheduler>(std::make_shared<testing::FakePingClient>(),
                                                         CredentialStore::for_os_keychain(),
                                                         AppState{{}, true, true, AuthUiState::SignedIn});
  SCHEDULER.set(scheduler);
  testing::LogCapture capture;

  Suspended daemon(testing::keyring_daemon_pid());
  shell->click("auth");
  // An event posted to the main thread while the daemon cannot answer the delete: it runs before
  // the delete has returned (the store logs every outcome of a delete).
  std::atomic<bool> delete_returned_before_event{true};
  std::async(std::launch::async, [&] {
    shell->run_on_main_thread([&] { delete_returned_before_event = capture.contains("[device-token]"); });
  }).get();
  EXPECT_FALSE(delete_returned_before_event);
  EXPECT_TRUE(sign_out_in_progress());
  daemon.resume();

  EXPECT_TRUE(testing::eventually([&] { return scheduler->current_state().auth == AuthUiState::SignedOut; }));
  EXPECT_TRUE(testing::eventually([] { return !sign_out_in_progress(); }));
  EXPECT_THAT(capture.messages("tolvin_pellarine_lib::token_store"),
              ::testing::ElementsAre("[device-token] Token deleted from OS keychain",
                                     "[user-token] No token in OS keychain to delete"));
  EXPECT_EQ(CredentialStore::for_os_keychain().device->get_token(),
            tl::unexpected(AppError::no_token("No token in keychain")));
  TRAY_ITEMS.reset_for_tests();
  SCHEDULER.reset_for_tests();
}

}  // namespace
}  // namespace tolvin

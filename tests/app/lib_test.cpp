#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>

#include "app/lib.h"
#include "app/tray.h"
#include "config/app_context.h"
#include "platform/extensions.h"
#include "support/headless_shell.h"
#include "support/log_capture.h"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using testing::HeadlessShell;
using ::testing::IsEmpty;

constexpr std::string_view kExiting = "App exiting, signalling background tasks to shut down";

class App : public ::testing::Test {
 protected:
  void SetUp() override { TRAY_ITEMS.reset_for_tests(); }
  void TearDown() override { TRAY_ITEMS.reset_for_tests(); }

  std::shared_ptr<HeadlessShell> shell = HeadlessShell::create();
  testing::LogCapture logs;
};

TEST_F(App, ExitRequestsWithoutACodeAreRefusedEveryTime) {
  ASSERT_TRUE(shell->start(on_run_event));
  EXPECT_FALSE(shell->request_exit_without_code());
  EXPECT_FALSE(shell->request_exit_without_code());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(App, AnExitBeforeTheTokenIsRegisteredProceedsSilently) {
  ASSERT_TRUE(shell->start(on_run_event));
  shell->exit(0);
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(App, AnExitWithACodeCancelsTheRegisteredTokenAndProceeds) {
  const auto token = std::make_shared<std::stop_source>();
  shell->manage(token);
  ASSERT_TRUE(shell->start(on_run_event));
  shell->exit(kRestartExitCode);
  EXPECT_EQ(shell->exit_code(), kRestartExitCode);
  EXPECT_TRUE(token->stop_requested());
  EXPECT_THAT(logs.lines(), ElementsAre("INFO tolvin_pellarine_lib: " + std::string(kExiting)));
}

TEST_F(App, SetupBuildsTheTrayAndRegistersTheTokenThatQuitCancels) {
  AppBuilder builder;
  builder.setup([](AppHandle& app) { return setup(app, InstallCommand{}); });
  ASSERT_TRUE(std::move(builder).build_into(*shell, *build_app_context()));
  ASSERT_TRUE(shell->start(on_run_event));
  EXPECT_THAT(logs.messages("tolvin_pellarine_lib"), ElementsAre("Tolvin Pellarine v1.2.1 starting"));
  ASSERT_NE(TRAY_ITEMS.get(), nullptr);
  const auto token = shell->try_state<std::stop_source>();
  ASSERT_NE(token, nullptr);

  EXPECT_FALSE(shell->request_exit_without_code());
  shell->click("quit");
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_TRUE(token->stop_requested());
  EXPECT_THAT(logs.messages("tolvin_pellarine_lib"),
              ElementsAre("Tolvin Pellarine v1.2.1 starting", kExiting));
}

TEST_F(App, ASecondLaunchsLinksAreEmittedOneByOne) {
  std::vector<std::string> payloads;
  shell->listen(std::string(kDeepLinkEvent),
                [&](std::string_view payload) { payloads.emplace_back(payload); });
  on_second_instance(*shell,
                     {"tolvin-pellarine://", "Tolvin-Pellarine://auth?token=a", "tolvin-pellarine:/x",
                      "tolvin-pellarine://auth?token=b"},
                     "/");
  EXPECT_THAT(payloads, ElementsAre(R"(["tolvin-pellarine://"])", R"(["tolvin-pellarine://auth?token=b"])"));
}

TEST_F(App, ATrayFailureFailsTheSetupBeforeTheTokenExists) {
  shell->fail_tray_icon_with("no tray");
  const auto done = setup(*shell, InstallCommand{});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no tray");
  EXPECT_EQ(shell->try_state<std::stop_source>(), nullptr);
}

}  // namespace
}  // namespace tolvin

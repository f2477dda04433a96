#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tolvin {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  std::string output;
  int exit_code;
};

// Runs the probe on Qt's offscreen platform (no display needed).
Outcome run_probe(const std::string& scenario, const std::string& environment = "") {
  const auto command =
      "QT_QPA_PLATFORM=offscreen " + environment + " timeout 20 " + QT_SHELL_PROBE + " " + scenario + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Outcome outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.output += buffer;
  const int status = pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(QtShell, RunsTheSetupHookOnTheMainThreadAndExitsWithTheRequestedCode) {
  const auto outcome = run_probe("exit");
  EXPECT_EQ(outcome.exit_code, 7) << outcome.output;
  EXPECT_THAT(outcome.output, HasSubstr("extension initialise\n"
                                        "setup on main thread: yes\n"
                                        "exit requested without code: prevented\n"
                                        "extension ready\n"
                                        "ready\n"
                                        "task on main thread: yes\n"
                                        "exit requested 7\n"
                                        "extension exit\n"));
}

TEST(QtShell, RestartEndsWithCodeZeroAndStartsTheProgramAgain) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("qt_shell_restart_" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  const auto outcome = run_probe("restart", "PROBE_RESTART_FILE=" + marker.string());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_THAT(outcome.output, HasSubstr("task on main thread: yes\n"
                                        "exit requested 2147483647\n"
                                        "extension exit\n"));
  // The new instance is detached from the old one: wait for its mark.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST(QtShell, AFailingSetupHookStopsTheProgram) {
  const auto outcome = run_probe("failing-setup");
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_THAT(outcome.output, HasSubstr("Failed to setup app: no tray\n"));
  EXPECT_THAT(outcome.output, ::testing::Not(HasSubstr("ready")));
}

TEST(QtShell, PaintingLeavesNoIdlePooledThreads) {
  const auto outcome = run_probe("paint");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_THAT(outcome.output, ::testing::ContainsRegex("pooled threads after painting: [01]\n"));
  EXPECT_THAT(outcome.output, HasSubstr("pooled threads later: 0\n"));
}

}  // namespace
}  // namespace tolvin

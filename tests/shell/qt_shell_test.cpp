/*
 * Drives a separate probe program through shell scenarios and checks what it prints, how it exits
 * and which files it leaves behind. Every test goes through run_probe and run_command, which start
 * the probe from a shell on Qt's offscreen platform under a 20-second timeout, with stderr merged
 * into stdout so the assertions see one combined transcript. Tests that need their own state point
 * XDG_STATE_HOME into a TemporaryDir, and the probe writes its log under that directory. Two tests
 * wait for work done by a process the probe started by polling for a file until a 10-second
 * deadline.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// posix_spawnp below passes this so the spawned env starts from this test's own environment.
extern char** environ;

namespace tolvin {
namespace {

using ::testing::HasSubstr;

// The combined output and exit status of one command; exit_code is -1 when the command ended other
// than by exiting, so it cannot collide with a real status from 0 to 255.
struct Outcome {
  std::string output;
  int exit_code;
};

// Runs the command through the shell with popen and collects its stdout until EOF; fgets stops at
// newlines or when the 512-byte buffer is full, and each piece is appended, so long lines still
// arrive whole.
Outcome run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Outcome outcome;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) outcome.output += buffer;
  // pclose returns the shell's wait status; for example, a probe ending with exit(7) reads back as
  // 7, and a process killed by a signal gives -1.
  const int status = pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Runs the probe on Qt's offscreen platform (no display needed).
Outcome run_probe(const std::string& scenario, const std::string& environment = "") {
  // The environment string goes before the command as VAR=value assignments, so it applies to this
  // run only. timeout 20 stops a hung probe, and 2>&1 puts stderr into the captured output.
  return run_command("QT_QPA_PLATFORM=offscreen " + environment + " timeout 20 " + QT_SHELL_PROBE + " " +
                     scenario + " 2>&1");
}

// The exit scenario must print this exact sequence: the extension initialises before the setup
// hook, a code-less exit request is prevented, ready follows the extension's ready, then the task
// runs, exit is requested with 7 and the extension's exit hook runs.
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
  // The marker is named after this test's pid so parallel runs keep separate files, and it is
  // removed first so a leftover from an earlier run cannot satisfy the check.
  const auto marker =
      std::filesystem::temp_directory_path() / ("qt_shell_restart_" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  // The restarted instance shows that it started by creating the file named in PROBE_RESTART_FILE;
  // the exiting instance still reports code 2147483647 in its exit request and then exits with 0.
  const auto outcome = run_probe("restart", "PROBE_RESTART_FILE=" + marker.string());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_THAT(outcome.output, HasSubstr("task on main thread: yes\n"
                                        "exit requested 2147483647\n"
                                        "extension exit\n"));
  // The new instance is detached from the old one: wait for its mark.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checks every 20 ms and stops as soon as the file appears, or after 10 s.
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  // Removed again so the next run starts without it.
  std::filesystem::remove(marker);
}

// The probe's setup hook fails with "no tray"; the program prints the message after "Failed to
// setup app: ", exits with 101 and never reaches ready.
TEST(QtShell, AFailingSetupHookStopsTheProgram) {
  const auto outcome = run_probe("failing-setup");
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_THAT(outcome.output, HasSubstr("Failed to setup app: no tray\n"));
  EXPECT_THAT(outcome.output, ::testing::Not(HasSubstr("ready")));
}

// A private directory, removed at the end of the test.
class TemporaryDir {
 public:
  TemporaryDir() {
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so afterwards name
    // holds the path of the directory it created.
    std::string name = (std::filesystem::temp_directory_path() / "qt-shell-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    path_ = name;
  }
  // remove_all also deletes everything the probe wrote under the directory, logs included.
  ~TemporaryDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads the whole file as bytes; a missing file gives an empty string because the stream just
// fails.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(QtShell, QtsOwnMessagesGoToTheLogUnderTheShellsTarget) {
  const TemporaryDir state;
  // XDG_STATE_HOME points at a fresh directory, so the probe's log lands there and not in the
  // user's own state.
  const auto outcome = run_probe("log", "XDG_STATE_HOME=" + state.path().string());
  EXPECT_EQ(outcome.exit_code, 7) << outcome.output;
  // The leading "]" closes the bracketed field before the target, so the line must carry both the
  // tolvin_shell target and the WARN level.
  EXPECT_THAT(outcome.output, HasSubstr("][tolvin_shell][WARN] a warning from Qt\n"));
  // Qt's debug lines are below the level of the shell's target.
  EXPECT_THAT(outcome.output, ::testing::Not(HasSubstr("a debug line from Qt")));
}

TEST(QtShell, AClosedStandardOutputNeitherEndsTheProgramNorStopsTheLogFile) {
  const TemporaryDir state;
  int output[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the copy that dup2 places on stdout,
  // which does not carry the flag.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ::close(output[0]);  // nobody will ever read
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::string environment = "XDG_STATE_HOME=" + state.path().string();
  // env sets both variables and then runs timeout, which runs the probe; spawning directly, rather
  // than with popen, lets stdout be the broken pipe.
  const char* argv[] = {
      "env",  "QT_QPA_PLATFORM=offscreen", environment.c_str(), "timeout", "20", QT_SHELL_PROBE, "log",
      nullptr};
  pid_t pid = 0;
  // posix_spawnp looks up env on PATH; the const_cast is needed because the call takes non-const
  // char pointers while the literals are const.
  ASSERT_EQ(::posix_spawnp(&pid, "env", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A signal, such as SIGPIPE from writing to the closed pipe, fails the test here and reports
  // which signal it was.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  const auto log = read_file(state.path() / "com.tolvin.pellarine/logs/tolvin-pellarine.log");
  EXPECT_THAT(log, HasSubstr("[tolvin_shell][INFO] line 0\n"));
  EXPECT_THAT(log, HasSubstr("[tolvin_shell][INFO] line 99\n"));
}

TEST(QtShell, TheBrowserInheritsNoneOfTheProgramsDescriptors) {
  const TemporaryDir dir;
  // The browser the desktop would start: it lists its own descriptors.
  const auto browser = dir.path() / "xdg-open";
  const auto listing = dir.path() / "descriptors";
  // The script writes to a .part file and then renames it, so the final file appears complete at
  // once and the test never reads a half-written listing.
  std::ofstream(browser) << "#!/bin/sh\n"
                            "ls -l /proc/$$/fd > \""
                         << listing.string()
                         << ".part\"\n"
                            "mv \""
                         << listing.string() << ".part\" \"" << listing.string() << "\"\n";
  // owner_all includes execute permission, which the script needs in order to run.
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  const auto outcome = run_probe("open-url", "XDG_STATE_HOME=" + dir.path().string() +
                                                 " PATH=" + dir.path().string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(outcome.exit_code, 7) << outcome.output;
  std::set<std::string> own;
  std::istringstream said(outcome.output);
  // The probe prints "own <path>" for each descriptor target it holds; these paths are what the
  // opener must not have inherited.
  for (std::string line; std::getline(said, line);) {
    if (line.starts_with("own ")) own.insert(line.substr(4));
  }
  // The log file must be in the set; without it an empty set would pass the check without testing
  // anything.
  ASSERT_TRUE(own.contains((dir.path() / "com.tolvin.pellarine/logs/tolvin-pellarine.log").string()))
      << outcome.output;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(listing) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(listing)) << outcome.output;
  std::vector<std::string> inherited;
  std::istringstream lines(read_file(listing));
  // ls -l shows each descriptor as a link "N -> target"; the capture keeps the target for
  // comparison with the probe's own paths.
  const std::regex entry(R"(.* -> (.*))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, entry) && own.contains(match[1])) inherited.push_back(line);
  }
  EXPECT_THAT(inherited, ::testing::IsEmpty());
}

TEST(QtShell, PaintingLeavesNoIdlePooledThreads) {
  const auto outcome = run_probe("paint");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  // Right after painting, at most one pooled thread may still be there, and later none may remain.
  EXPECT_THAT(outcome.output, ::testing::ContainsRegex("pooled threads after painting: [01]\n"));
  EXPECT_THAT(outcome.output, HasSubstr("pooled threads later: 0\n"));
}

// GLib's main context runs on the main thread whether or not Qt's loop runs on GLib.
TEST(QtShell, GlibCallbacksRunOnTheMainThreadWithAndWithoutQtsGlibLoop) {
  // Runs once as is and once with QT_NO_GLIB=1, which keeps Qt off GLib's loop; in both runs
  // GLib's idle and timeout callbacks must run on the main thread.
  for (const std::string environment : {"", "QT_NO_GLIB=1"}) {
    const auto outcome = run_probe("glib", environment);
    EXPECT_EQ(outcome.exit_code, 0) << environment << "\n" << outcome.output;
    EXPECT_THAT(outcome.output, HasSubstr("idle on main thread: yes\n"
                                          "timeout on main thread: yes\n"
                                          "invoked from a task on main thread: yes\n"))
        << environment;
  }
}

TEST(QtShell, TheMenuWindowFollowsTheMenuAndClosesOnEscapeAChoiceOrFocusElsewhere) {
  const auto outcome = run_probe("menu-window");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  // The exact transcript checks the items and their states before and after the texts change, that
  // the window grows for the longer text, and that it closes on a second request, on Escape, after
  // a choice and when focus moves elsewhere.
  EXPECT_THAT(outcome.output, HasSubstr("opened: open, fixed size yes\n"
                                        "Status: Checking... (disabled)\n"
                                        "separator\n"
                                        "Sign In... (enabled)\n"
                                        "separator\n"
                                        "Quit (enabled)\n"
                                        "texts changed: open, fixed size yes\n"
                                        "Status: Not signed in, with a longer text (disabled)\n"
                                        "separator\n"
                                        "Sign Out (enabled)\n"
                                        "separator\n"
                                        "Quit (enabled)\n"
                                        "wider: yes\n"
                                        "asked again: closed, fixed size yes\n"
                                        "escape: closed, fixed size yes\n"
                                        "auth chosen\n"
                                        "chosen: closed, fixed size yes\n"
                                        "focus elsewhere: closed, fixed size yes\n"));
}

}  // namespace
}  // namespace tolvin

/*
 * Exercises the log file sink from make_log_file_sink. It writes timestamped lines with a target
 * and level, keeps owner-only permissions, appends across reopenings, and rotates to stamped names
 * before a write would pass the size limit. It also prunes old rotations and finishes a line that
 * a failed write cut short. Times come from a manual clock that each test advances. Every fixture
 * test works under its own mkdtemp root, and the sink must itself create the state/logs
 * directories beneath it. Separate tests cover reopening closed standard streams on /dev/null and
 * choosing the default log directory from XDG_STATE_HOME or HOME.
 */
#include "platform/log_backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <map>
#include <sstream>

#include "support/manual_clock.h"

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed stat leaves the zeroed struct, so a missing path reports mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

class LogBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "log-backend-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    // Neither level of this path exists yet; the sink has to create both, and both are checked for
    // 0700.
    dir_ = root_ / "state" / "logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  // On failure it records the error and returns nullptr.
  std::shared_ptr<log::Sink> open_sink(std::uintmax_t max_file_bytes, std::size_t kept_rotated) {
    auto sink = make_log_file_sink(dir_, max_file_bytes, kept_rotated);
    EXPECT_TRUE(sink) << sink.error();
    return sink ? *sink : nullptr;
  }

  // Every file of the log directory with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    // Lists only the top level, keyed by file name, so comparisons ignore directory order.
    for (const auto& entry : fs::directory_iterator(dir_))
      out[entry.path().filename()] = read_file(entry.path());
    return out;
  }

  // Declared first, so the clock is set before any sink stamps a line.
  testing::ScopedManualClock clock_{sys_days{year{2026} / 12 / 16} + hours{12}};
  fs::path root_;
  fs::path dir_;
};

TEST_F(LogBackend, WritesUtcLinesWithTargetAndLevel) {
  auto sink = open_sink(5'000'000, 3);
  sink->write(log::Level::Info, "tolvin_pellarine_lib::ping_scheduler", "message");
  // 12:00:00 plus 59 minutes and 5 seconds gives the 12:59:05 stamp of the next three lines.
  clock_->advance(59min + 5s);
  sink->write(log::Level::Warn, "tolvin_pellarine_lib", "careful");
  sink->write(log::Level::Error, "qt", "broken");
  sink->write(log::Level::Debug, "tolvin_pellarine_lib::x", "detail");
  // The Debug line is written too, so the sink itself drops no level.
  EXPECT_EQ(read_file(dir_ / kLogFileName),
            "[2026-12-16][12:00:00][tolvin_pellarine_lib::ping_scheduler][INFO] message\n"
            "[2026-12-16][12:59:05][tolvin_pellarine_lib][WARN] careful\n"
            "[2026-12-16][12:59:05][qt][ERROR] broken\n"
            "[2026-12-16][12:59:05][tolvin_pellarine_lib::x][DEBUG] detail\n");
}

TEST_F(LogBackend, KeepsDirectoryAndFileOwnerOnly) {
  auto sink = open_sink(5'000'000, 3);
  sink->write(log::Level::Info, "t", "m");
  EXPECT_EQ(mode_of(root_ / "state"), 0700U);
  EXPECT_EQ(mode_of(dir_), 0700U);
  EXPECT_EQ(mode_of(dir_ / kLogFileName), 0600U);
}

TEST_F(LogBackend, ContinuesAnExistingFile) {
  open_sink(5'000'000, 3)->write(log::Level::Info, "t", "first run");
  // The second sink appends after the first run's line instead of truncating the file.
  open_sink(5'000'000, 3)->write(log::Level::Info, "t", "second run");
  EXPECT_EQ(
      files(),
      (std::map<std::string, std::string>{
          {"tolvin-pellarine.log",
           "[2026-12-16][12:00:00][t][INFO] first run\n[2026-12-16][12:00:00][t][INFO] second run\n"}}));
}

// Every line below is 36 bytes: "[2026-12-16][12:00:00][t][INFO] nn\n".
std::string line(int number, std::string_view time = "12:00:00") {
  // The number is zero-padded to two digits, so every line has the same length.
  return fmt::format("[2026-12-16][{}][t][INFO] {:02}\n", time, number);
}

TEST_F(LogBackend, RotatesBeforeAWriteWouldPassTheLimit) {
  auto sink = open_sink(2 * line(0).size(), 3);
  for (int number = 0; number < 3; ++number) sink->write(log::Level::Info, "t", fmt::format("{:02}", number));
  clock_->advance(1s);
  for (int number = 3; number < 5; ++number) sink->write(log::Level::Info, "t", fmt::format("{:02}", number));
  // Exactly at the limit the file stays; the third line begins a new one, rotated a second later.
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"tolvin-pellarine.log", line(4, "12:00:01")},
                         {"tolvin-pellarine_2026-12-16_12-00-00.log", line(0) + line(1)},
                         {"tolvin-pellarine_2026-12-16_12-00-01.log", line(2) + line(3, "12:00:01")},
                     }));
}

TEST_F(LogBackend, KeepsTheNewestRotatedFilesWhenManyShareASecond) {
  // A limit below one line: every line after the first rotates, twelve times in one second.
  auto sink = open_sink(10, 3);
  for (int number = 0; number < 13; ++number)
    sink->write(log::Level::Info, "t", fmt::format("{:02}", number));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"tolvin-pellarine.log", line(12)},
                         {"tolvin-pellarine_2026-12-16_12-00-00_9.log", line(9)},
                         {"tolvin-pellarine_2026-12-16_12-00-00_10.log", line(10)},
                         {"tolvin-pellarine_2026-12-16_12-00-00_11.log", line(11)},
                     }));
}

TEST_F(LogBackend, LeavesOtherFilesOfTheDirectoryAlone) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "notes.txt") << "mine";
  std::ofstream(dir_ / "tolvin-pellarine_backup.log") << "mine";
  // With zero kept, each rotated file is removed at once. Files not named like a rotation, even
  // with the same prefix, stay.
  auto sink = open_sink(10, 0);
  for (int number = 0; number < 3; ++number) sink->write(log::Level::Info, "t", fmt::format("{:02}", number));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"notes.txt", "mine"},
                         {"tolvin-pellarine.log", line(2)},
                         {"tolvin-pellarine_backup.log", "mine"},
                     }));
}

TEST_F(LogBackend, PrunesTheOldestByWriteTimeAndOnlyFilesOfItsOwnStamp) {
  // A rotation from before the clock was set back carries a later stamp but was written earlier;
  // a file of the user's has a name of the same length as a stamp.
  fs::create_directories(dir_);
  const auto before_step_back = dir_ / "tolvin-pellarine_2030-01-01_00-00-00.log";
  const auto look_alike = dir_ / "tolvin-pellarine_000-saved-by-me-xyz.log";
  std::ofstream(before_step_back) << "older";
  std::ofstream(look_alike) << "mine";
  // Backdated by an hour, this file is older than the rotation the sink makes, so with one kept it
  // is deleted despite its later stamp. The look-alike is older still but stays, because its name
  // does not match the stamp pattern.
  fs::last_write_time(before_step_back, fs::file_time_type::clock::now() - hours(1));
  fs::last_write_time(look_alike, fs::file_time_type::clock::now() - hours(2));
  auto sink = open_sink(10, 1);
  for (int number = 0; number < 2; ++number) sink->write(log::Level::Info, "t", fmt::format("{:02}", number));
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"tolvin-pellarine.log", line(1)},
                         {"tolvin-pellarine_000-saved-by-me-xyz.log", "mine"},
                         {"tolvin-pellarine_2026-12-16_12-00-00.log", line(0)},
                     }));
}

// A file size limit stands in for a full disk: the write that crosses it is cut short, and later
// ones fail until it is lifted.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ would otherwise end the process; ignored, a write past the limit returns short or
    // fails with EFBIG.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit is lowered, so the destructor may raise it back, because the hard limit
    // is unchanged.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(LogBackend, FinishesALineCutShortBeforeWritingTheNext) {
  auto sink = open_sink(5'000'000, 3);
  sink->write(log::Level::Info, "t", "00");
  {
    // The file already holds one line, so the next write has room for exactly 10 bytes.
    const FileSizeLimit full(line(0).size() + 10);
    sink->write(log::Level::Info, "t", "01");  // cut after 10 bytes
    sink->write(log::Level::Info, "t", "02");  // the cut line cannot be finished: lost
    EXPECT_EQ(read_file(dir_ / kLogFileName), line(0) + line(1).substr(0, 10));
  }
  sink->write(log::Level::Info, "t", "03");
  EXPECT_EQ(read_file(dir_ / kLogFileName), line(0) + line(1) + line(3));
}

TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullBeforeAnyFile) {
  // The check runs in a child, so closing stdout cannot disturb the test runner; _exit skips its
  // exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(STDOUT_FILENO);
    open_closed_standard_streams();
    // open takes the lowest free descriptor, so a number above 2 shows that 0 to 2 were all
    // occupied first.
    const int file = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    struct stat out {};
    struct stat null {};
    const bool stdout_is_null = ::fstat(STDOUT_FILENO, &out) == 0 && ::stat("/dev/null", &null) == 0 &&
                                out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);
    ::_exit(file > STDERR_FILENO && stdout_is_null ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LogBackend, ReportsADirectoryThatCannotBeMade) {
  fs::create_directories(root_);
  // A regular file where the "state" directory must go makes directory creation fail, and the sink
  // reports an error.
  std::ofstream(root_ / "state") << "a file where the directory belongs";
  EXPECT_FALSE(make_log_file_sink(dir_, 5'000'000, 3));
}

TEST(LogDir, FollowsXdgStateHome) {
  ::setenv("XDG_STATE_HOME", "/state/home", 1);
  EXPECT_EQ(default_log_dir(), "/state/home/com.tolvin.pellarine/logs");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // relative paths are ignored
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_log_dir(), "/home/someone/.local/state/com.tolvin.pellarine/logs");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(default_log_dir(), "/home/someone/.local/state/com.tolvin.pellarine/logs");
}

}  // namespace
}  // namespace tolvin::platform

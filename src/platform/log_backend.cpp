#include "platform/log_backend.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/xdg_dirs.h"
#include "runtime/clock.h"

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kTarget = "platform::log_backend";
constexpr std::string_view kRotatedPrefix = "tolvin-pellarine_";
constexpr std::string_view kLogExtension = ".log";
constexpr std::size_t kStampLength = std::string_view("2026-12-16_12-00-00").size();

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return spdlog::level::err;
    case log::Level::Warn:
      return spdlog::level::warn;
    case log::Level::Info:
      return spdlog::level::info;
    case log::Level::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// The facade's level names ("WARN", not spdlog's "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& line, const std::tm& /*time*/,
              spdlog::memory_buf_t& out) override {
    constexpr std::array levels{log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug};
    const auto* level = std::find_if(levels.begin(), levels.end(), [&](log::Level candidate) {
      return to_spdlog(candidate) == line.level;
    });
    const std::string_view name = log::level_name(level != levels.end() ? *level : log::Level::Info);
    out.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// "[2026-12-16][12:00:00][target][INFO] message", in UTC; the target travels as the logger name.
std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return formatter;
}

void create_private_directories(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create the log directory", partial,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

// The current log file, opened close-on-exec so that no program started from here (the browser,
// the restarted program after an update) inherits it.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  // Throws when the file cannot be opened.
  void open(const fs::path& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw fs::filesystem_error("cannot open the log file", path, errno_code());
    // A file left by an older run may be readable by others.
    ::fchmod(fd_, 0600);
  }

  std::uintmax_t size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return 0;
    return static_cast<std::uintmax_t>(status.st_size);
  }

  // Hands the whole text to one write call (more only when the kernel takes a part); returns how
  // many bytes were written, and in `failed` why the rest was not.
  std::size_t write(std::string_view text, std::error_code& failed) {
    std::size_t done = 0;
    failed.clear();
    while (done < text.size()) {
      const ssize_t written = ::write(fd_, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed = written < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    return done;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct RotatedFile {
  std::string stamp;
  unsigned long counter = 0;  // orders rotations that share one second
  fs::file_time_type modified;
  fs::path path;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly "2026-12-16_12-00-00": digits with the separators in their places.
bool is_stamp(std::string_view text) {
  constexpr std::string_view kForm = "0000-00-00_00-00-00";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == '0' ? !is_digit(text[i]) : text[i] != kForm[i]) return false;
  }
  return true;
}

// "tolvin-pellarine_2026-12-16_12-00-00.log" or, for a later rotation in the same second,
// "tolvin-pellarine_2026-12-16_12-00-00_1.log"; nothing for any other name or for what is not
// a plain file.
std::optional<RotatedFile> parse_rotated(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::string_view rest = name;
  if (!rest.starts_with(kRotatedPrefix) || !rest.ends_with(kLogExtension)) return std::nullopt;
  rest.remove_prefix(kRotatedPrefix.size());
  rest.remove_suffix(kLogExtension.size());
  if (rest.size() < kStampLength || !is_stamp(rest.substr(0, kStampLength))) return std::nullopt;
  std::error_code failed;
  if (!entry.is_regular_file(failed)) return std::nullopt;
  const auto modified = entry.last_write_time(failed);
  if (failed) return std::nullopt;
  RotatedFile file{std::string(rest.substr(0, kStampLength)), 0, modified, entry.path()};
  const std::string_view suffix = rest.substr(kStampLength);
  if (suffix.empty()) return file;
  if (suffix.size() < 2 || suffix.front() != '_' || !is_digit(suffix[1])) return std::nullopt;
  const auto [end, error] = std::from_chars(suffix.data() + 1, suffix.data() + suffix.size(), file.counter);
  if (error != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return file;
}

// Oldest first, by when each was last written: the stamps in the names follow the wall clock,
// which may have been set back between two rotations. Rotation runs between closing and
// reopening the file, so nothing here throws.
std::vector<RotatedFile> rotated_files(const fs::path& dir) {
  std::vector<RotatedFile> files;
  std::error_code failed;
  for (fs::directory_iterator entry(dir, failed), end; !failed && entry != end; entry.increment(failed)) {
    if (auto file = parse_rotated(*entry)) files.push_back(std::move(*file));
  }
  std::ranges::sort(files, [](const RotatedFile& a, const RotatedFile& b) {
    return std::tie(a.modified, a.stamp, a.counter) < std::tie(b.modified, b.stamp, b.counter);
  });
  return files;
}

// Later than every rotated file of the same second, even when older ones were pruned already.
fs::path next_rotated_name(const fs::path& dir, const std::vector<RotatedFile>& rotated, TimePoint time) {
  const std::string stamp =
      fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
  std::optional<unsigned long> last;
  for (const auto& file : rotated) {
    if (file.stamp == stamp) last = std::max(last.value_or(0), file.counter);
  }
  if (!last) return dir / fmt::format("{}{}{}", kRotatedPrefix, stamp, kLogExtension);
  return dir / fmt::format("{}{}_{}{}", kRotatedPrefix, stamp, *last + 1, kLogExtension);
}

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws when the directory or the file cannot be made.
  RotatingFileSink(fs::path dir, std::uintmax_t max_file_bytes, std::size_t kept_rotated)
      : dir_(std::move(dir)), max_file_bytes_(max_file_bytes), kept_rotated_(kept_rotated) {
    create_private_directories(dir_);
    open();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& line) override {
    spdlog::memory_buf_t text;
    formatter_->format(line, text);
    if (!open_) open();  // reopening after a rotation failed: try again
    finish_cut_line();
    if (size_ > 0 && size_ + text.size() > max_file_bytes_) rotate(line.time);
    // Each line reaches the file at once, so that the file is current while the program runs for days.
    write_line(std::string_view(text.data(), text.size()));
  }

  // Every line is written through at once.
  void flush_() override {}

 private:
  // A line that was cut short (a full disk) is finished before any other is written, so that no
  // line is ever glued onto its fragment. Until it can be, later lines are dropped.
  void finish_cut_line() {
    if (cut_rest_.empty()) return;
    std::error_code failed;
    const std::size_t written = file_.write(cut_rest_, failed);
    size_ += written;
    cut_rest_.erase(0, written);
    if (failed) throw std::system_error(failed, "cannot finish the log line that was cut short");
  }

  void write_line(std::string_view text) {
    std::error_code failed;
    const std::size_t written = file_.write(text, failed);
    size_ += written;
    if (!failed) return;
    // A line of which nothing was written is lost whole; a part is finished later.
    if (written > 0) cut_rest_ = text.substr(written);
    throw std::system_error(failed, "cannot write the log file");
  }

  void open() {
    file_.open(dir_ / kLogFileName);
    size_ = file_.size();
    open_ = true;
  }

  void rotate(TimePoint time) {
    file_.close();
    open_ = false;
    std::error_code failed;
    fs::rename(dir_ / kLogFileName, next_rotated_name(dir_, rotated_files(dir_), time), failed);
    if (!failed) prune();
    // After a failed rename the lines go on into the same file rather than being lost.
    open();
  }

  void prune() {
    auto files = rotated_files(dir_);
    const std::size_t surplus = files.size() > kept_rotated_ ? files.size() - kept_rotated_ : 0;
    for (std::size_t i = 0; i < surplus; ++i) {
      std::error_code ignored;
      fs::remove(files[i].path, ignored);
    }
  }

  fs::path dir_;
  std::uintmax_t max_file_bytes_;
  std::size_t kept_rotated_;
  LogFile file_;
  bool open_ = false;
  std::uintmax_t size_ = 0;
  std::string cut_rest_;  // what a short write left of the last line
};

// Hands each facade line to spdlog outputs, in order. An output that fails reports on standard
// error and the others still get the line.
class SpdlogOutputs final : public log::Sink {
 public:
  explicit SpdlogOutputs(std::vector<spdlog::sink_ptr> outputs) : outputs_(std::move(outputs)) {
    for (const auto& output : outputs_) output->set_formatter(line_formatter());
  }

  void write(log::Level level, std::string_view target, std::string_view message) override {
    const spdlog::details::log_msg line(clock().now(), spdlog::source_loc{},
                                        spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                        spdlog::string_view_t(message.data(), message.size()));
    for (const auto& output : outputs_) {
      try {
        output->log(line);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "log output failed: %s\n", error.what());
      }
    }
  }

  void flush() override {
    for (const auto& output : outputs_) {
      try {
        output->flush();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "log flush failed: %s\n", error.what());
      }
    }
  }

 private:
  std::vector<spdlog::sink_ptr> outputs_;
};

tl::expected<spdlog::sink_ptr, std::string> open_rotating_file(const fs::path& dir,
                                                               std::uintmax_t max_file_bytes,
                                                               std::size_t kept_rotated) {
  try {
    return std::make_shared<RotatingFileSink>(dir, max_file_bytes, kept_rotated);
  } catch (const std::exception& error) {
    return tl::make_unexpected(std::string(error.what()));
  }
}

}  // namespace

void open_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one: the lower ones are open by now.
    // Not close-on-exec: programs started from here get their standard streams as usual.
    const int null = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != stream) ::close(null);
  }
}

fs::path default_log_dir() {
  return xdg_base_dir("XDG_STATE_HOME", ".local/state") / "com.tolvin.pellarine" / "logs";
}

tl::expected<std::shared_ptr<log::Sink>, std::string> make_log_file_sink(const fs::path& dir,
                                                                         std::uintmax_t max_file_bytes,
                                                                         std::size_t kept_rotated) {
  return open_rotating_file(dir, max_file_bytes, kept_rotated).map([](spdlog::sink_ptr file) {
    return std::shared_ptr<log::Sink>(std::make_shared<SpdlogOutputs>(std::vector{std::move(file)}));
  });
}

void install_log_backend(const fs::path& dir, std::uintmax_t max_file_bytes, std::size_t kept_rotated) {
  auto file = open_rotating_file(dir, max_file_bytes, kept_rotated);
  std::vector<spdlog::sink_ptr> outputs;
  if (file) outputs.push_back(*file);
  outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  log::add_sink(std::make_shared<SpdlogOutputs>(std::move(outputs)));
  if (!file) log::warn(kTarget, "Log file unavailable, logging to standard output only: {}", file.error());
}

}  // namespace tolvin::platform

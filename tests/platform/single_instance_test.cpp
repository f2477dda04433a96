/*
 * Tests the launch hand-over between a first instance and later launches. The byte layout of
 * launch request messages is built by hand here and compared with encode_launch_request and
 * decode_launch_request. Real helper processes and in-process instances then meet in a fresh
 * temporary runtime directory for each test. Child runs the helper binary with pipes and reads its
 * lines ("instance", "handed-over", then one JSON line per request). Raw socket clients send
 * malformed bytes or hold connections idle, which the library itself would not do.
 * ListeningInstance collects received first arguments under a mutex for the connection-limit and
 * thread-count tests.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "runtime/log.h"
#include "support/eventually.h"
#include "support/log_capture.h"

extern char** environ;

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the helper binary, given by the build as a macro; it is also the helper's argv[0], so
// every argument list the helper hands over starts with it.
const std::string kHelper = TOLVIN_SINGLE_INSTANCE_HELPER;

// --- the message format, written out by hand

std::string u32(std::uint32_t value) {
  std::string out;
  // Little-endian, least significant byte first: 2 becomes the four bytes 02 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xffU);
  return out;
}

std::string text(std::string_view value) {
  // A length-prefixed text: "prog" becomes 8 bytes, the length 4 followed by the four characters.
  return u32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

std::string message(std::uint32_t version, const std::string& body) {
  // The 8-byte header (version, then body length) followed by the body.
  return u32(version) + u32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(LaunchRequestMessage, HasTheDocumentedLayout) {
  // Version 1, body length, argument count, each argument as a text, then the working directory as
  // a text; here the body is 4 + 8 + 7 + 8 = 27 bytes, so 35 bytes in all.
  const std::string expected = message(1, u32(2) + text("prog") + text("a b") + text("/cwd"));
  EXPECT_EQ(encode_launch_request({{"prog", "a b"}, "/cwd"}), expected);
  EXPECT_EQ(decode_launch_request(expected), (LaunchRequest{{"prog", "a b"}, "/cwd"}));
}

TEST(LaunchRequestMessage, RoundTrips) {
  // An empty request, an empty argument, non-ASCII UTF-8 and an embedded NUL (given an explicit
  // length of 10 so the string does not stop at it) must each come back unchanged.
  const LaunchRequest requests[] = {
      {{}, ""},
      {{"", "tolvin-pellarine://auth?token=x", "ünïcode", std::string("nul\0inside", 10)}, "/home/a b"},
  };
  for (const auto& request : requests) {
    const auto encoded = encode_launch_request(request);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(decode_launch_request(*encoded), request);
  }
}

TEST(LaunchRequestMessage, SendsIllFormedTextAsReplacementCharacters) {
  // The bytes 0xff and 0xfe are not UTF-8, so encoding replaces each with U+FFFD instead of
  // failing; decoding then yields the replacement characters.
  const auto encoded = encode_launch_request({{"a\xff"}, "/\xfe"});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(decode_launch_request(*encoded), (LaunchRequest{{"a\uFFFD"}, "/\uFFFD"}));
}

TEST(LaunchRequestMessage, IsBoundedTo64KiB) {
  // 8 header bytes, the count, and two texts of 4 + n bytes.
  const std::string largest(kMaxLaunchRequestBytes - 20, 'x');
  // The size is 8 + 4 + (4 + n) + (4 + 0) = n + 20, so n = limit - 20 lands exactly on the limit.
  const auto at_limit = encode_launch_request({{largest}, ""});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxLaunchRequestBytes);
  EXPECT_TRUE(decode_launch_request(*at_limit));
  EXPECT_FALSE(encode_launch_request({{largest + "x"}, ""}));
  // Built by hand so the decoder is checked on its own with a message one byte over the limit,
  // which the encoder would never produce.
  EXPECT_FALSE(decode_launch_request(message(1, u32(1) + text(largest + "x") + text(""))));
}

TEST(LaunchRequestMessage, RefusesMalformedMessages) {
  const std::string valid = message(1, u32(1) + text("prog") + text("/"));
  // Every strict prefix, from the empty string up to one byte short, must be refused.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    EXPECT_FALSE(decode_launch_request(valid.substr(0, size))) << "prefix of " << size << " bytes";
  }
  // In order: unknown version 2, version 0, a body length of 100 that the body does not match, a
  // trailing byte, a huge argument count, a huge text length, a truncated UTF-8 sequence, and an
  // encoded surrogate.
  const std::string malformed[] = {
      message(2, u32(1) + text("prog") + text("/")),
      message(0, u32(1) + text("prog") + text("/")),
      u32(1) + u32(100) + u32(1) + text("prog") + text("/"),
      message(1, u32(1) + text("prog") + text("/") + "x"),
      message(1, u32(0xffffffff) + text("prog") + text("/")),
      message(1, u32(1) + u32(0xffffffff) + "prog" + text("/")),
      message(1, u32(1) + text("pr\xc3og") + text("/")),
      message(1, u32(1) + text("prog") + text("/\xed\xa0\x80")),
  };
  for (const auto& bytes : malformed)
    EXPECT_FALSE(decode_launch_request(bytes)) << ::testing::PrintToString(bytes);
}

// --- real processes

// A running single_instance_helper with pipes to its standard input and output.
class Child {
 public:
  // Both pipes are close-on-exec, so the helper keeps only the ends duplicated onto its standard
  // input and output; the parent closes those child ends so that end of file reaches each side
  // once the other closes.
  Child(const std::vector<std::string>& args, const fs::path& cwd) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Sets the helper's working directory, which is what it hands over as cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // argv[0] is both the program path to run and the helper's own argv[0].
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A helper not yet reaped by wait() (pid_ still positive) is killed and reaped so no test leaves
  // a process behind; closing standard input then lets nothing block on it.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    ::close(stdout_);
  }

  // Returns one line without its newline, keeping any bytes past it in buffer_ for the next call;
  // failures come back as marker strings so that an assertion prints them instead of throwing.
  std::string read_line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // The time left is recomputed on every pass, so several partial reads together still respect
      // one deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{stdout_, POLLIN, 0};
      // A deadline already passed, a poll timeout or a poll error all end as "<timed out>".
      if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return "<timed out>";
      char chunk[4096];
      const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      // A read of 0 means the helper closed its output, usually because it exited.
      if (got <= 0) return "<end of output>";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Closing the write end gives the helper end of file, which ends its read loop so it releases
  // the instance and exits.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit code, or -1 when the process does not end in time.
  int wait(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // Polls with WNOHANG every 10 ms until the helper ends or the deadline passes.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    // Reaped, so the destructor neither kills nor waits for it again; on a timeout pid_ stays set
    // and the destructor kills it.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

LaunchRequest parse_launch(const std::string& line) {
  // Parsing without exceptions; a line that is not JSON becomes a request whose only argument
  // shows the line, so the comparison fails with readable output.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded()) return {{"<not JSON: " + line + ">"}, ""};
  return {json.at("args").get<std::vector<std::string>>(), json.at("cwd").get<std::string>()};
}

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised and at most size - 1 bytes are copied, so sun_path always
  // keeps a terminating zero; a longer path is cut short.
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  // Returns -1 when nothing listens at the path, the caller's sign that the connection failed.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes to the instance and waits until it closes the connection: true when it does.
bool send_raw_and_wait_for_close(const fs::path& socket, std::string_view bytes) {
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // may be cut short when the instance refuses early
  ::shutdown(fd, SHUT_WR);
  pollfd readable{fd, POLLIN, 0};
  char byte = 0;
  // Only an orderly close (recv returning 0) or an error within 3 seconds counts; any byte from
  // the instance, or silence, counts as not closed.
  const bool closed = ::poll(&readable, 1, 3000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  ::close(fd);
  return closed;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the name is kept in a mutable string.
    std::string name = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    // Resolved through symlinks so that paths compared with what the helper reports from its
    // current directory match exactly.
    dir_ = fs::canonical(name);
    runtime_dir_ = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Child> start(std::vector<std::string> args = {},
                               const std::optional<fs::path>& cwd = std::nullopt) {
    // The helper path and the runtime directory go first, as the helper expects; the working
    // directory defaults to the test directory.
    args.insert(args.begin(), {kHelper, runtime_dir_.string()});
    return std::make_unique<Child>(args, cwd.value_or(dir_));
  }

  // Locks the lock file the way an instance does, without listening.
  int hold_lock() const {
    // The lock is held as long as the returned descriptor stays open, so acquire finds the place
    // taken but no socket listening.
    const int fd = ::open(SingleInstance::lock_path(dir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  fs::path dir_;
  fs::path runtime_dir_;  // where the helpers meet
};

TEST_F(SingleInstanceTest, HandsArgumentsAndWorkingDirectoryToTheInstance) {
  auto instance = start();
  ASSERT_EQ(instance->read_line(), "instance");
  const fs::path work = dir_ / "work dir";
  fs::create_directory(work);
  // A link, spaces inside an argument and an empty argument must all arrive as given.
  const std::vector<std::string> args{"tolvin-pellarine://auth?token=abc", "install", "--user-email",
                                      "a b@c.d", ""};
  auto second = start(args, work);
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(second->wait(), 0);

  std::vector<std::string> expected_args{kHelper};
  expected_args.insert(expected_args.end(), args.begin(), args.end());
  // The helper includes its own argv[0], so the expected list starts with kHelper.
  EXPECT_EQ(parse_launch(instance->read_line()), (LaunchRequest{expected_args, work.string()}));
}

TEST_F(SingleInstanceTest, ArgumentsTooLargeForAMessageNeverMakeASecondInstance) {
  const std::string oversized(70'000, 'x');
  // 70,000 bytes is over the 64 KiB message limit; the first instance sends nothing, so its own
  // oversized argument does not stop it becoming the instance.
  auto instance = start({oversized});
  ASSERT_EQ(instance->read_line(), "instance");

  const std::string link = "tolvin-pellarine://auth?token=abc";
  auto second = start({link, oversized, "after"});
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(second->wait(), 0);
  // What does not fit arrives empty; the rest keeps its places.
  EXPECT_EQ(parse_launch(instance->read_line()),
            (LaunchRequest{{kHelper, link, "", "after"}, runtime_dir_.string()}));
}

TEST_F(SingleInstanceTest, ServesARuntimeDirTooLongForASocketAddress) {
  // The temporary path plus 120 characters exceeds the 108 bytes of sun_path, so the socket path
  // cannot be given whole in an address.
  runtime_dir_ = dir_ / std::string(120, 'd');
  fs::create_directory(runtime_dir_);
  auto instance = start({}, dir_);
  ASSERT_EQ(instance->read_line(), "instance");
  auto second = start({"next"}, dir_);
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(parse_launch(instance->read_line()), (LaunchRequest{{kHelper, "next"}, dir_.string()}));
}

TEST_F(SingleInstanceTest, RestsWhileOutOfDescriptorsAndServesOnceOneFrees) {
  testing::LogCapture log;
  // An instance in this process, so the test can lower this process's own descriptor limit under
  // it.
  auto instance = SingleInstance::acquire(dir_, {{"prog"}, "/"});
  ASSERT_TRUE(instance && *instance);
  std::mutex mutex;
  std::vector<LaunchRequest> received;
  (*instance)->listen([&](LaunchRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
  });

  const auto reports = [&] {
    // Counts the instance's log lines saying it will retry accepting.
    return std::ranges::count_if(log.messages("platform::single_instance"), [](const std::string& line) {
      return line.starts_with("Cannot accept a later launch for now, trying again shortly: ");
    });
  };
  // UndefinedBehaviorSanitizer probes memory through a pipe when it checks a type it has not met
  // yet, so what runs while the descriptors are out runs once before: the instance serves a
  // launch, an error is described and a line is logged and read.
  ASSERT_TRUE(send_raw_and_wait_for_close(SingleInstance::socket_path(dir_),
                                          *encode_launch_request({{"first"}, "/"})));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !received.empty();
  }));
  (void)std::generic_category().message(EMFILE);
  log::info("platform::single_instance", "before running out");
  reports();

  // The peer's socket is made first: once the descriptors run out, it connects and sends
  // without needing another, and the instance cannot accept it.
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int highest = 0;
  // Finds the highest open descriptor number, so the lowered limit allows exactly the descriptors
  // already open.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler;
  // Duplicates fill every free number below the limit, so any later attempt to open a descriptor
  // in this process fails with EMFILE, the instance's accept included.
  for (int fd; (fd = ::dup(peer)) >= 0;) filler.push_back(fd);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  SingleInstance::socket_path(dir_).native().copy(address.sun_path, sizeof address.sun_path - 1);
  // connect needs no new descriptor in this process, and the connection waits in the listening
  // socket's queue until the instance can accept it.
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string bytes = *encode_launch_request({{"waiting"}, "/"});
  ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

  EXPECT_TRUE(testing::eventually([&] { return reports() > 0; }, 5s));
  std::this_thread::sleep_for(500ms);  // several rests
  // Still exactly one line after half a second of retries: the instance reports the condition
  // once, not once per attempt.
  EXPECT_EQ(reports(), 1);

  // Closing the fillers frees descriptors first; the original limit is then restored for the rest
  // of the test run.
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return received.size() == 2;
      },
      5s));
  ::close(peer);
  std::lock_guard lock(mutex);
  // Both requests arrive, in the order they were sent; the waiting one was not lost while accept
  // kept failing.
  EXPECT_EQ(received, (std::vector<LaunchRequest>{{{"first"}, "/"}, {{"waiting"}, "/"}}));
}

TEST_F(SingleInstanceTest, RefusesMalformedMessagesAndGoesOn) {
  auto instance = start();
  ASSERT_EQ(instance->read_line(), "instance");
  // Wrong version, an announced body far over the limit, a message cut after 20 bytes, an argument
  // count larger than the texts present, text that is not UTF-8, and a connection that sends
  // nothing at all.
  const std::string refused[] = {
      message(2, u32(1) + text("wrong version") + text("/")),
      u32(1) + u32(1 << 20) + std::string(4096, 'x'),  // announces 1 MiB
      message(1, u32(1) + text("truncated") + text("/")).substr(0, 20),
      message(1, u32(1000) + text("too few arguments") + text("/")),
      message(1, u32(1) + text("not UTF-8 \xff") + text("/")),
      "",
  };
  for (const auto& bytes : refused) {
    // The instance must close each connection after refusing it.
    EXPECT_TRUE(send_raw_and_wait_for_close(SingleInstance::socket_path(dir_), bytes))
        << ::testing::PrintToString(bytes);
  }
  EXPECT_TRUE(send_raw_and_wait_for_close(SingleInstance::socket_path(dir_),
                                          message(1, u32(1) + text("valid") + text("/"))));
  // Nothing refused came through; the instance still serves.
  EXPECT_EQ(parse_launch(instance->read_line()), (LaunchRequest{{"valid"}, "/"}));
}

// The instance of this process, listening, with what it received so far.
class ListeningInstance {
 public:
  // acquire's result is dereferenced directly, so this expects the place to be free and this
  // process to become the instance.
  explicit ListeningInstance(const fs::path& dir)
      : instance_(*SingleInstance::acquire(dir, {{"prog"}, "/"})) {
    instance_->listen([this](LaunchRequest request) {
      std::lock_guard lock(mutex_);
      // Only the first argument of each request is kept; the tests below put a distinct label
      // there.
      received_.push_back(std::move(request.args.front()));
    });
  }
  // Released on destruction so that the socket and lock file leave the directory before TearDown
  // removes it.
  ~ListeningInstance() { instance_->release(); }

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool received_count(std::size_t count, std::chrono::milliseconds limit = 5s) const {
    // True once exactly count labels have arrived, checked repeatedly until the limit.
    return testing::eventually([&] { return received().size() == count; }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::unique_ptr<SingleInstance> instance_;
};

// Whether the instance still holds the connection open (it has neither closed nor answered it).
bool still_open(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // A zero timeout: poll returns 0 only when nothing is readable, meaning no data and no end of
  // file yet.
  return ::poll(&readable, 1, 0) == 0;
}

std::size_t threads_of_this_process() {
  // Each entry under /proc/self/task is one thread of this process.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(SingleInstanceTest, IdleConnectionsDelayNoOtherHandOver) {
  ListeningInstance instance(dir_);
  const auto socket = SingleInstance::socket_path(dir_);
  std::vector<int> idle;
  // Twenty connections that never send anything.
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(socket));
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));

  ASSERT_TRUE(send_raw_and_wait_for_close(socket, *encode_launch_request({{"later"}, "/"})));
  EXPECT_TRUE(instance.received_count(1));
  // Served while every idle peer was still within its time limit, so none held it up.
  EXPECT_TRUE(std::ranges::all_of(idle, still_open));
  for (const int fd : idle) ::close(fd);
}

TEST_F(SingleInstanceTest, ClosesConnectionsBeyondTheLimitWithOneWarningAndServesAgainAfter) {
  testing::LogCapture log;
  ListeningInstance instance(dir_);
  const auto socket = SingleInstance::socket_path(dir_);
  std::vector<int> idle;
  // Fills every connection slot the instance allows with connections that stay idle.
  for (std::size_t i = 0; i < kMaxHandOverConnections; ++i) idle.push_back(connect_to(socket));
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));

  for (const char* beyond : {"beyond 1", "beyond 2", "beyond 3"}) {
    // Each connection beyond the limit is closed without being served, as the received list at the
    // end shows.
    EXPECT_TRUE(send_raw_and_wait_for_close(socket, *encode_launch_request({{beyond}, "/"})));
  }
  EXPECT_TRUE(std::ranges::all_of(idle, still_open));
  const auto warnings = log.messages("platform::single_instance");
  // The three refusals together give one warning, not one each.
  EXPECT_EQ(
      std::ranges::count(warnings, fmt::format("Closing later launches' hand-overs while {} are open already",
                                               kMaxHandOverConnections)),
      1)
      << ::testing::PrintToString(warnings);

  for (const int fd : idle) ::close(fd);
  ASSERT_TRUE(send_raw_and_wait_for_close(socket, *encode_launch_request({{"after"}, "/"})));
  ASSERT_TRUE(instance.received_count(1));
  // Only "after" arrives, so none of the connections beyond the limit was delivered later.
  EXPECT_EQ(instance.received(), std::vector<std::string>{"after"});
}

TEST_F(SingleInstanceTest, AStormFromSeveralClientsIsDeliveredOnceEachInOrderWithoutAThreadEach) {
  ListeningInstance instance(dir_);
  const auto socket = SingleInstance::socket_path(dir_);
  constexpr int kClients = 4;
  constexpr int kEach = 100;
  // Counted before the client threads start, so the bound below is relative to it.
  const std::size_t threads_before = threads_of_this_process();
  std::atomic<int> failed_sends = 0;
  std::vector<std::jthread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      // Each waits until the instance has taken the last one before it sends the next.
      for (int n = 0; n < kEach; ++n) {
        // Zero-padded to three digits so that text order equals number order, "0-007" before
        // "0-010", which the sorted checks rely on.
        const auto bytes = *encode_launch_request({{fmt::format("{}-{:03}", client, n)}, "/"});
        if (!send_raw_and_wait_for_close(socket, bytes)) ++failed_sends;
      }
    });
  }
  std::size_t most_threads = 0;
  EXPECT_TRUE(testing::eventually(
      [&] {
        // Sampled on every poll, keeping the highest thread count seen during the storm.
        most_threads = std::max(most_threads, threads_of_this_process());
        return instance.received().size() == kClients * kEach;
      },
      30s));
  // Destroying the jthreads joins them, so every send has finished before failed_sends is read.
  clients.clear();
  EXPECT_EQ(failed_sends, 0);
  // The client threads and the delivering one (with, at most, its predecessor still ending):
  // none was started per hand-over, and none is kept once everything is delivered.
  EXPECT_LE(most_threads, threads_before + kClients + 2);
  EXPECT_TRUE(testing::eventually([&] { return threads_of_this_process() == threads_before; }, 5s));

  std::vector<std::string> expected;
  for (int client = 0; client < kClients; ++client) {
    for (int n = 0; n < kEach; ++n) expected.push_back(fmt::format("{}-{:03}", client, n));
  }
  auto received = instance.received();
  for (int client = 0; client < kClients; ++client) {
    std::vector<std::string> of_client;
    std::ranges::copy_if(received, std::back_inserter(of_client), [&](const std::string& text) {
      return text.starts_with(fmt::format("{}-", client));
    });
    // Within one client, arrival order must match sending order.
    EXPECT_TRUE(std::ranges::is_sorted(of_client)) << "client " << client;
  }
  std::ranges::sort(received);
  // After sorting, each of the 400 labels appears exactly once: nothing lost, nothing duplicated.
  EXPECT_EQ(received, expected);
}

TEST_F(SingleInstanceTest, RecoversTheSocketOfACrashedInstance) {
  {
    auto crashed = start();
    ASSERT_EQ(crashed->read_line(), "instance");
  }  // killed: its socket and lock file stay behind
  ASSERT_TRUE(fs::is_socket(SingleInstance::socket_path(dir_)));

  // The new helper must become the instance despite the socket file left behind.
  auto instance = start();
  ASSERT_EQ(instance->read_line(), "instance");
  auto second = start({"again"});
  EXPECT_EQ(second->read_line(), "handed-over");
  EXPECT_EQ(parse_launch(instance->read_line()).args, (std::vector<std::string>{kHelper, "again"}));
}

TEST_F(SingleInstanceTest, SimultaneousFirstLaunchesLeaveExactlyOneInstance) {
  constexpr std::size_t kLaunches = 8;
  std::vector<std::unique_ptr<Child>> children;
  // All eight start at once; each carries its index as its last argument.
  for (std::size_t i = 0; i < kLaunches; ++i) children.push_back(start({std::to_string(i)}));

  std::vector<std::string> first_lines;
  first_lines.reserve(kLaunches);
  for (auto& child : children) first_lines.push_back(child->read_line());
  // Exactly one becomes the instance and the other seven hand over.
  ASSERT_EQ(std::ranges::count(first_lines, "instance"), 1) << ::testing::PrintToString(first_lines);
  EXPECT_EQ(std::ranges::count(first_lines, "handed-over"), kLaunches - 1)
      << ::testing::PrintToString(first_lines);

  Child& instance =
      *children[static_cast<std::size_t>(std::ranges::find(first_lines, "instance") - first_lines.begin())];
  std::vector<std::string> handed_over;
  std::vector<std::string> received;
  for (std::size_t i = 0; i < kLaunches; ++i) {
    if (children[i].get() == &instance) continue;
    EXPECT_EQ(children[i]->wait(), 0);
    handed_over.push_back(std::to_string(i));
    // One line per other launch; arrival order between processes is free, so both lists are sorted
    // before being compared.
    received.push_back(parse_launch(instance.read_line()).args.back());
  }
  std::ranges::sort(received);
  EXPECT_EQ(received, handed_over);
}

TEST_F(SingleInstanceTest, ReleaseRemovesItsFilesAndFreesThePlace) {
  auto first = SingleInstance::acquire(dir_, {{"prog"}, "/"});
  ASSERT_TRUE(first && *first);
  struct stat status {};
  ASSERT_EQ(::stat(SingleInstance::socket_path(dir_).c_str(), &status), 0);
  // Both files are readable and writable only by their owner.
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(SingleInstance::lock_path(dir_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  (*first)->release();
  EXPECT_FALSE(fs::exists(SingleInstance::socket_path(dir_)));
  EXPECT_FALSE(fs::exists(SingleInstance::lock_path(dir_)));
  // Succeeding again shows release freed the place as well as removing the files.
  auto second = SingleInstance::acquire(dir_, {{"prog"}, "/"});
  EXPECT_TRUE(second && *second);
}

TEST_F(SingleInstanceTest, WaitsForAnInstanceThatIsNotListeningYet) {
  const int lock = hold_lock();
  const LaunchRequest own{{"prog", "late"}, "/here"};
  // A plain thread rather than std::async: g++ 12 warns falsely (free-nonheap-object) on the
  // future's result in this file.
  std::optional<tl::expected<std::unique_ptr<SingleInstance>, std::string>> handed;
  std::jthread handing_over([&] { handed = SingleInstance::acquire(dir_, own); });
  // Gives acquire time to find the lock held and no socket, so it must wait instead of connecting
  // at once.
  std::this_thread::sleep_for(200ms);

  // The test plays a late instance by hand: it binds the socket path only now and reads the
  // request.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  SingleInstance::socket_path(dir_).native().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int connection = ::accept(listener, nullptr, nullptr);
  std::string received;
  char chunk[4096];
  // Reads until the handing-over side closes its end, so received holds the whole message.
  for (ssize_t got; (got = ::recv(connection, chunk, sizeof chunk, 0)) > 0;)
    received.append(chunk, static_cast<std::size_t>(got));

  handing_over.join();
  ASSERT_TRUE(handed && *handed) << (handed ? handed->error() : "no result");
  // Success holding a null pointer means the request was handed over and this call did not become
  // the instance.
  EXPECT_EQ(**handed, nullptr);
  EXPECT_EQ(decode_launch_request(received), own);
  for (const int fd : {connection, listener, lock}) ::close(fd);
}

TEST_F(SingleInstanceTest, GivesUpWhenTheLockHolderNeverAnswers) {
  const int lock = hold_lock();
  const auto started = std::chrono::steady_clock::now();
  // The lock is held and nothing ever listens, so acquire must fail once its 200 ms limit passes
  // instead of waiting on.
  EXPECT_FALSE(SingleInstance::acquire(dir_, {{"prog"}, "/"}, 200ms));
  // The generous 2-second bound only checks that the limit is kept at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(lock);
}

TEST_F(SingleInstanceTest, RefusesHandOversFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto instance = SingleInstance::acquire(dir_, {{"prog"}, "/"});
  ASSERT_TRUE(instance && *instance);
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<LaunchRequest> received;
  (*instance)->listen([&](LaunchRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
    arrived.notify_all();
  });
  // Open the way for the other user, so that only the credential check stands between.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(SingleInstance::socket_path(dir_), fs::perms::all);
  const std::string theirs = *encode_launch_request({{"theirs"}, "/"});
  const pid_t other = ::fork();
  if (other == 0) {
    // The forked copy takes on user and group 65534 and exits at once with 2 if it cannot; _exit
    // skips this process's exit handlers and stdio flushing in the copy.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(send_raw_and_wait_for_close(SingleInstance::socket_path(dir_), theirs) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  // Exit code 0 means the instance closed the other user's connection.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(send_raw_and_wait_for_close(SingleInstance::socket_path(dir_),
                                          *encode_launch_request({{"mine"}, "/"})));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return !received.empty(); }));
  // Only "mine" arrives; the other user's request was closed without being delivered.
  EXPECT_EQ(received, (std::vector<LaunchRequest>{{{"mine"}, "/"}}));
}

TEST_F(SingleInstanceTest, FallbackRuntimeDirIsPrivate) {
  // The fallback directory is named after the effective user id, inside the given base.
  const fs::path expected = dir_ / ("tolvin-pellarine-" + std::to_string(::geteuid()));
  EXPECT_EQ(fallback_runtime_dir(dir_), expected);
  // Created with owner-only permissions, 0700.
  EXPECT_EQ(fs::status(expected).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fallback_runtime_dir(dir_), expected);  // again: already there

  fs::permissions(expected, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  // Once group access is added, the existing directory is refused instead of being used.
  EXPECT_FALSE(fallback_runtime_dir(dir_));
  fs::remove(expected);
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", expected);
  // A symlink in its place is refused too, even one that points to a directory.
  EXPECT_FALSE(fallback_runtime_dir(dir_));
}

TEST(RuntimeDir, FollowsXdgRuntimeDir) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(default_runtime_dir(), fs::path("/run/user/4242"));
}

}  // namespace
}  // namespace tolvin::platform

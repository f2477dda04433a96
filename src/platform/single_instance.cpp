#include "platform/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/log.h"
#include "runtime/task.h"
#include "runtime/utf8.h"

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "platform::single_instance";
constexpr std::size_t kHeaderBytes = 8;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A hand-over is a few hundred bytes from a local process; a sender that takes longer is dropped.
constexpr auto kReceiveTimeout = std::chrono::seconds(2);
// Received hand-overs not yet delivered beyond which no new connection is accepted; together with
// the open connections this bounds the memory that hand-overs take.
constexpr std::size_t kMaxWaitingHandOvers = 64;
// How long accepting rests when the process is out of descriptors.
constexpr auto kResourcePause = std::chrono::milliseconds(200);

std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

template <class... Args>
tl::unexpected<std::string> failure(fmt::format_string<Args...> format, Args&&... args) {
  return tl::make_unexpected(fmt::format(format, std::forward<Args>(args)...));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xffU);
}

void append_text(std::string& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Reads the message's fields front to back; nothing when too few bytes are left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value |= std::uint32_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(4);
    return value;
  }

  std::optional<std::string> text() {
    const auto size = u32();
    if (!size || *size > rest_.size()) return std::nullopt;
    std::string value(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return value;
  }

  std::size_t remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// The address of the socket at `path`. A path too long for an address is reached through a
// descriptor of its directory, which `directory` keeps open while the address is used.
tl::expected<sockaddr_un, std::string> socket_address(const fs::path& path, Fd& directory) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = path.native();
  if (name.size() >= sizeof address.sun_path) {
    directory = Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return failure("cannot open {}: {}", path.parent_path(), errno_text());
    name = fmt::format("/proc/self/fd/{}/{}", directory.get(), path.filename().native());
    if (name.size() >= sizeof address.sun_path)
      return failure("the socket name {} is too long", path.filename());
  }
  name.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

tl::expected<uid_t, std::string> peer_uid(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return failure("cannot read the peer's credentials: {}", errno_text());
  }
  return peer.uid;
}

// The lock, or nothing while another process holds it.
tl::expected<std::optional<Fd>, std::string> try_lock(const fs::path& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return failure("cannot open {}: {}", path, errno_text());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<Fd>();
      return failure("cannot lock {}: {}", path, errno_text());
    }
    // An instance removes the lock file before it lets go of the lock, so a lock won on a file that
    // is no longer at the path decides nothing: open the current one again.
    struct stat held {};
    struct stat current {};
    if (::fstat(fd.get(), &held) != 0) return failure("cannot inspect {}: {}", path, errno_text());
    if (::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      return std::optional<Fd>(std::move(fd));
    }
  }
}

// Called with the lock held only: whatever is at the path was left by an instance that ended
// without removing it.
tl::expected<Fd, std::string> listening_socket(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return failure("cannot remove {}: {}", path, errno_text());
  // Non-blocking, so that a connection that goes away between poll and accept blocks nothing.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure("cannot create a socket: {}", errno_text());
  Fd directory;
  const auto address = socket_address(path, directory);
  if (!address) return tl::make_unexpected(address.error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return failure("cannot listen on {}: {}", path, errno_text());
  }
  return fd;
}

enum class Delivery { Delivered, NobodyListening };

tl::expected<Delivery, std::string> hand_over(const fs::path& path, std::string_view message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("cannot create a socket: {}", errno_text());
  Fd directory;
  const auto address = socket_address(path, directory);
  if (!address) return tl::make_unexpected(address.error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Delivery::NobodyListening;
    return failure("cannot connect to {}: {}", path, errno_text());
  }
  // The arguments may carry a sign-in link with its token: never hand them to another user.
  const auto peer = peer_uid(fd.get());
  if (!peer) return tl::make_unexpected(peer.error());
  if (*peer != ::geteuid()) return failure("{} is served by user {}, not by this user", path, *peer);
  while (!message.empty()) {
    const ssize_t sent = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return failure("cannot hand the launch over: {}", errno_text());
    message.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Delivery::Delivered;
}

// Received hand-overs on their way to `on_launch`, which runs for one after another, in the order
// they were received, on a thread that exists only while there is something to deliver: an idle
// instance keeps no thread for hand-overs beyond the accepting one.
class Deliveries : public std::enable_shared_from_this<Deliveries> {
 public:
  Deliveries(std::function<void(LaunchRequest)> on_launch, Fd room)
      : on_launch_(std::move(on_launch)), room_(std::move(room)) {}

  void add(LaunchRequest request) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(request));
  }

  // On the accepting thread, every round: starts the delivering thread when hand-overs wait and
  // none runs. Says why when one is needed but cannot be started now; what waits is kept.
  std::optional<std::string> keep_delivering() {
    {
      std::lock_guard lock(mutex_);
      if (delivering_ || stopped_ || waiting_.empty()) return std::nullopt;
      delivering_ = true;
    }
    try {
      spawn("hand-over", [self = shared_from_this()] { self->deliver_while_waiting(); });
      return std::nullopt;
    } catch (const std::system_error& error) {
      std::lock_guard lock(mutex_);
      delivering_ = false;
      return error.what();
    }
  }

  // Whether more hand-overs may be received now. When not, room_fd() becomes readable once one
  // of those waiting has been delivered.
  bool has_room() {
    std::lock_guard lock(mutex_);
    if (waiting_.size() < kMaxWaitingHandOvers) return true;
    full_ = true;
    return false;
  }

  int room_fd() const { return room_.get(); }

  // No hand-over is delivered after this; one being delivered finishes.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting_.clear();
  }

 private:
  void deliver_while_waiting() {
    for (;;) {
      LaunchRequest next;
      {
        std::lock_guard lock(mutex_);
        if (stopped_ || waiting_.empty()) {
          delivering_ = false;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        if (full_ && waiting_.size() < kMaxWaitingHandOvers) {
          full_ = false;
          ::eventfd_write(room_.get(), 1);
        }
      }
      run_task("hand-over", [&] { on_launch_(std::move(next)); });
    }
  }

  std::function<void(LaunchRequest)> on_launch_;
  Fd room_;
  std::mutex mutex_;
  std::deque<LaunchRequest> waiting_;
  bool delivering_ = false;
  bool full_ = false;
  bool stopped_ = false;
};

// One hand-over being received.
struct Connection {
  Fd socket;
  SteadyClock::time_point deadline;
  std::string message;  // sized to what is expected: the header, then the whole message
  std::size_t received = 0;
};

// Serves every open hand-over connection together on the accepting thread, each within its own
// time limit, so that a slow or idle peer delays nobody. Received hand-overs go to `deliveries`.
class HandOverServer {
 public:
  HandOverServer(int listener, int wake, std::shared_ptr<Deliveries> deliveries)
      : listener_(listener), wake_(wake), deliveries_(std::move(deliveries)) {}

  void serve_until_woken() {
    for (;;) {
      const auto now = SteadyClock::now();
      drop_late(now);
      if (resting_until_ && now >= *resting_until_) resting_until_.reset();
      if (!resting_until_) keep_delivering();
      // Beyond the waiting hand-overs' bound, new connections wait in the socket's backlog.
      const bool accepting = !resting_until_ && deliveries_->has_room();
      std::vector<pollfd> polled{{wake_, POLLIN, 0},
                                 {deliveries_->room_fd(), POLLIN, 0},
                                 {listener_, static_cast<short>(accepting ? POLLIN : 0), 0}};
      for (const auto& connection : open_) polled.push_back({connection.socket.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), poll_timeout(now)) < 0) {
        if (errno != EINTR) pause_after_failed_poll();
        continue;
      }
      poll_failure_reported_ = false;
      if (polled[0].revents != 0) return;
      if (polled[1].revents != 0) {
        eventfd_t ignored = 0;
        ::eventfd_read(deliveries_->room_fd(), &ignored);
      }
      for (std::size_t i = 0; i < open_.size(); ++i) {
        if (polled[3 + i].revents != 0) receive(open_[i]);
      }
      std::erase_if(open_, [](const Connection& connection) { return !connection.socket; });
      if (accepting && (polled[2].revents & POLLIN) != 0) accept_one(SteadyClock::now());
    }
  }

 private:
  // Until the nearest time limit or the end of a rest; -1 for none.
  int poll_timeout(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> until = resting_until_;
    for (const auto& connection : open_)
      until = std::min(until.value_or(connection.deadline), connection.deadline);
    if (!until) return -1;
    return static_cast<int>(
        std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count(), 0));
  }

  void drop_late(SteadyClock::time_point now) {
    std::erase_if(open_, [&](const Connection& connection) {
      if (connection.deadline > now) return false;
      log::warn(kTarget, "Refused a launch hand-over: the message did not arrive in time");
      return true;
    });
  }

  // Polling failed (out of memory): one Warn for the whole episode, and a pause, as polling
  // again at once would spin.
  void pause_after_failed_poll() {
    if (!poll_failure_reported_)
      log::warn(kTarget, "Cannot wait for later launches for now, trying again shortly: {}", errno_text());
    poll_failure_reported_ = true;
    std::this_thread::sleep_for(kResourcePause);
  }

  // Accepting failed (out of descriptors, say): one Warn for the whole episode, and no accepting
  // for a pause, as the waiting connection would make polling spin. Open connections are still
  // served meanwhile.
  void rest_after_failed_accept() {
    if (!accept_failure_reported_)
      log::warn(kTarget, "Cannot accept a later launch for now, trying again shortly: {}", errno_text());
    accept_failure_reported_ = true;
    resting_until_ = SteadyClock::now() + kResourcePause;
  }

  // No thread could be started to deliver what waits: one Error for the whole episode, and a
  // pause before the next try, during which open connections are still served.
  void keep_delivering() {
    const auto failure = deliveries_->keep_delivering();
    if (!failure) {
      thread_failure_reported_ = false;
      return;
    }
    if (!thread_failure_reported_)
      log::error(kTarget, "Cannot deliver launch hand-overs for now, trying again shortly: {}", *failure);
    thread_failure_reported_ = true;
    resting_until_ = SteadyClock::now() + kResourcePause;
  }

  // One connection per round, so that whatever its peers did before it connected (closing a
  // connection, say) has been seen when it is admitted.
  void accept_one(SteadyClock::time_point now) {
    for (;;) {
      Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection) {
        accept_failure_reported_ = false;
        admit(std::move(connection), now);
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) rest_after_failed_accept();
      return;
    }
  }

  void admit(Fd connection, SteadyClock::time_point now) {
    if (open_.size() >= kMaxHandOverConnections) {
      if (!full_reported_) {
        log::warn(kTarget, "Closing later launches' hand-overs while {} are open already", open_.size());
      }
      full_reported_ = true;
      return;
    }
    full_reported_ = false;
    const auto peer = peer_uid(connection.get());
    if (!peer) {
      log::warn(kTarget, "Refused a launch hand-over: {}", peer.error());
      return;
    }
    if (*peer != ::geteuid()) {
      log::warn(kTarget, "Refused a launch hand-over: it comes from user {}", *peer);
      return;
    }
    open_.push_back({std::move(connection), now + kReceiveTimeout, std::string(kHeaderBytes, '\0'), 0});
  }

  // Reads what has arrived; the connection is closed once its message is whole or refused.
  void receive(Connection& connection) {
    const ssize_t got = ::recv(connection.socket.get(), connection.message.data() + connection.received,
                               connection.message.size() - connection.received, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      refuse(connection, got == 0 ? std::string("the connection ended before the whole message")
                                  : fmt::format("cannot read the message: {}", errno_text()));
      return;
    }
    connection.received += static_cast<std::size_t>(got);
    if (connection.received < connection.message.size()) return;
    if (connection.message.size() == kHeaderBytes) {
      Reader header(connection.message);
      header.u32();
      const std::uint32_t body_bytes = *header.u32();
      // Checked before anything of that size is allocated.
      if (body_bytes > kMaxLaunchRequestBytes - kHeaderBytes) {
        refuse(connection, fmt::format("it announces {} bytes, more than {}",
                                       std::size_t{body_bytes} + kHeaderBytes, kMaxLaunchRequestBytes));
        return;
      }
      connection.message.resize(kHeaderBytes + body_bytes);
      if (body_bytes > 0) return;
    }
    auto request = decode_launch_request(connection.message);
    if (request) {
      deliveries_->add(std::move(*request));
    } else {
      log::warn(kTarget, "Refused a launch hand-over: {}", request.error());
    }
    connection.socket.reset();
  }

  static void refuse(Connection& connection, const std::string& why) {
    log::warn(kTarget, "Refused a launch hand-over: {}", why);
    connection.socket.reset();
  }

  int listener_;
  int wake_;
  std::shared_ptr<Deliveries> deliveries_;
  std::vector<Connection> open_;
  std::optional<SteadyClock::time_point> resting_until_;
  bool accept_failure_reported_ = false;
  bool poll_failure_reported_ = false;
  bool thread_failure_reported_ = false;
  bool full_reported_ = false;
};

}  // namespace

LaunchRequest fit_launch_request(const LaunchRequest& request) {
  LaunchRequest fitted{{}, request.cwd};
  // The header, the argument count and the working directory's length.
  std::size_t used = kHeaderBytes + 8 + utf8::lossy(request.cwd).size();
  if (used > kMaxLaunchRequestBytes) {
    log::warn(kTarget, "Left the working directory out of the hand-over, which holds at most {} bytes",
              kMaxLaunchRequestBytes);
    fitted.cwd.clear();
    used = kHeaderBytes + 8;
  }
  for (std::size_t i = 0; i < request.args.size(); ++i) {
    const std::size_t bytes = 4 + utf8::lossy(request.args[i]).size();
    if (used + bytes <= kMaxLaunchRequestBytes) {
      fitted.args.push_back(request.args[i]);
      used += bytes;
      continue;
    }
    // Left empty rather than removed, so that the arguments after it keep their places. The text
    // is not logged: it may hold a token.
    log::warn(kTarget, "Left argument {} ({} bytes) out of the hand-over, which holds at most {} bytes", i,
              request.args[i].size(), kMaxLaunchRequestBytes);
    if (used + 4 > kMaxLaunchRequestBytes) break;
    fitted.args.emplace_back();
    used += 4;
  }
  return fitted;
}

tl::expected<std::string, std::string> encode_launch_request(const LaunchRequest& request) {
  std::string body;
  append_u32(body, static_cast<std::uint32_t>(request.args.size()));
  for (const auto& arg : request.args) append_text(body, utf8::lossy(arg));
  append_text(body, utf8::lossy(request.cwd));
  if (body.size() > kMaxLaunchRequestBytes - kHeaderBytes) {
    return failure("the launch request takes {} bytes, more than {}", body.size() + kHeaderBytes,
                   kMaxLaunchRequestBytes);
  }
  std::string message;
  append_u32(message, kLaunchRequestVersion);
  append_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

tl::expected<LaunchRequest, std::string> decode_launch_request(std::string_view message) {
  if (message.size() > kMaxLaunchRequestBytes) return failure("more than {} bytes", kMaxLaunchRequestBytes);
  Reader reader(message);
  const auto version = reader.u32();
  const auto body_bytes = reader.u32();
  if (!version || !body_bytes) return failure("a truncated header");
  if (*version != kLaunchRequestVersion) return failure("unsupported version {}", *version);
  if (*body_bytes != reader.remaining()) {
    return failure("a body of {} bytes where {} were announced", reader.remaining(), *body_bytes);
  }
  const auto count = reader.u32();
  // Every argument takes at least its 4-byte length, which bounds the count before allocating.
  if (!count || *count > reader.remaining() / 4) return failure("an impossible argument count");
  LaunchRequest request;
  request.args.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = reader.text();
    if (!arg) return failure("a truncated argument");
    request.args.push_back(std::move(*arg));
  }
  auto cwd = reader.text();
  if (!cwd) return failure("a truncated working directory");
  if (reader.remaining() != 0) return failure("{} bytes after the working directory", reader.remaining());
  request.cwd = std::move(*cwd);
  const auto is_text = [](const std::string& text) { return utf8::is_valid(text); };
  if (!std::ranges::all_of(request.args, is_text) || !is_text(request.cwd))
    return failure("text that is not UTF-8");
  return request;
}

tl::expected<fs::path, std::string> default_runtime_dir() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && fs::path(runtime_dir).is_absolute()) return fs::path(runtime_dir);
  return fallback_runtime_dir("/tmp");
}

tl::expected<fs::path, std::string> fallback_runtime_dir(const fs::path& parent) {
  const uid_t uid = ::geteuid();
  const fs::path dir = parent / fmt::format("tolvin-pellarine-{}", uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failure("cannot create {}: {}", dir, errno_text());
  // Checked on what was opened, without following a symlink.
  const Fd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return failure("{} is not a plain directory: {}", dir, errno_text());
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return failure("cannot inspect {}: {}", dir, errno_text());
  if (status.st_uid != uid) return failure("{} belongs to user {}", dir, status.st_uid);
  if ((status.st_mode & 077) != 0)
    return failure("{} is open to other users (mode {:o})", dir, status.st_mode & 0777);
  return dir;
}

struct SingleInstance::State {
  fs::path lock_path;
  fs::path socket_path;
  Fd lock;  // declared first so that it is released last
  Fd listener;
  Fd wake;
  std::shared_ptr<Deliveries> deliveries;
  std::jthread accepting;
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
  release();
}

fs::path SingleInstance::lock_path(const fs::path& runtime_dir) {
  return runtime_dir / "com.tolvin.pellarine.lock";
}

fs::path SingleInstance::socket_path(const fs::path& runtime_dir) {
  return runtime_dir / "com.tolvin.pellarine.sock";
}

tl::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const fs::path& runtime_dir, const LaunchRequest& own, std::chrono::milliseconds answer_wait) {
  // The lock is decided before anything else that can fail: a launch that finds an instance
  // never goes on as a second one, whatever its arguments.
  const fs::path socket = socket_path(runtime_dir);
  std::optional<std::string> message;
  const auto deadline = SteadyClock::now() + answer_wait;
  for (;;) {
    auto lock = try_lock(lock_path(runtime_dir));
    if (!lock) return tl::make_unexpected(lock.error());
    if (*lock) {
      auto listener = listening_socket(socket);
      if (!listener) return tl::make_unexpected(listener.error());
      Fd wake(::eventfd(0, EFD_CLOEXEC));
      if (!wake) return failure("cannot create an event file descriptor: {}", errno_text());
      auto state = std::make_unique<State>(State{
          lock_path(runtime_dir), socket, std::move(**lock), std::move(*listener), std::move(wake), {}, {}});
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
    }
    if (!message) {
      auto encoded = encode_launch_request(fit_launch_request(own));
      if (!encoded) return tl::make_unexpected(encoded.error());
      message = std::move(*encoded);
    }
    const auto delivery = hand_over(socket, *message);
    if (!delivery) return tl::make_unexpected(delivery.error());
    if (*delivery == Delivery::Delivered) return std::unique_ptr<SingleInstance>();
    if (SteadyClock::now() >= deadline) {
      return failure("another process holds {} but does not answer on {}", lock_path(runtime_dir), socket);
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SingleInstance::listen(std::function<void(LaunchRequest)> on_launch) {
  if (!state_ || state_->deliveries) return;
  Fd room(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!room) {
    log::error(kTarget, "Not listening for later launches: cannot create an event file descriptor: {}",
               errno_text());
    return;
  }
  auto deliveries = std::make_shared<Deliveries>(std::move(on_launch), std::move(room));
  try {
    state_->accepting =
        std::jthread([listener = state_->listener.get(), wake = state_->wake.get(), deliveries] {
          name_this_thread("single-instance");
          HandOverServer(listener, wake, deliveries).serve_until_woken();
        });
  } catch (const std::system_error& error) {
    deliveries->stop();
    log::error(kTarget, "Not listening for later launches: cannot start a thread: {}", error.what());
    return;
  }
  state_->deliveries = std::move(deliveries);
}

void SingleInstance::release() {
  if (!state_) return;
  if (state_->accepting.joinable()) {
    ::eventfd_write(state_->wake.get(), 1);
    state_->accepting.join();
  }
  if (state_->deliveries) state_->deliveries->stop();
  // Both files go while the lock is still held, so no later instance loses its own.
  state_->listener.reset();
  ::unlink(state_->socket_path.c_str());
  ::unlink(state_->lock_path.c_str());
  state_.reset();
}

}  // namespace tolvin::platform

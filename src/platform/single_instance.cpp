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
// A hand-over is a few hundred bytes from a local process; a sender that takes longer is dropped
// so that the next one is served.
constexpr auto kReceiveTimeout = std::chrono::seconds(2);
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
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

bool signalled(int wake) {
  pollfd poll_wake{wake, POLLIN, 0};
  return ::poll(&poll_wake, 1, 0) > 0;
}

// Fills `out` from the socket before `deadline`, unless `wake` is signalled first.
tl::expected<void, std::string> read_exact(int socket, int wake, SteadyClock::time_point deadline, char* out,
                                           std::size_t size) {
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return failure("the message did not arrive in time");
    std::array<pollfd, 2> polled{pollfd{socket, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return failure("cannot wait for the message: {}", errno_text());
    if (polled[1].revents != 0) return failure("the instance is stopping");
    if (ready <= 0) continue;
    const ssize_t got = ::recv(socket, out, size, 0);
    if (got == 0) return failure("the connection ended before the whole message");
    if (got < 0 && errno != EINTR && errno != EAGAIN)
      return failure("cannot read the message: {}", errno_text());
    if (got < 0) continue;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

tl::expected<LaunchRequest, std::string> receive_launch(int socket, int wake) {
  const auto peer = peer_uid(socket);
  if (!peer) return tl::make_unexpected(peer.error());
  if (*peer != ::geteuid()) return failure("it comes from user {}", *peer);
  const auto deadline = SteadyClock::now() + kReceiveTimeout;
  std::string message(kHeaderBytes, '\0');
  if (auto header = read_exact(socket, wake, deadline, message.data(), kHeaderBytes); !header) {
    return tl::make_unexpected(header.error());
  }
  Reader header(message);
  header.u32();
  const std::uint32_t body_bytes = *header.u32();
  // Checked before anything of that size is allocated.
  if (body_bytes > kMaxLaunchRequestBytes - kHeaderBytes) {
    return failure("it announces {} bytes, more than {}", body_bytes + kHeaderBytes, kMaxLaunchRequestBytes);
  }
  message.resize(kHeaderBytes + body_bytes);
  if (auto body = read_exact(socket, wake, deadline, message.data() + kHeaderBytes, body_bytes); !body) {
    return tl::make_unexpected(body.error());
  }
  return decode_launch_request(message);
}

// Whether accepting failed for want of a resource that frees up later (descriptors, memory).
bool short_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void accept_hand_overs(int listener, int wake, const std::function<void(LaunchRequest)>& on_launch) {
  bool short_of_resources_reported = false;
  for (;;) {
    std::array<pollfd, 2> polled{pollfd{listener, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "Stopped listening for later launches: {}", errno_text());
      return;
    }
    if (polled[1].revents != 0) return;
    const Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection && short_of_resources(errno)) {
      if (!short_of_resources_reported) {
        log::warn(kTarget, "Cannot accept a later launch for now, trying again shortly: {}", errno_text());
        short_of_resources_reported = true;
      }
      // The waiting connection keeps the socket readable: polling again at once would spin.
      pollfd poll_wake{wake, POLLIN, 0};
      ::poll(&poll_wake, 1, static_cast<int>(kResourcePause.count()));
      continue;
    }
    if (!connection) continue;
    short_of_resources_reported = false;
    auto request = receive_launch(connection.get(), wake);
    if (!request) {
      if (signalled(wake)) return;
      log::warn(kTarget, "Refused a launch hand-over: {}", request.error());
      continue;
    }
    spawn("hand-over",
          [on_launch, request = std::move(*request)]() mutable { on_launch(std::move(request)); });
  }
}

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
          lock_path(runtime_dir), socket, std::move(**lock), std::move(*listener), std::move(wake), {}});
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
  if (!state_ || state_->accepting.joinable()) return;
  state_->accepting = std::jthread(
      [listener = state_->listener.get(), wake = state_->wake.get(), on_launch = std::move(on_launch)] {
        name_this_thread("single-instance");
        accept_hand_overs(listener, wake, on_launch);
      });
}

void SingleInstance::release() {
  if (!state_) return;
  if (state_->accepting.joinable()) {
    ::eventfd_write(state_->wake.get(), 1);
    state_->accepting.join();
  }
  // Both files go while the lock is still held, so no later instance loses its own.
  state_->listener.reset();
  ::unlink(state_->socket_path.c_str());
  ::unlink(state_->lock_path.c_str());
  state_.reset();
}

}  // namespace tolvin::platform

#include "platform/net_watcher.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/task.h"

namespace tolvin {

std::string debug_string(const NetChange& change) {
  return fmt::format("{}({}/{})", change.direction == NetChange::Direction::Up ? "Up" : "Down",
                     change.address, change.prefix_length);
}

namespace {

// Large enough for any datagram of the route family (the kernel's own limit is one page or 8 KiB).
constexpr std::size_t kReceiveBufferSize = std::size_t{32} * 1024;

std::string errno_text(std::string_view what, int error) {
  return fmt::format("{}: {}", what, std::generic_category().message(error));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// One address of one interface.
struct InterfaceAddress {
  unsigned interface_index;
  std::string address;
  std::uint8_t prefix_length;
  // clang-tidy 14 misreads the defaulted comparison as a literal 0 pointer.
  auto operator<=>(const InterfaceAddress&) const = default;  // NOLINT(modernize-use-nullptr)
};
using AddressSet = std::set<InterfaceAddress>;

tl::expected<UniqueFd, std::string> open_route_socket(std::uint32_t groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return tl::unexpected(errno_text("cannot open a netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return tl::unexpected(errno_text("cannot bind the netlink socket", errno));
  }
  return fd;
}

// The next datagram that the kernel sent; datagrams from any other sender are dropped. The
// error is an errno value.
tl::expected<std::size_t, int> receive_from_kernel(int fd,
                                                   std::array<unsigned char, kReceiveBufferSize>& buffer,
                                                   int flags) {
  while (true) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const auto size = ::recvfrom(fd, buffer.data(), buffer.size(), flags,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (size < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (sender.nl_pid == 0) return static_cast<std::size_t>(size);
  }
}

// Calls `visit(header, message_start)` for every complete message of a datagram. The buffer is
// read with memcpy: its messages carry no alignment guarantee for these structures.
template <class Visit>
void for_each_message(const unsigned char* data, std::size_t size, Visit&& visit) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header{};
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) return;
    visit(header, data + offset);
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
}

// The address that an RTM_NEWADDR or RTM_DELADDR message names, for IPv4 and IPv6.
std::optional<InterfaceAddress> read_address(const nlmsghdr& header, const unsigned char* message) {
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  ifaddrmsg info{};
  std::memcpy(&info, message + NLMSG_HDRLEN, sizeof info);
  const std::size_t address_size = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
  if (address_size == 0) return std::nullopt;

  const unsigned char* local = nullptr;
  const unsigned char* peer_or_local = nullptr;
  for (std::size_t offset = NLMSG_SPACE(sizeof(ifaddrmsg)); offset + sizeof(rtattr) <= header.nlmsg_len;) {
    rtattr attribute{};
    std::memcpy(&attribute, message + offset, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > header.nlmsg_len - offset) break;
    if (attribute.rta_len - RTA_LENGTH(0) >= address_size) {
      if (attribute.rta_type == IFA_LOCAL) local = message + offset + RTA_LENGTH(0);
      if (attribute.rta_type == IFA_ADDRESS) peer_or_local = message + offset + RTA_LENGTH(0);
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is this machine's own address.
  const unsigned char* address = local != nullptr ? local : peer_or_local;
  if (address == nullptr) return std::nullopt;

  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), address, address_size);
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (::inet_ntop(info.ifa_family, bytes.data(), text.data(), text.size()) == nullptr) return std::nullopt;
  return InterfaceAddress{info.ifa_index, text.data(), info.ifa_prefixlen};
}

// Every address of every interface, from one RTM_GETADDR dump.
tl::expected<AddressSet, std::string> dump_addresses() {
  auto socket = open_route_socket(0);
  if (!socket) return tl::unexpected(socket.error());

  struct {
    nlmsghdr header{};
    ifaddrmsg body{};
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket->get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return tl::unexpected(errno_text("cannot request the interface addresses", errno));
  }

  AddressSet addresses;
  std::optional<std::string> failure;
  bool done = false;
  std::array<unsigned char, kReceiveBufferSize> buffer{};
  while (!done && !failure) {
    const auto size = receive_from_kernel(socket->get(), buffer, 0);
    if (!size) return tl::unexpected(errno_text("cannot read the interface addresses", size.error()));
    for_each_message(buffer.data(), *size, [&](const nlmsghdr& header, const unsigned char* message) {
      if (header.nlmsg_type == NLMSG_DONE) {
        done = true;
      } else if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (header.nlmsg_len >= NLMSG_LENGTH(sizeof error))
          std::memcpy(&error, message + NLMSG_HDRLEN, sizeof error);
        failure = errno_text("the kernel refused the address dump", -error.error);
      } else if (header.nlmsg_type == RTM_NEWADDR) {
        if (auto address = read_address(header, message)) addresses.insert(std::move(*address));
      }
    });
  }
  if (failure) return tl::unexpected(*failure);
  return addresses;
}

class NetlinkWatcher final : public NetWatcher {
 public:
  NetlinkWatcher(UniqueFd events, UniqueFd wake) : events_(std::move(events)), wake_(std::move(wake)) {}

  ~NetlinkWatcher() override {
    const std::uint64_t one = 1;
    if (thread_.joinable()) {
      // An eventfd write of 1 cannot fail short of a counter overflow.
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  NetlinkWatcher(const NetlinkWatcher&) = delete;
  NetlinkWatcher& operator=(const NetlinkWatcher&) = delete;

  // Takes the addresses present now as the first Up events, then follows changes.
  void start(AddressSet present) {
    report_differences(std::move(present));
    thread_ = std::thread([this] {
      name_this_thread("net-watcher");
      run();
    });
  }

  std::optional<NetWatchResult> next(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return std::nullopt;
    return pop();
  }

  std::optional<NetWatchResult> try_next() override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return pop();
  }

 private:
  NetWatchResult pop() {
    auto result = std::move(queue_.front());
    queue_.pop_front();
    return result;
  }

  void push(NetWatchResult result) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(result));
    }
    ready_.notify_all();
  }

  void report(NetChange::Direction direction, const InterfaceAddress& address) {
    push(NetChange{direction, address.address, address.prefix_length});
  }

  // Reports what went away and what appeared since the last known set, then keeps `current`.
  void report_differences(AddressSet current) {
    for (const auto& address : known_) {
      if (!current.contains(address)) report(NetChange::Direction::Down, address);
    }
    for (const auto& address : current) {
      if (!known_.contains(address)) report(NetChange::Direction::Up, address);
    }
    known_ = std::move(current);
  }

  void apply(const nlmsghdr& header, const unsigned char* message) {
    if (header.nlmsg_type != RTM_NEWADDR && header.nlmsg_type != RTM_DELADDR) return;
    auto address = read_address(header, message);
    if (!address) return;
    // The kernel repeats RTM_NEWADDR for flag and lifetime updates; only set changes count.
    if (header.nlmsg_type == RTM_NEWADDR) {
      if (known_.insert(*address).second) report(NetChange::Direction::Up, *address);
    } else if (known_.erase(*address) != 0) {
      report(NetChange::Direction::Down, *address);
    }
  }

  // Reads until nothing is queued; a further overflow meanwhile is covered by the dump to come.
  void discard_queued(std::array<unsigned char, kReceiveBufferSize>& buffer) {
    while (true) {
      const auto size = receive_from_kernel(events_.get(), buffer, MSG_DONTWAIT);
      if (!size && size.error() != ENOBUFS) return;
    }
  }

  void run() {
    std::array<pollfd, 2> watched{{{events_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    std::array<unsigned char, kReceiveBufferSize> buffer{};
    while (true) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return push(tl::unexpected(errno_text("network watcher stopped", errno)));
      }
      if (watched[1].revents != 0) return;
      const auto size = receive_from_kernel(events_.get(), buffer, MSG_DONTWAIT);
      if (!size) {
        if (size.error() == EAGAIN || size.error() == EWOULDBLOCK) continue;
        if (size.error() != ENOBUFS) {
          return push(tl::unexpected(errno_text("network watcher stopped", size.error())));
        }
        // The socket overflowed and events were lost. What is still queued predates the loss: applied
        // on top of a fresh view it would bring back addresses that are gone. Drop it all first,
        // then compare against a fresh dump.
        discard_queued(buffer);
        auto current = dump_addresses();
        if (current) {
          report_differences(std::move(*current));
        } else {
          push(tl::unexpected(current.error()));
        }
        continue;
      }
      for_each_message(buffer.data(), *size,
                       [&](const nlmsghdr& header, const unsigned char* message) { apply(header, message); });
    }
  }

  UniqueFd events_;
  UniqueFd wake_;
  AddressSet known_;  // only the watcher thread touches it once started
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<NetWatchResult> queue_;
  std::thread thread_;
};

}  // namespace

tl::expected<std::unique_ptr<NetWatcher>, std::string> create_net_watcher() {
  // Subscribe before the dump so that no change falls between the two; the set comparison
  // drops the events that the dump already shows.
  auto events = open_route_socket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
  if (!events) return tl::unexpected(events.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return tl::unexpected(errno_text("cannot create an eventfd", errno));
  auto present = dump_addresses();
  if (!present) return tl::unexpected(present.error());

  auto watcher = std::make_unique<NetlinkWatcher>(std::move(*events), std::move(wake));
  watcher->start(std::move(*present));
  return watcher;
}

}  // namespace tolvin

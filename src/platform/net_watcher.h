#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvin {

// An interface address that appeared (Up) or went away (Down).
struct NetChange {
  enum class Direction { Up, Down };
  Direction direction;
  std::string address;  // IPv4 dotted or IPv6 text form
  std::uint8_t prefix_length;

  bool operator==(const NetChange&) const = default;
};

// The diagnostic form: "Up(192.168.1.20/24)", "Down(fe80::1/64)".
std::string debug_string(const NetChange& change);

// An event, or an error with its display text.
using NetWatchResult = tl::expected<NetChange, std::string>;

// Follows the machine's interface addresses on a thread of its own and queues a change for
// every address that appears or goes away. A new watcher already holds an Up for every address
// present at its creation. Destroying the watcher stops it.
class NetWatcher {
 public:
  virtual ~NetWatcher() = default;
  // Waits for the next result; none only when `stop` was requested first.
  virtual std::optional<NetWatchResult> next(std::stop_token stop) = 0;
  // The next queued result without waiting; none when nothing is ready.
  virtual std::optional<NetWatchResult> try_next() = 0;
};

using NetWatcherFactory = std::function<tl::expected<std::unique_ptr<NetWatcher>, std::string>()>;

// The operating system's watcher (rtnetlink address events on Linux).
tl::expected<std::unique_ptr<NetWatcher>, std::string> create_net_watcher();

}  // namespace tolvin

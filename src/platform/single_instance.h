#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// One running instance per user. A lock file decides which process is the instance; the
// instance listens on a Unix socket beside it, and a later launch hands its arguments and
// working directory over through that socket and ends.
namespace tolvin::platform {

struct LaunchRequest {
  std::vector<std::string> args;  // the program path first
  std::string cwd;

  bool operator==(const LaunchRequest&) const = default;
};

inline constexpr std::uint32_t kLaunchRequestVersion = 1;
inline constexpr std::size_t kMaxLaunchRequestBytes = std::size_t{64} * 1024;
// Hand-over connections read at once; further ones are closed at once, so that a flood of them
// cannot exhaust the instance.
inline constexpr std::size_t kMaxHandOverConnections = 64;

// The message of a hand-over, at most kMaxLaunchRequestBytes: version and body length (4 bytes
// each, little-endian), then the body: the number of arguments, each argument, then the working
// directory, every text as a 4-byte length and its bytes. Texts are sent as UTF-8; ill-formed
// sequences are replaced by U+FFFD. Fails when the message would be too large.
tl::expected<std::string, std::string> encode_launch_request(const LaunchRequest& request);

// `request` cut to what one message carries: an argument that does not fit is sent empty (so that
// the others keep their places) and a working directory that does not fit is left out, each with
// a Warn line that names it by its place and size.
LaunchRequest fit_launch_request(const LaunchRequest& request);

// The request of one whole message; refuses anything that encode_launch_request cannot produce.
tl::expected<LaunchRequest, std::string> decode_launch_request(std::string_view message);

// $XDG_RUNTIME_DIR, or when it is unset the private directory in /tmp (fallback_runtime_dir).
tl::expected<std::filesystem::path, std::string> default_runtime_dir();

// <parent>/tolvin-pellarine-<uid>, created with mode 0700 when missing; refused unless it is a
// directory (not a symlink) that belongs to this user and that nobody else may enter.
tl::expected<std::filesystem::path, std::string> fallback_runtime_dir(const std::filesystem::path& parent);

class SingleInstance {
 public:
  static std::filesystem::path lock_path(const std::filesystem::path& runtime_dir);
  static std::filesystem::path socket_path(const std::filesystem::path& runtime_dir);

  // Either this process becomes the instance (returns the guard, whose socket already queues
  // hand-overs), whatever `own` holds, or it hands `own` over to the running instance, cut to fit
  // one message (returns nullptr; the caller exits 0). While another process holds the lock but does not
  // answer yet, connecting is retried for `answer_wait`. An error text when neither works.
  static tl::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& runtime_dir, const LaunchRequest& own,
      std::chrono::milliseconds answer_wait = std::chrono::seconds(3));

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Starts accepting hand-overs (once). One thread serves every connection together, each within
  // a time limit of its own; `on_launch` runs for each hand-over in turn, in the order they were
  // received, on one other thread that exists while hand-overs wait. Hand-overs from another user
  // and malformed messages are refused and logged. When the serving thread cannot be started, that
  // is logged and nothing listens; a delivering thread that cannot be started is tried again.
  void listen(std::function<void(LaunchRequest)> on_launch);

  // Stops listening, removes the socket and the lock file, and releases the lock. Also done by
  // the destructor. Hand-overs not yet delivered are dropped; one being delivered finishes on its
  // own thread, and none starts after this.
  void release();

 private:
  struct State;
  explicit SingleInstance(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tolvin::platform

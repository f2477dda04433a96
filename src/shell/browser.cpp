#include "shell/browser.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/task.h"

extern char** environ;

namespace tolvin {
namespace {

// The desktop's openers, tried in this order; the next one only when the previous is not installed.
const std::array<std::vector<const char*>, 2> kOpeners = {{{"xdg-open"}, {"gio", "open"}}};

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

// Only an absolute URL goes on the opener's command line: one that starts with a scheme cannot be
// read as one of the opener's options, and control characters have no place in a link.
std::optional<std::string> refusal(std::string_view url) {
  const auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  };
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(url[0])) == 0)
    return "the link is not an absolute URL";
  for (const char c : url.substr(0, colon)) {
    if (!is_scheme_char(c)) return "the link is not an absolute URL";
  }
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return "the link holds a control character";
  }
  return std::nullopt;
}

// Starts `argv` found through PATH; its process id, or the OS error of the start (glibc's
// posix_spawnp reports a failed exec too).
tl::expected<pid_t, int> start_child(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser that the opener may start outlives this program: it must hold none of its files,
  // sockets or pipes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // This program ignores SIGPIPE (a closed standard output); the child starts with the default.
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, argv.front(), &actions, &attributes, const_cast<char* const*>(argv.data()), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return tl::unexpected(failed);
  return pid;
}

// Waits for the child and reaps it; success when it exited with status 0.
ShellResult<void> await_child(pid_t pid, const std::string& name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return tl::unexpected(
          ShellError{fmt::format("cannot learn how {} ended: {}", name, os_error_text(errno))});
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return tl::unexpected(ShellError{fmt::format("{} exited with status {}", name, WEXITSTATUS(status))});
  return tl::unexpected(ShellError{
      fmt::format("{} was ended by signal {} ({})", name, WTERMSIG(status), sigdescr_np(WTERMSIG(status)))});
}

}  // namespace

void open_in_browser(std::string_view url, BrowserOutcome done) {
  if (auto refused = refusal(url)) {
    done(tl::unexpected(ShellError{*refused}));
    return;
  }
  const std::string link(url);
  int first_failure = 0;
  for (const auto& opener : kOpeners) {
    auto argv = opener;
    argv.push_back(link.c_str());
    argv.push_back(nullptr);
    const auto child = start_child(argv);
    if (child) {
      spawn("browser", [pid = *child, name = std::string(opener.front()), done = std::move(done)] {
        done(await_child(pid, name));
      });
      return;
    }
    if (first_failure == 0) first_failure = child.error();
    if (child.error() != ENOENT) break;
  }
  done(tl::unexpected(ShellError{
      fmt::format("cannot start {}: {}", kOpeners.front().front(), os_error_text(first_failure))}));
}

}  // namespace tolvin

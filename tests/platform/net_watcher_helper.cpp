// Test helper: net_watcher_helper
// Creates the real network watcher, takes the addresses present at its creation, prints "ready",
// then prints every later result as one line (the diagnostic form, or "error: ..."), until it is
// killed. A test can stop and continue this process to hold the watcher's reader still.
#include <cstdio>
#include <stop_token>
#include <string>

#include "platform/net_watcher.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto watcher = tolvin::create_net_watcher();
  if (!watcher) {
    say("error: " + watcher.error());
    return 1;
  }
  while ((*watcher)->try_next()) {
  }
  say("ready");
  const std::stop_source never;
  while (const auto result = (*watcher)->next(never.get_token())) {
    say(*result ? tolvin::debug_string(**result) : "error: " + result->error());
  }
  return 0;
}

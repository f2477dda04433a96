// Test helper: single_instance_helper <runtime dir> [arguments...]
// Becomes the instance (prints "instance", then one JSON line per hand-over received, until its
// standard input ends) or hands its own arguments and working directory over (prints
// "handed-over", exits 0). On an error it prints "error: ..." and exits 1.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/single_instance.h"

namespace {

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using tolvin::platform::LaunchRequest;
  if (argc < 2) return 2;
  LaunchRequest own{{argv[0]}, std::filesystem::current_path().string()};
  for (int i = 2; i < argc; ++i) own.args.emplace_back(argv[i]);

  auto instance = tolvin::platform::SingleInstance::acquire(argv[1], own);
  if (!instance) {
    say("error: " + instance.error());
    return 1;
  }
  if (!*instance) {
    say("handed-over");
    return 0;
  }
  // Said before listening, so that it comes before any hand-over (they queue on the socket).
  say("instance");
  (*instance)->listen([](LaunchRequest request) {
    say(nlohmann::json{{"args", request.args}, {"cwd", request.cwd}}.dump());
  });
  char ignored = 0;
  while (::read(STDIN_FILENO, &ignored, 1) > 0) {
  }
  (*instance)->release();
  return 0;
}

/*
 * Resolves the user's home and XDG base directories from the environment, falling back to the
 * account database and finally to the root directory.
 */
#include "platform/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tolvin::platform {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* account = getpwuid(geteuid());
  return account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "/";
}

std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& under_home) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative value falls back to the directory under home_dir().
  if (value != nullptr && std::filesystem::path(value).is_absolute()) return value;
  return home_dir() / under_home;
}

}  // namespace tolvin::platform

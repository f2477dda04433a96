#pragma once

#include <filesystem>

// The user's XDG base directories.
namespace tolvin::platform {

// $HOME, or the home directory of the user's account entry when it is unset.
std::filesystem::path home_dir();

// The directory that the environment variable `variable` names when it holds an absolute path
// (XDG says to ignore relative ones), otherwise `under_home` in the home directory.
std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& under_home);

}  // namespace tolvin::platform

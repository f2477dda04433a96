#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Launch at login through an XDG autostart entry.
namespace tolvin::platform {

inline constexpr std::string_view kAutostartEntryName = "com.tolvin.pellarine.desktop";

// $XDG_CONFIG_HOME, by default ~/.config.
std::filesystem::path default_config_home();

// `argument` as one argument of a desktop entry's Exec key, as written in the file: quoted and
// escaped so that blanks, quotes, '$', '`', '\' and '%' reach the program unchanged. Fails for
// text that a desktop entry cannot carry (ill-formed UTF-8, control characters other than tab,
// newline and carriage return).
tl::expected<std::string, std::string> desktop_exec_argument(std::string_view argument);

// Writes <config_home>/autostart/com.tolvin.pellarine.desktop, which starts the absolute path
// `executable` at login, as a new file renamed into place (so a reader never sees half a file).
tl::expected<void, std::string> enable_autostart(const std::filesystem::path& executable,
                                                 const std::filesystem::path& config_home);

}  // namespace tolvin::platform

#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "enrollment/install_values.h"

namespace tolvin {

// An argument list read as an install command: "install" followed by "--enrollment-key" and
// "--user-email", each with its value.
struct InstallCommand {
  struct NotInstall {
    bool operator==(const NotInstall&) const = default;
  };
  // Both values present after trimming.
  struct Install {
    InstallValues values;
    std::vector<std::string> unknown_flags;
    bool operator==(const Install&) const = default;
  };
  // The enrollment key or the user e-mail (or both) missing.
  struct Incomplete {
    std::vector<std::string> unknown_flags;
    bool operator==(const Incomplete&) const = default;
  };

  std::variant<NotInstall, Install, Incomplete> command;

  // Shows the key only masked, the e-mail never, and no flag's text after its "=".
  void log() const;

  bool operator==(const InstallCommand&) const = default;
};

// `args` starts with the program path. Every list yields one of the three variants.
InstallCommand parse_install_command(std::vector<std::string> args);
// Replaces with "*" every byte of `args` that may be a secret of an install command: the values
// that parse_install_command reads for the enrollment key and the user e-mail, and whatever
// follows the first "=" of an option written with one. Nothing changes when `args` is no install
// command; every argument keeps its length.
void mask_install_secrets(std::vector<std::string>& args);

// The process's own arguments, each converted to UTF-8 lossily.
InstallCommand parse_install_command(int argc, const char* const* argv);

// The text without Unicode White_Space at either end; absent when nothing remains.
std::optional<std::string> trimmed(std::optional<std::string> text);

}  // namespace tolvin

/*
 * Reads the process arguments as an install command (enrollment key and user e-mail), trims both
 * values of Unicode white space, masks their bytes in place, and logs the outcome without exposing
 * secrets. parse_install_command and mask_install_secrets walk the arguments the same way: from
 * index 2, the element after any argument is consumed as its value unless it starts with "--".
 * Keeping both walks identical is what keeps masking in step with parsing. The argc/argv overload
 * converts each argument to UTF-8 lossily, then hands the vector to the main parser.
 */
#include "enrollment/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "runtime/log.h"
#include "runtime/utf8.h"
#include "service/token_store.h"

namespace tolvin {
namespace {

constexpr std::string_view kTarget = "tolvin_pellarine_lib::cli";
constexpr std::string_view kKeyOption = "--enrollment-key";
constexpr std::string_view kEmailOption = "--user-email";

// The UTF-8 form of every character with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Anything starting with "--" counts, including "--" alone and "--name=value"; such an element is
// never consumed as a value.
bool is_option(std::string_view arg) {
  return arg.starts_with("--");
}

enum class End { Front, Back };

// Removes one white-space character at that end of `text`; false when there is none.
bool strip_white_space(std::string_view& text, End end) {
  // UTF-8 encodings are prefix-free and suffix-free, so at most one entry can match at either end
  // and the order of this list does not matter.
  for (auto space : kWhiteSpace) {
    if (end == End::Front && text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
    if (end == End::Back && text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

// A flag as it may be logged: whatever follows its first "=" may be a secret.
std::string_view loggable_flag(std::string_view flag) {
  const auto equals = flag.find('=');
  // Example: "--token=abc" yields "--token=", and a flag without "=" comes back whole.
  return equals == std::string_view::npos ? flag : flag.substr(0, equals + 1);
}

void log_unknown_flags(const std::vector<std::string>& flags) {
  if (flags.empty()) return;
  std::vector<std::string_view> shown;
  shown.reserve(flags.size());
  for (const auto& flag : flags) shown.push_back(loggable_flag(flag));
  log::info(kTarget, "Ignoring unknown install flags: {}", fmt::join(shown, " "));
}

}  // namespace

std::optional<std::string> trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (strip_white_space(rest, End::Front)) {
  }
  while (strip_white_space(rest, End::Back)) {
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

InstallCommand parse_install_command(std::vector<std::string> args) {
  // args[0] is the program path, so a list shorter than two, or one whose second element is not
  // exactly "install", is no install command.
  if (args.size() < 2 || args[1] != "install") return {InstallCommand::NotInstall{}};

  std::optional<std::string> key;
  std::optional<std::string> email;
  std::vector<std::string> unknown_flags;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string& arg = args[i];
    // A value is the single next element, and never one that looks like an option.
    std::optional<std::string> value;
    // Any argument consumes the following non-option element, even an unknown flag or a stray
    // word. Example: "--user-email --enrollment-key K" leaves the e-mail without a value and gives
    // the key "K".
    if (i + 1 < args.size() && !is_option(args[i + 1])) value = std::move(args[++i]);

    if (arg == kEmailOption) {
      // A repeated option overwrites the earlier value, with absent when the later occurrence has
      // no value.
      email = std::move(value);
    } else if (arg == kKeyOption) {
      key = std::move(value);
    } else if (is_option(arg)) {
      // Elements that are neither options nor consumed values are dropped silently.
      unknown_flags.push_back(std::move(arg));
    }
  }

  // Trimming happens before the presence check, so a value of only white space counts as missing
  // and gives Incomplete.
  key = trimmed(std::move(key));
  email = trimmed(std::move(email));
  if (key && email) {
    return {InstallCommand::Install{{std::move(*key), std::move(*email)}, std::move(unknown_flags)}};
  }
  return {InstallCommand::Incomplete{std::move(unknown_flags)}};
}

void mask_install_secrets(std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "install") return;
  const auto mask = [](std::string& text, std::size_t from) {
    std::fill(text.begin() + from, text.end(), '*');
  };
  // The same walk as parse_install_command's: an option's value is the next element unless that
  // looks like an option.
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string& arg = args[i];
    // Any option, known or not, is masked after its first "=", e.g. "--enrollment-key=abc" becomes
    // "--enrollment-key=***".
    if (const auto equals = arg.find('='); is_option(arg) && equals != std::string::npos)
      mask(arg, equals + 1);
    // Advancing past the next element for every argument, not only the known options, mirrors
    // parse_install_command's consumption of values.
    if (i + 1 >= args.size() || is_option(args[i + 1])) continue;
    if (arg == kKeyOption || arg == kEmailOption) mask(args[i + 1], 0);
    ++i;
  }
}

InstallCommand parse_install_command(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(utf8::lossy(argv[i]));
  return parse_install_command(std::move(args));
}

void InstallCommand::log() const {
  if (const auto* install = std::get_if<Install>(&command)) {
    // The e-mail is never logged; the key appears only through mask_token. A NotInstall command
    // logs nothing.
    log::info(kTarget, "Install command received (key {})", mask_token(install->values.enrollment_key));
    log_unknown_flags(install->unknown_flags);
  } else if (const auto* incomplete = std::get_if<Incomplete>(&command)) {
    log::error(kTarget, "Install command ignored: {} and {} are both required", kKeyOption, kEmailOption);
    log_unknown_flags(incomplete->unknown_flags);
  }
}

}  // namespace tolvin

// Parses every input as an argument list (NUL-separated, the program path first) and holds the
// result against the install command's rules. Its log never depends on the user e-mail or on what
// follows a flag's "=".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enrollment/cli.h"
#include "fuzz/fuzz_check.h"
#include "runtime/log.h"

namespace tolvin {
namespace {

constexpr std::string_view kKeyOption = "--enrollment-key";
constexpr std::string_view kEmailOption = "--user-email";

class LogLines final : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message) override {
    lines.push_back(fmt::format("{} {}: {}", log::level_name(level), target, message));
  }
  std::vector<std::string> lines;
};

std::vector<std::string> arguments_of(std::string_view input) {
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto end = input.find('\0', start);
    args.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return args;
    start = end + 1;
  }
}

// The unknown flags of an install command, complete or not; nullptr for no install command.
template <typename Command>  // InstallCommand, const or not
auto unknown_flags_of(Command& command)
    -> decltype(&std::get<InstallCommand::Incomplete>(command.command).unknown_flags) {
  if (auto* install = std::get_if<InstallCommand::Install>(&command.command)) return &install->unknown_flags;
  if (auto* incomplete = std::get_if<InstallCommand::Incomplete>(&command.command))
    return &incomplete->unknown_flags;
  return nullptr;
}

// A value never begins with two hyphens, so every such argument after "install" that is neither
// option is an unknown flag.
std::vector<std::string> expected_unknown_flags(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i].starts_with("--") && args[i] != kKeyOption && args[i] != kEmailOption)
      flags.push_back(args[i]);
  }
  return flags;
}

// An install value is a trimmed, non-empty value argument.
bool is_value_from(const std::string& value, const std::vector<std::string>& args) {
  return !value.empty() && trimmed(value) == value &&
         std::any_of(args.begin() + 3, args.end(),
                     [&](const std::string& arg) { return trimmed(arg) == value; });
}

// The command with the e-mail and every flag's text after its "=" replaced.
InstallCommand with_secrets_replaced(InstallCommand command) {
  if (auto* install = std::get_if<InstallCommand::Install>(&command.command))
    install->values.user_email = "someone.else@example.invalid";
  if (auto* flags = unknown_flags_of(command)) {
    for (auto& flag : *flags) {
      if (const auto equals = flag.find('='); equals != std::string::npos)
        flag = flag.substr(0, equals + 1) + "other";
    }
  }
  return command;
}

std::vector<std::string> log_of(const InstallCommand& command, LogLines& sink) {
  sink.lines.clear();
  command.log();
  return sink.lines;
}

}  // namespace
}  // namespace tolvin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  static const auto sink = [] {
    auto lines = std::make_shared<LogLines>();
    log::add_sink(lines);
    return lines;
  }();
  const auto args = arguments_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto command = parse_install_command(args);

  const bool is_install = args.size() >= 2 && args[1] == "install";
  FUZZ_CHECK(std::holds_alternative<InstallCommand::NotInstall>(command.command) == !is_install);
  if (!is_install) return 0;
  FUZZ_CHECK(*unknown_flags_of(command) == expected_unknown_flags(args));
  if (const auto* install = std::get_if<InstallCommand::Install>(&command.command)) {
    FUZZ_CHECK(is_value_from(install->values.enrollment_key, args));
    FUZZ_CHECK(is_value_from(install->values.user_email, args));
  }
  FUZZ_CHECK(log_of(command, *sink) == log_of(with_secrets_replaced(command), *sink));
  return 0;
}

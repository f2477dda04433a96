/*
 * Writes an XDG autostart desktop entry that starts a given absolute executable at login.
 * enable_autostart rejects a relative path, turns the path into a quoted Exec value through
 * desktop_exec_argument, creates the autostart directory under the config home and hands the
 * finished entry text to replace_file. replace_file writes a hidden temporary file beside the
 * target and renames it over the target. Every failure comes back as a message string, not an
 * exception.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/xdg_dirs.h"
#include "runtime/utf8.h"

namespace tolvin::platform {
namespace {

namespace fs = std::filesystem;

// Bytes below 0x20 and 0x7f count as control; bytes of 0x80 and above, which make up multibyte
// UTF-8, do not.
bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Reads errno when called, so it has to run before any other call that may change errno.
std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}

// Delays the start a little so that the panel's tray is there when the icon is added.
std::string autostart_entry(std::string_view exec) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tolvin Pellarine\n"
      "Exec={}\n"
      "Icon=com.tolvin.pellarine\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-Delay=5\n"
      "X-KDE-autostart-after=panel\n"
      "X-LXQt-Need-Tray=true\n",
      exec);
}

// write may take only part of the text, so it loops on the rest; EINTR is retried, while an error
// or a zero-byte write returns false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new file beside `path`, filled, synced and renamed over it.
tl::expected<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  // mkostemp replaces the six X's with a unique suffix, and the leading dot hides the file; being
  // in the same directory keeps the rename on one file system, where it replaces the target in one
  // step.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return tl::make_unexpected(
        fmt::format("cannot create a file in {}: {}", path.parent_path(), errno_text()));
  std::string error;
  // The data is synced before the rename, so the name never points at a file whose contents have
  // not reached the disk.
  if (!write_all(fd, text) || ::fsync(fd) != 0) error = errno_text();
  // Only the first error is kept; a failed close is reported only when nothing failed before it.
  if (::close(fd) != 0 && error.empty()) error = errno_text();
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno_text();
  if (error.empty()) return {};
  ::unlink(temporary.c_str());
  return tl::make_unexpected(fmt::format("cannot write {}: {}", path, error));
}

}  // namespace

fs::path default_config_home() {
  return xdg_base_dir("XDG_CONFIG_HOME", ".config");
}

tl::expected<std::string, std::string> desktop_exec_argument(std::string_view argument) {
  if (!utf8::is_valid(argument)) return tl::make_unexpected(std::string("not valid UTF-8"));
  // Two layers: the argument is quoted for the Exec key ('"', '`', '$' and '\' escaped, '%'
  // doubled), then the whole value is escaped as a desktop-entry string ('\' doubled, line
  // breaks and tabs written as escapes), which readers undo first.
  std::string quoted = "\"";
  for (const char c : argument) {
    // For /opt/a$b the first layer gives "/opt/a\$b"; the second layer then doubles that
    // backslash, so the file holds "/opt/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Exec field codes begin with '%', so a literal '%' is written as '%%'.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        // Any other control byte fails the whole argument; 0x07, for example, gives "control
        // character 0x07".
        if (is_control(static_cast<unsigned char>(c))) {
          return tl::make_unexpected(fmt::format("control character {:#04x}", static_cast<unsigned char>(c)));
        }
        value += c;
    }
  }
  return value;
}

tl::expected<void, std::string> enable_autostart(const fs::path& executable, const fs::path& config_home) {
  if (!executable.is_absolute()) {
    return tl::make_unexpected(fmt::format("the executable path {} is not absolute", executable));
  }
  const auto exec = desktop_exec_argument(executable.string());
  if (!exec) {
    return tl::make_unexpected(fmt::format("the executable path {} cannot be written to a desktop entry: {}",
                                           executable, exec.error()));
  }
  const fs::path dir = config_home / "autostart";
  std::error_code failed;
  // Succeeds without error when the directory already exists.
  fs::create_directories(dir, failed);
  if (failed) return tl::make_unexpected(fmt::format("cannot create {}: {}", dir, failed.message()));
  return replace_file(dir / kAutostartEntryName, autostart_entry(*exec));
}

}  // namespace tolvin::platform

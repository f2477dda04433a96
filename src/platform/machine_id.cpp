#include "platform/machine_id.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvin {
namespace {

using Id128 = std::array<unsigned char, 16>;

// This application's fixed identity for deriving its machine identifier. It is not a secret: it
// keeps identifiers of different applications on one machine unrelated. Deriving it the way
// systemd's sd_id128_get_machine_app_specific() does gives the same value as
// `systemd-id128 machine-id --app-specific=51d8c3fd376648bf9a704f117301d598`.
constexpr Id128 kApplicationId = {0x51, 0xd8, 0xc3, 0xfd, 0x37, 0x66, 0x48, 0xbf,
                                  0x9a, 0x70, 0x4f, 0x11, 0x73, 0x01, 0xd5, 0x98};

std::optional<unsigned char> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned char>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<unsigned char>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned char>(digit - 'A' + 10);
  return std::nullopt;
}

// The file's content: 32 hexadecimal digits, optionally followed by a newline.
std::optional<Id128> parse_machine_id(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != 32) return std::nullopt;
  Id128 id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto high = hex_value(text[2 * i]);
    const auto low = hex_value(text[2 * i + 1]);
    if (!high || !low) return std::nullopt;
    id[i] = static_cast<unsigned char>(*high << 4 | *low);
  }
  return id;
}

Id128 application_specific(const Id128& machine) {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, machine.data(), machine.size());
  crypto_auth_hmacsha256_update(&state, kApplicationId.data(), kApplicationId.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);

  Id128 id{};
  std::copy_n(mac.begin(), id.size(), id.begin());
  // A random-based (version 4, RFC 4122 variant) UUID, as systemd makes it.
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_text(const Id128& id) {
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
      id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
      id[14], id[15]);
}

}  // namespace

tl::expected<std::string, std::string> machine_id(const std::filesystem::path& machine_id_file) {
  // Close-on-exec: the browser may be started from another thread meanwhile.
  const int file = ::open(machine_id_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return tl::unexpected(fmt::format("cannot read {}: {}", machine_id_file.string(), std::strerror(errno)));
  }
  // Anything longer than an id and its newline is malformed; no need to read more.
  std::array<char, 34> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(file, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) filled = buffer.size() + 1;  // marks the failure
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(file);
  if (filled > buffer.size()) return tl::unexpected(fmt::format("cannot read {}", machine_id_file.string()));

  const auto machine = parse_machine_id({buffer.data(), filled});
  if (!machine) {
    return tl::unexpected(
        fmt::format("{} is malformed: expected 32 hexadecimal digits", machine_id_file.string()));
  }
  if (std::all_of(machine->begin(), machine->end(), [](unsigned char byte) { return byte == 0; })) {
    return tl::unexpected(fmt::format("{} holds no machine id (all zero)", machine_id_file.string()));
  }
  if (sodium_init() < 0) return tl::unexpected(std::string("libsodium could not be initialised"));
  return uuid_text(application_specific(*machine));
}

}  // namespace tolvin

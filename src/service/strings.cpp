/*
 * Builds two kinds of text: the tray's on-site sentence, which names at most two venues outright
 * once there are four or more, and the quoted debug form of a string for log lines, which escapes
 * quotes, backslashes, C0 controls, DEL and C1 controls and copies every other byte unchanged.
 */
#include "service/strings.h"

#include <fmt/format.h>

namespace tolvin {

std::string status_on_site_at(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("Seen on-site today at {}", names[0]);
    case 2:
      return fmt::format("Seen on-site today at {} and {}", names[0], names[1]);
    case 3:
      return fmt::format("Seen on-site today at {}, {} and {}", names[0], names[1], names[2]);
    default:
      // Four names A, B, C, D give "Seen on-site today at A, B and 2 others".
      return fmt::format("Seen on-site today at {}, {} and {} others", names[0], names[1], names.size() - 2);
  }
}

namespace {

// C0 controls and DEL; the C1 controls U+0080 to U+009F are handled on their UTF-8 lead byte.
bool is_ascii_control(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

void append_escaped_code_point(std::string& out, unsigned code_point) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Zero past the end, so a lone 0xC2 as the last byte is copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_ascii_control(byte)) {
          append_escaped_code_point(out, byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
          append_escaped_code_point(out, next);
          ++i;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tolvin

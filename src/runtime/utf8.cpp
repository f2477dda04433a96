/*
 * Validates and repairs UTF-8 one sequence at a time through sequence_length. lossy writes U+FFFD
 * for each maximal ill-formed subpart. count_chars and last_chars only skip continuation bytes, so
 * they rely on valid input.
 */
#include "runtime/utf8.h"

#include <cstdint>

namespace tolvin::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at text[pos], or 0 when it is ill-formed; `consumed` is the
// length of the maximal ill-formed subpart (at least 1) in that case.
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& consumed) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte, narrowed below where the full range would admit overlong forms,
  // surrogates or code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall to the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
    if (!in_range) return 0;
    // Each accepted byte lengthens the ill-formed subpart: for E2 82 41, consumed ends at 2, so 41
    // is read again as its own character.
    consumed = i + 1;
  }
  return length;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, pos, consumed);
    if (length == 0) {
      out.append(kReplacement);
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, pos, consumed);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  // Walks back until n lead bytes are passed; pos then rests on the first byte of the n-th
  // character from the end.
  while (n > 0 && pos > 0) {
    --pos;
    if (!is_continuation(static_cast<unsigned char>(text[pos]))) --n;
  }
  return text.substr(pos);
}

}  // namespace tolvin::utf8

#include "app/link_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "runtime/utf8.h"

namespace tolvin {
namespace {

constexpr std::string_view kNoScheme = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kForbiddenHostCodePoint = "invalid domain character";
constexpr std::uint32_t kMaxPort = 65535;
constexpr int kEnd = -1;

using Ipv6Address = std::array<std::uint16_t, 8>;

tl::unexpected<std::string> failure(std::string_view description) {
  return tl::unexpected(std::string(description));
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(int c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The character at `i` as an unsigned byte, or kEnd past the end.
int at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : kEnd;
}

// Input clean-up, before anything else is read: leading and trailing C0 controls and spaces are
// trimmed, then every ASCII tab and newline is removed, wherever it stands (also inside a
// percent escape).
std::string cleaned_input(std::string_view raw) {
  const std::string text = utf8::lossy(raw);
  std::string_view view(text);
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!view.empty() && c0_or_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && c0_or_space(view.back())) view.remove_suffix(1);
  std::string out;
  for (const char c : view) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Scheme start and scheme states: an ASCII letter, then letters, digits, "+", "-" or ".", up to
// the first ":". Returns where that ":" stands.
std::optional<std::size_t> scheme_end(std::string_view input) {
  if (!is_alpha(at(input, 0))) return std::nullopt;
  for (std::size_t i = 1; i < input.size(); ++i) {
    const int c = at(input, i);
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// C0 control percent-encode set: C0 controls and everything above "~" (so every byte of a
// non-ASCII character).
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
// Query percent-encode set: the C0 control set plus space, '"', "#", "<" and ">".
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

template <class InSet>
std::string percent_encoded(std::string_view text, InSet in_set) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte)) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Forbidden host code points: an opaque host holding one is no host.
bool is_forbidden_host_code_point(char c) {
  return c == '\0' || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// The IPv6 parser's dotted tail ("::ffff:1.2.3.4"): four decimal numbers up to 255 without
// leading zeros, filling two pieces.
bool read_embedded_ipv4(std::string_view input, std::size_t pointer, Ipv6Address& address,
                        std::size_t& piece_index) {
  int numbers_seen = 0;
  while (at(input, pointer) != kEnd) {
    if (numbers_seen > 0) {
      if (at(input, pointer) != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (!is_digit(at(input, pointer))) return false;
    std::optional<unsigned> piece;
    while (is_digit(at(input, pointer))) {
      const auto number = static_cast<unsigned>(at(input, pointer) - '0');
      if (piece && *piece == 0) return false;
      piece = piece ? *piece * 10 + number : number;
      if (*piece > 255) return false;
      ++pointer;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

// IPv6 parser: up to eight hex pieces of up to four digits, one "::" at most, an optional dotted
// IPv4 tail.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  if (at(input, 0) == ':') {
    if (at(input, 1) != ':') return std::nullopt;
    pointer = 2;
    compress = piece_index = 1;
  }
  while (at(input, pointer) != kEnd) {
    if (piece_index == 8) return std::nullopt;
    if (at(input, pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(input, pointer))) {
      value = value * 0x10 + hex_value(at(input, pointer));
      ++pointer;
      ++length;
    }
    if (at(input, pointer) == '.') {
      if (length == 0 || piece_index > 6) return std::nullopt;
      if (!read_embedded_ipv4(input, pointer - length, address, piece_index)) return std::nullopt;
      break;
    }
    if (at(input, pointer) == ':') {
      ++pointer;
      if (at(input, pointer) == kEnd) return std::nullopt;
    } else if (at(input, pointer) != kEnd) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    for (; piece_index != 0 && swaps > 0; --piece_index, --swaps) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// IPv6 serialiser: lower-case hex without leading zeros; the first longest run of two or more
// zero pieces becomes "::".
std::string serialised_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t start = 0; start < address.size();) {
    std::size_t end = start;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - start > longest) {
      longest = end - start;
      compress = start;
    }
    start = std::max(end, start + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

// Host parser for a scheme that is not special: "[...]" is an IPv6 address, anything else an
// opaque host, kept as written (quotes and "%" included) but percent-encoded with the C0
// control set.
tl::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return failure(kInvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(kInvalidIpv6);
    return "[" + serialised_ipv6(*address) + "]";
  }
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
    return failure(kForbiddenHostCodePoint);
  }
  return percent_encoded(input, in_c0_control_set);
}

// Port state: digits only (leading zeros allowed), at most 65535; nothing after the ":" is no
// port. A scheme that is not special has no default port to drop.
tl::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return failure(kInvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return failure(kInvalidPort);
  }
  return static_cast<std::uint16_t>(value);
}

// Authority and host states: the user information runs to the LAST "@" (earlier ones belong
// to it, whatever they hold, brackets included); after it, a ":" outside brackets starts the
// port. With an "@", or with a port, the host must not be empty; without both it may be.
tl::expected<void, std::string> read_authority(std::string_view authority, LinkUrl& url) {
  const std::size_t at_sign = authority.rfind('@');
  const std::string_view host_and_port =
      at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);
  if (at_sign != std::string_view::npos && host_and_port.empty()) return failure(kEmptyHost);

  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size() && port_colon == std::string_view::npos; ++i) {
    const char c = host_and_port[i];
    if (c == ':' && !inside_brackets) port_colon = i;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  const std::string_view host_text = host_and_port.substr(0, port_colon);
  if (port_colon != std::string_view::npos && host_text.empty()) return failure(kEmptyHost);
  auto host = parse_host(host_text);
  if (!host) return tl::unexpected(host.error());
  url.host = std::move(*host);
  if (port_colon == std::string_view::npos) return {};
  auto port = parse_port(host_and_port.substr(port_colon + 1));
  if (!port) return tl::unexpected(port.error());
  url.port = *port;
  return {};
}

// Path, query and fragment states: the query runs from the first "?" to the next "#"; a "#"
// before any "?" starts the fragment, and the link has no query.
std::string query_of(std::string_view after_authority) {
  const std::size_t start = after_authority.find_first_of("?#");
  if (start == std::string_view::npos || after_authority[start] == '#') return "";
  const std::string_view query = after_authority.substr(start + 1);
  return percent_encoded(query.substr(0, query.find('#')), in_query_set);
}

}  // namespace

tl::expected<LinkUrl, std::string> parse_link_url(std::string_view text) {
  const std::string input = cleaned_input(text);
  const auto colon = scheme_end(input);
  if (!colon) return failure(kNoScheme);
  LinkUrl url;
  url.scheme = lower_ascii(std::string_view(input).substr(0, *colon));
  if (is_special_scheme(url.scheme)) return url;

  // After the scheme, "//" starts an authority; anything else is a path, with no host at all.
  std::string_view rest = std::string_view(input).substr(*colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    if (const auto read = read_authority(rest.substr(0, authority_end), url); !read) {
      return tl::unexpected(read.error());
    }
    rest.remove_prefix(authority_end);
  }
  url.query = query_of(rest);
  return url;
}

}  // namespace tolvin

#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A delivered link read as the URL Standard's basic URL parser reads it (no base URL), for a
// scheme that is not special. Only what the link checks look at is kept.
namespace tolvin {

struct LinkUrl {
  // Lower-cased, without the ":".
  std::string scheme;
  // Serialised: an opaque host percent-encoded, an IPv6 address compressed in brackets; none when
  // the link has no "//" authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Between "?" and "#", percent-encoded as the parser stores it; empty when the link has none.
  std::string query;
};

// The parsed link, or the parser's description of why the text is no URL. A special scheme
// (ftp, file, http, https, ws, wss) is read only up to its scheme: such a link is never one of
// ours, and its host rules (domain names, IPv4) are not needed to refuse it.
tl::expected<LinkUrl, std::string> parse_link_url(std::string_view text);

}  // namespace tolvin

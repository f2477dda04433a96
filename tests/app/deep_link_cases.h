#pragma once

// Delivered links and what reading them gives: the token, or the first failed check's message.
// Shared by the unit test and the differential test against an independent URL parser.

#include <tl/expected.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::testing {

struct LinkCase {
  std::string link;
  tl::expected<std::string, std::string> result;
};

inline void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.link;
}

inline tl::expected<std::string, std::string> refused(std::string message) {
  return tl::unexpected(std::move(message));
}
inline tl::expected<std::string, std::string> not_a_url(std::string_view description) {
  return refused("Failed to parse URL: " + std::string(description));
}
inline tl::expected<std::string, std::string> wrong_host(std::string_view debug_form) {
  return refused("Deep link host didn't match 'auth': " + std::string(debug_form));
}
// A link with the given authority and the query "token=abc".
inline std::string with_authority(std::string_view authority) {
  return "tolvin-pellarine://" + std::string(authority) + "?token=abc";
}

inline const std::string kMaxToken(4096, 'a');

// The checks in their order, on links that any URL parser reads alike.
inline const std::vector<LinkCase> kLinkCheckCases = {
    {"tolvin-pellarine://auth?token=abc", "abc"},
    {"TOLVIN-Pellarine://auth?token=abc", "abc"},
    {"  tolvin-pellarine://auth?to\tken=a b\n ", "a b"},
    {"tolvin-pellarine://user@auth:8080/path?x=1&token=t&y#frag", "t"},
    {"tolvin-pellarine://auth?token=a+b%2Bc%20d", "a b+c d"},
    {"tolvin-pellarine://auth?token=%FFx", "\uFFFDx"},
    {"tolvin-pellarine://auth?token=" + kMaxToken, kMaxToken},
    {"no link", not_a_url("relative URL without a base")},
    {"https://auth?token=abc", refused("Deep link scheme didn't match 'tolvin-pellarine': https")},
    {"tolvin-pellarine://AUTH?token=abc", wrong_host(R"(Some("AUTH"))")},
    {"tolvin-pellarine:auth?token=abc", wrong_host("None")},
    {"tolvin-pellarine://", wrong_host(R"(Some(""))")},
    {"tolvin-pellarine://auth?token=a&token=", refused("Deep link contained duplicate 'token' query params")},
    {"tolvin-pellarine://auth?%74oken=a&token=b",
     refused("Deep link contained duplicate 'token' query params")},
    {"tolvin-pellarine://auth/token=a?tokens=a#token=a", refused("Deep link missing 'token' query param")},
    // An empty query before a fragment once made the query reader run past its end.
    {"tolvin-pellarine://auth?#token=a", refused("Deep link missing 'token' query param")},
    {"tolvin-pellarine://auth?token", refused("Deep link token was empty")},
    {"tolvin-pellarine://auth?x=1&token=", refused("Deep link token was empty")},
    {"tolvin-pellarine://auth?token=" + kMaxToken + "b",
     refused("Deep link token exceeded max length (4097 > 4096)")},
};

// Links where the URL Standard and RFC 3986 read differently.
inline const std::vector<LinkCase> kUrlStandardCases = {
    // User information runs to the last "@", whatever it holds.
    {with_authority("evil@auth@x"), wrong_host(R"(Some("x"))")},
    {with_authority("a@b@auth"), "abc"},
    {with_authority("a@b@c:d@auth"), "abc"},
    {with_authority("@auth"), "abc"},
    {with_authority("@@auth"), "abc"},
    {with_authority("auth:1@auth"), "abc"},
    {with_authority("auth@x:80"), wrong_host(R"(Some("x"))")},
    {with_authority("us[er@auth"), "abc"},
    {with_authority("us]er@auth"), "abc"},
    {with_authority("[@auth"), "abc"},
    {with_authority("[::1]@auth"), "abc"},
    {with_authority("a b<c>\"^|\\@auth"), "abc"},
    // A port is digits only, leading zeros allowed, at most 65535; an empty one is none.
    {with_authority("auth:80a"), not_a_url("invalid port number")},
    {with_authority("auth:a"), not_a_url("invalid port number")},
    {with_authority("auth:99999"), not_a_url("invalid port number")},
    {with_authority("auth:65536"), not_a_url("invalid port number")},
    {with_authority("auth:99999999999999999999"), not_a_url("invalid port number")},
    {with_authority("auth:-1"), not_a_url("invalid port number")},
    {with_authority("auth:+1"), not_a_url("invalid port number")},
    {with_authority("auth:8 0"), not_a_url("invalid port number")},
    {with_authority("auth:1:2"), not_a_url("invalid port number")},
    {with_authority("auth:0"), "abc"},
    {with_authority("auth:65535"), "abc"},
    {with_authority("auth:000000000000000000080"), "abc"},
    {with_authority("auth:"), "abc"},
    {"tolvin-pellarine://auth:80/p?token=abc", "abc"},
    // Every forbidden host code point refuses an opaque host; "#", "/" and "?" end the authority,
    // ":" starts the port and "@" ends the user information before the host is read.
    {with_authority(std::string("au\0th", 5)), not_a_url("invalid domain character")},
    {with_authority("au th"), not_a_url("invalid domain character")},
    {with_authority("au<th"), not_a_url("invalid domain character")},
    {with_authority("au>th"), not_a_url("invalid domain character")},
    {with_authority("au[th"), not_a_url("invalid domain character")},
    {with_authority("au\\th"), not_a_url("invalid domain character")},
    {with_authority("au]th"), not_a_url("invalid domain character")},
    {with_authority("au^th"), not_a_url("invalid domain character")},
    {with_authority("au|th"), not_a_url("invalid domain character")},
    {with_authority("x[::1]"), not_a_url("invalid domain character")},
    {"tolvin-pellarine://au#th?token=abc", wrong_host(R"(Some("au"))")},
    {"tolvin-pellarine://au/th?token=abc", wrong_host(R"(Some("au"))")},
    {with_authority("au:th"), not_a_url("invalid port number")},
    // An opaque host keeps what is not forbidden as written; controls and non-ASCII are
    // percent-encoded.
    {with_authority("au\"th"), wrong_host(R"(Some("au\"th"))")},
    {with_authority("au%74h"), wrong_host(R"(Some("au%74h"))")},
    {with_authority("au`{}th"), wrong_host(R"(Some("au`{}th"))")},
    {with_authority("au\x01th\x7F"), wrong_host(R"(Some("au%01th%7F"))")},
    {with_authority("aut\xC3\xA9"), wrong_host(R"(Some("aut%C3%A9"))")},
    // An empty host: allowed alone, refused after user information or before a port.
    {"tolvin-pellarine://?token=abc", wrong_host(R"(Some(""))")},
    {"tolvin-pellarine:///auth?token=abc", wrong_host(R"(Some(""))")},
    {with_authority("user@"), not_a_url("empty host")},
    {with_authority("auth@"), not_a_url("empty host")},
    {with_authority(":80"), not_a_url("empty host")},
    {with_authority("user@:80"), not_a_url("empty host")},
    {with_authority(":"), not_a_url("empty host")},
    // IPv6 addresses are checked and serialised: lower case, the first longest zero run as "::".
    {with_authority("[0:0::1]"), wrong_host(R"(Some("[::1]"))")},
    {with_authority("[::]"), wrong_host(R"(Some("[::]"))")},
    {with_authority("[0:0:0:0:0:0:0:0]:80"), wrong_host(R"(Some("[::]"))")},
    {with_authority("[ABCD:0:0:1:0:0:0:0]"), wrong_host(R"(Some("[abcd:0:0:1::]"))")},
    {with_authority("[1:0:0:2:0:0:3:4]"), wrong_host(R"(Some("[1::2:0:0:3:4]"))")},
    {with_authority("[1:0:2:3:4:5:6:7]"), wrong_host(R"(Some("[1:0:2:3:4:5:6:7]"))")},
    {with_authority("[0001:02:003::]"), wrong_host(R"(Some("[1:2:3::]"))")},
    {with_authority("[::ffff:1.2.3.4]"), wrong_host(R"(Some("[::ffff:102:304]"))")},
    {with_authority("[v1.x]"), not_a_url("invalid IPv6 address")},
    {with_authority("[::1"), not_a_url("invalid IPv6 address")},
    {with_authority("[::1]x"), not_a_url("invalid IPv6 address")},
    {with_authority("[]"), not_a_url("invalid IPv6 address")},
    {with_authority("[1:2:3:4:5:6:7]"), not_a_url("invalid IPv6 address")},
    {with_authority("[1:2:3:4:5:6:7:8:9]"), not_a_url("invalid IPv6 address")},
    {with_authority("[1::2::3]"), not_a_url("invalid IPv6 address")},
    {with_authority("[:1::]"), not_a_url("invalid IPv6 address")},
    {with_authority("[1:]"), not_a_url("invalid IPv6 address")},
    {with_authority("[12345::]"), not_a_url("invalid IPv6 address")},
    {with_authority("[::1.2.3.04]"), not_a_url("invalid IPv6 address")},
    {with_authority("[::1.2.3.256]"), not_a_url("invalid IPv6 address")},
    {with_authority("[::1.2.3]"), not_a_url("invalid IPv6 address")},
    {with_authority("[1:2:3:4:5:6:7:1.2.3.4]"), not_a_url("invalid IPv6 address")},
    // Tabs and newlines go first, wherever they stand, even inside an escape or the scheme.
    {"tolvin-pellarine://auth?token=%4\t1", "A"},
    {"tolvin-pellarine://auth?token=%\n4\r1", "A"},
    {"tolvin-pel\tlarine://au\nth?token=abc", "abc"},
    {"\x01 tolvin-pellarine://auth?token=abc\x1F", "abc"},
    // Query bytes that RFC 3986 refuses reach the token as written.
    {"tolvin-pellarine://auth?token=a[b]^|`{}\\%zz%", "a[b]^|`{}\\%zz%"},
};

}  // namespace tolvin::testing

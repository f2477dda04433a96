// Reads every input as a delivered sign-in link. A link gives either one of the known refusals or
// a token of 1 to 4096 bytes of UTF-8, and a link written for that token gives it back unchanged.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/lib.h"
#include "fuzz/fuzz_check.h"
#include "runtime/utf8.h"

namespace tolvin {
namespace {

constexpr std::string_view kRefusals[] = {
    "Failed to parse URL: ",
    "Deep link scheme didn't match 'tolvin-pellarine': ",
    "Deep link host didn't match 'auth': ",
    "Deep link contained duplicate 'token' query params",
    "Deep link missing 'token' query param",
    "Deep link token was empty",
    "Deep link token exceeded max length (",
};

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The link that the sign-in page would send for `token`, every other byte percent-encoded.
std::string link_for(std::string_view token) {
  std::string link = "tolvin-pellarine://auth?token=";
  for (const char c : token)
    link += is_unreserved(c) ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return link;
}

}  // namespace
}  // namespace tolvin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  const auto token = parse_deep_link_token(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!token) {
    const auto& error = token.error();
    FUZZ_CHECK(
        std::ranges::any_of(kRefusals, [&](std::string_view refusal) { return error.starts_with(refusal); }));
    return 0;
  }
  FUZZ_CHECK(!token->empty() && token->size() <= 4096);
  FUZZ_CHECK(utf8::is_valid(*token));
  FUZZ_CHECK(parse_deep_link_token(link_for(*token)) == token);
  return 0;
}

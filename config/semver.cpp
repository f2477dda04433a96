/*
 * Parses semantic version text by cutting off build metadata after the first '+', then a
 * pre-release after the first '-' in what remains, and finally splitting the rest into three
 * dotted numbers. The helpers check identifier characters and leading zeros. Every failure returns
 * a short description rather than throwing.
 */
#include "config/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tolvin {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits.front() == '0';
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    // When no dot remains, dot is npos, so substr takes the rest of the text. An empty text or
    // adjacent dots give empty parts, which the callers' checks reject.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

tl::expected<std::uint64_t, std::string> parse_number(std::string_view digits, std::string_view what) {
  if (!is_digits(digits)) return tl::unexpected(fmt::format("{} version is not a number", what));
  if (has_leading_zero(digits)) return tl::unexpected(fmt::format("{} version has a leading zero", what));
  std::uint64_t value = 0;
  // from_chars reports result_out_of_range above 18446744073709551615, which becomes the too-large
  // error.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{}) return tl::unexpected(fmt::format("{} version is too large", what));
  return value;
}

tl::expected<void, std::string> check_identifiers(std::string_view text, std::string_view what,
                                                  bool numbers_without_leading_zero) {
  for (const auto identifier : split_dots(text)) {
    if (!is_identifier(identifier)) return tl::unexpected(fmt::format("invalid {} identifier", what));
    // A numeric pre-release identifier such as "01" is refused, while build metadata passes false
    // and so accepts it.
    if (numbers_without_leading_zero && is_digits(identifier) && has_leading_zero(identifier)) {
      return tl::unexpected(fmt::format("{} identifier has a leading zero", what));
    }
  }
  return {};
}

}  // namespace

tl::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  // The '+' is handled first because build metadata may hold '-': in 1.0.0+a-b the whole "a-b" is
  // build metadata, and no pre-release is found.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (auto checked = check_identifiers(version.build, "build metadata", false); !checked) {
      return tl::unexpected(checked.error());
    }
    text = text.substr(0, plus);
  }
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    version.pre_release = text.substr(minus + 1);
    if (auto checked = check_identifiers(version.pre_release, "pre-release", true); !checked) {
      return tl::unexpected(checked.error());
    }
    text = text.substr(0, minus);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return tl::unexpected(std::string("expected major.minor.patch"));
  auto major = parse_number(core[0], "major");
  auto minor = parse_number(core[1], "minor");
  auto patch = parse_number(core[2], "patch");
  // All three parts are parsed before any is checked, so the error reported is that of the first
  // failing part, in the order major, minor, patch.
  for (const auto* part : {&major, &minor, &patch}) {
    if (!*part) return tl::unexpected(part->error());
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace tolvin

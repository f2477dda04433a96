#include "config/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>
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
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

tl::expected<std::uint64_t, std::string> parse_number(std::string_view digits, std::string_view what) {
  if (!is_digits(digits)) return tl::unexpected(fmt::format("{} version is not a number", what));
  if (has_leading_zero(digits)) return tl::unexpected(fmt::format("{} version has a leading zero", what));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{}) return tl::unexpected(fmt::format("{} version is too large", what));
  return value;
}

tl::expected<void, std::string> check_identifiers(std::string_view text, std::string_view what,
                                                  bool numbers_without_leading_zero) {
  for (const auto identifier : split_dots(text)) {
    if (!is_identifier(identifier)) return tl::unexpected(fmt::format("invalid {} identifier", what));
    if (numbers_without_leading_zero && is_digits(identifier) && has_leading_zero(identifier)) {
      return tl::unexpected(fmt::format("{} identifier has a leading zero", what));
    }
  }
  return {};
}

// Numeric identifiers have no leading zeros, so the longer one is the larger; they come before
// alphanumeric ones, which compare as text.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric && a.size() != b.size()) return a.size() <=> b.size();
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

tl::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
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
  for (const auto* part : {&major, &minor, &patch}) {
    if (!*part) return tl::unexpected(part->error());
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  const auto core = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
  if (std::is_neq(core)) return core;
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto a_identifiers = split_dots(a.pre_release);
  const auto b_identifiers = split_dots(b.pre_release);
  for (std::size_t i = 0; i < a_identifiers.size() && i < b_identifiers.size(); ++i) {
    const auto order = compare_identifiers(a_identifiers[i], b_identifiers[i]);
    if (std::is_neq(order)) return order;
  }
  return a_identifiers.size() <=> b_identifiers.size();
}

}  // namespace tolvin

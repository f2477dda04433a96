#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvin {

// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  bool operator==(const SemVer&) const = default;
};

// The version, or a description of why the text is not one.
tl::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace tolvin

#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tolvin {

// An RFC 3339 date-time ("2026-12-16T12:00:00.5+01:00"; "T" and "Z" in either case, any UTC
// offset, fractions to the nanosecond, a leap second as the next minute's first), or none.
// Instants outside the system clock's range are clamped to its ends.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace tolvin

#include "runtime/rfc3339.h"

#include <cstdint>

namespace tolvin {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Reads the characters of an RFC 3339 date-time from left to right.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // The character at the cursor when it is one of `allowed` (and steps over it), else none.
  std::optional<char> one_of(std::string_view allowed) {
    if (pos_ == text_.size() || allowed.find(text_[pos_]) == std::string_view::npos) return std::nullopt;
    return text_[pos_++];
  }

  // An optional fraction of a second after the '.', to the nanosecond; digits beyond are read
  // and dropped. None when the '.' has no digit after it.
  std::optional<std::chrono::nanoseconds> fraction() {
    if (!one_of(".")) return std::chrono::nanoseconds{0};
    std::int64_t nanos = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
    return std::chrono::nanoseconds{nanos};
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Seconds since the epoch plus a fraction, clamped to the range of the system clock.
TimePoint clamped_time_point(std::int64_t seconds, std::chrono::nanoseconds fraction) {
  using std::chrono::ceil;
  using std::chrono::floor;
  constexpr auto latest = floor<std::chrono::seconds>(TimePoint::max()).time_since_epoch().count();
  constexpr auto earliest = ceil<std::chrono::seconds>(TimePoint::min()).time_since_epoch().count();
  if (seconds < earliest) return TimePoint::min();
  if (seconds > latest) return TimePoint::max();
  const TimePoint whole{std::chrono::seconds{seconds}};
  // Only a time after the epoch can run past the end; before it, max() - whole would overflow.
  if (seconds > 0 && TimePoint::max() - whole < fraction) return TimePoint::max();
  return whole + std::chrono::duration_cast<TimePoint::duration>(fraction);
}

}  // namespace

// date-time = full-date "T" full-time, with "T" and "Z" in either case and any UTC offset.
std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  Rfc3339Reader reader(text);
  const auto year = reader.digits(4);
  if (!year || !reader.one_of("-")) return std::nullopt;
  const auto month = reader.digits(2);
  if (!month || !reader.one_of("-")) return std::nullopt;
  const auto day = reader.digits(2);
  if (!day || !reader.one_of("Tt")) return std::nullopt;
  const auto hour = reader.digits(2);
  if (!hour || !reader.one_of(":")) return std::nullopt;
  const auto minute = reader.digits(2);
  if (!minute || !reader.one_of(":")) return std::nullopt;
  const auto second = reader.digits(2);
  if (!second) return std::nullopt;
  const auto fraction = reader.fraction();
  if (!fraction) return std::nullopt;

  int offset_seconds = 0;
  const auto zone = reader.one_of("Zz+-");
  if (!zone) return std::nullopt;
  if (*zone == '+' || *zone == '-') {
    const auto offset_hour = reader.digits(2);
    if (!offset_hour || !reader.one_of(":")) return std::nullopt;
    const auto offset_minute = reader.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (*zone == '-' ? -1 : 1);
  }
  if (!reader.at_end()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // A leap second (60) is allowed and counts as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds =
      days * 86'400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offset_seconds;
  return clamped_time_point(seconds, *fraction);
}

}  // namespace tolvin

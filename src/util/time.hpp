#pragma once
// Date-time texts: RFC 3339 and RFC 2822 readers, the date and time patterns
// of parameter texts, and the fraction-of-a-second rendering they share; and
// the saturating arithmetic by which a caller's duration meets a clock.
//
// One answer everywhere: a leap second (":60") is read as the first instant
// of the next minute, and fractions are kept to the nanosecond (further
// digits are dropped).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>

namespace util::time {

// An instant, in nanoseconds since the epoch (years 1677 to 2262).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A calendar date and a time of day in [0, 24 h), with no zone.
struct DateTime {
  std::chrono::year_month_day date;
  std::chrono::nanoseconds time{0};
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// An instant with the UTC offset it was written with. Compare instants
// through `utc`; the offset only records how the text wrote it.
struct OffsetDateTime {
  UtcTime utc;
  std::chrono::minutes offset{0};  // "Z" is zero
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// Why a text did not read, and where.
struct Fault {
  enum class Kind { PrematureEnd, InvalidCharacter, OutOfRange, Trailing };
  Kind kind = Kind::InvalidCharacter;
  std::string description;  // what was wrong, without quoting the text

  // The short reason of the date patterns: "premature end of input",
  // "input contains invalid characters", "input is out of range", "trailing input".
  std::string_view reason() const;
};

// RFC 3339 date-time ("2030-01-01T05:30:00.25+05:30"): "T" or "t" between
// date and time, "Z", "z" or "+hh:mm"/"-hh:mm" required. The date and time
// are returned converted to UTC, with the offset that was written.
struct Rfc3339 {
  DateTime utc;
  std::chrono::minutes offset{0};
};
std::expected<Rfc3339, Fault> read_rfc3339(std::string_view text);

// The same text as an instant; one beyond UtcTime's range is held as the
// nearest instant it can hold. A failure is the fault's description.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

// "2026-01-31T12:00:00Z", with `fraction_text` of the nanoseconds.
std::string format_rfc3339(UtcTime time);

// RFC 2822 date ("[Day,] DD Mon YYYY HH:MM[:SS] ZONE"), to the second. Named
// zones of North America and UT/GMT/Z are read; military letters as UTC.
std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text);

// Date and time patterns of parameter texts (never an offset in the date):
// "%Y-%m-%d" (a signed year of up to nine digits within +-32767, one- or
// two-digit month and day) and "%H:%M:%S%.f" (an optional fraction).
std::expected<std::chrono::year_month_day, Fault> read_date(std::string_view text);
// "%Y-%m-%d", one of `separators`, "%H:%M:%S%.f", then "+hh:mm"/"-hh:mm"
// (or "Z"/"z") when `with_offset`, applied so that the result is in UTC.
std::optional<DateTime> read_date_time(std::string_view text, std::string_view separators, bool with_offset);

// The instant of a UTC date and time, held within UtcTime's range.
UtcTime to_utc_time(const DateTime& utc);

// "%.f": nothing when zero, else "." and 3, 6 or 9 digits, the fewest that
// hold the nanoseconds (0 to 999,999,999) exactly.
std::string fraction_text(std::int64_t nanos);

// ---- Durations that meet a clock ----------------------------------------
// A duration a caller gives may be as long as its type allows. Added to a
// clock unchecked it overflows and wraps a deadline into the past, so that a
// wait ends at once: every deadline and every sum of durations made from a
// caller's value goes through these instead. A sum held at the last instant
// of a clock names an instant that never comes: the wait ends only when it
// is stopped.

// A whole count of `Unit` as nanoseconds; the longest duration when it does
// not fit.
template <typename Unit>
constexpr std::chrono::nanoseconds saturating_duration(std::uint64_t count) {
  constexpr auto limit =
      static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(std::chrono::nanoseconds::max()).count());
  if (count > limit) return std::chrono::nanoseconds::max();
  return Unit(static_cast<typename Unit::rep>(count));
}

// `a + b` in `a`'s unit, held at that type's first or last count where `b`
// in that unit, or the sum, does not fit. `b`'s unit is a whole multiple of
// `a`'s (milliseconds or seconds added to nanoseconds, say).
template <typename Rep, typename Period, typename Rep2, typename Period2>
constexpr std::chrono::duration<Rep, Period> saturating_add(std::chrono::duration<Rep, Period> a,
                                                            std::chrono::duration<Rep2, Period2> b) {
  using Sum = std::chrono::duration<Rep, Period>;
  using Scale = std::ratio_divide<Period2, Period>;
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<Rep2> && Scale::den == 1,
                "whole counts, converted to a unit no coarser than their own");
  Rep scaled = 0;
  Rep sum = 0;
  if (__builtin_mul_overflow(b.count(), Scale::num, &scaled) || __builtin_add_overflow(a.count(), scaled, &sum))
    return b.count() < 0 ? Sum::min() : Sum::max();
  return Sum(sum);
}

// The instant `length` after `at`, held at the clock's first or last instant.
template <typename Clock, typename Duration, typename Rep, typename Period>
constexpr std::chrono::time_point<Clock, Duration> saturating_add(std::chrono::time_point<Clock, Duration> at,
                                                                  std::chrono::duration<Rep, Period> length) {
  return std::chrono::time_point<Clock, Duration>(saturating_add(at.time_since_epoch(), length));
}

}  // namespace util::time

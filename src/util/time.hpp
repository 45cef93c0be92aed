#pragma once
// Date-time texts: RFC 3339 and RFC 2822 readers, the date and time patterns
// of parameter texts, and the fraction-of-a-second rendering they share.
//
// One answer everywhere: a leap second (":60") is read as the first instant
// of the next minute, and fractions are kept to the nanosecond (further
// digits are dropped).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace util::time

/*
 * Reads and writes date-time texts. A Scanner walks the text left to right, and read_ymd,
 * read_clock and read_offset take fields from it, keeping only the first fault; read_rfc3339 and
 * read_date return that fault, and read_date_time drops it. An offset is subtracted from the time
 * of day, and normalised carries any overrun into the day before or after. to_utc_time and
 * format_rfc3339 convert between that calendar form and nanosecond instants, handling whole
 * seconds and nanoseconds apart so the ends of UtcTime's range do not overflow. parse_rfc2822
 * splits its text at blanks and checks each token by its position, with helpers of its own.
 */
#include "util/time.hpp"

#include <array>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "util/text.hpp"

namespace util::time {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Kind = Fault::Kind;

// These go into fault descriptions as the thing that was wanted.
constexpr std::string_view kDateWhat = "a date as YYYY-MM-DD";
constexpr std::string_view kTimeWhat = "a time as hh:mm:ss";
constexpr std::string_view kOffsetWhat = "a UTC offset as \"Z\" or \"+hh:mm\"";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads fields left to right; the first thing missing becomes the fault.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Callers check at_end first: pos_ never passes the text's size, but peek does not guard it.
  char peek() const { return text_[pos_]; }
  std::optional<Fault>& fault() { return fault_; }

  // The first fault wins and later ones are dropped. It always returns false, so it can end an &&
  // chain.
  bool fail(Kind kind, std::string description) {
    if (!fault_) fault_ = Fault{kind, std::move(description)};
    return false;
  }
  // Wanted `what` here: at the end or at the wrong character.
  bool expected(std::string_view what) {
    // Running out of text and meeting a wrong character are told apart, so the reason names the
    // right one.
    if (at_end()) return fail(Kind::PrematureEnd, fmt::format("premature end of input, expected {}", what));
    return fail(Kind::InvalidCharacter, fmt::format("expected {} at offset {}", what, pos_));
  }

  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool literal(char c, std::string_view what) { return take(c) || expected(what); }
  bool one_of(std::string_view choices, std::string_view what) {
    if (at_end() || choices.find(text_[pos_]) == std::string_view::npos) return expected(what);
    ++pos_;
    return true;
  }
  // `min` to `max` digits.
  bool number(int min, int max, std::int64_t& out, std::string_view what) {
    out = 0;
    int n = 0;
    // At most nine digits are read, so out stays below 10^9 and cannot overflow.
    for (; n < max && !at_end() && is_digit(text_[pos_]); ++n) out = out * 10 + (text_[pos_++] - '0');
    return n >= min || expected(what);
  }
  // After the '.': one or more digits, kept to nanoseconds.
  bool fraction(nanoseconds& out) {
    if (at_end() || !is_digit(text_[pos_])) return expected("digits after the decimal point");
    // The first digit counts tenths, worth 100,000,000 ns, so ".25" gives 250,000,000. After nine
    // digits scale reaches 0, and further digits are consumed but add nothing.
    std::int64_t nanos = 0, scale = 100'000'000;
    for (; !at_end() && is_digit(text_[pos_]); ++pos_, scale /= 10) nanos += (text_[pos_] - '0') * scale;
    out = nanoseconds(nanos);
    return true;
  }
  bool end(std::string_view what) {
    if (at_end()) return true;
    return fail(Kind::Trailing, fmt::format("expected {} at offset {}", what, pos_));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Fault> fault_;
};

// Year, month and day with `year_digits` and 1 or 2 digits for the rest
// (`exact`: four and two digits, no sign).
bool read_ymd(Scanner& s, bool exact, std::chrono::year_month_day& out) {
  std::int64_t y = 0, m = 0, d = 0;
  bool negative = false;
  // A sign is allowed only in the non-exact form. The comma operator records the sign and then
  // consumes it.
  if (!exact && !s.at_end() && (s.peek() == '+' || s.peek() == '-')) negative = s.peek() == '-', s.take(s.peek());
  const int field_min = exact ? 2 : 1;
  if (!(s.number(exact ? 4 : 1, exact ? 4 : 9, y, kDateWhat) && s.literal('-', kDateWhat) &&
        s.number(field_min, 2, m, kDateWhat) && s.literal('-', kDateWhat) && s.number(field_min, 2, d, kDateWhat)))
    return false;
  if (negative) y = -y;
  // Each field is range-checked before it is cast to a chrono type. ok() then catches impossible
  // days: 2023-02-29 passes here and fails below.
  if (y < -32767 || y > 32767 || m < 1 || m > 12 || d < 1 || d > 31)
    return s.fail(Kind::OutOfRange, "no such calendar date");
  out = std::chrono::year_month_day{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
                                    std::chrono::day(static_cast<unsigned>(d))};
  return out.ok() || s.fail(Kind::OutOfRange, "no such calendar date");
}

// "hh:mm:ss" with an optional fraction; a leap second (60) is kept as 60 s
// here and carried into the next minute by `normalised`.
bool read_clock(Scanner& s, bool exact, nanoseconds& out) {
  std::int64_t h = 0, m = 0, sec = 0;
  const int min = exact ? 2 : 1;
  if (!(s.number(min, 2, h, kTimeWhat) && s.literal(':', kTimeWhat) && s.number(min, 2, m, kTimeWhat) &&
        s.literal(':', kTimeWhat) && s.number(min, 2, sec, kTimeWhat)))
    return false;
  // A second of 60 is allowed. It is kept as 60 s, so 23:59:60 becomes a full day that normalised
  // carries into the next day's 00:00:00.
  if (h > 23 || m > 59 || sec > 60) return s.fail(Kind::OutOfRange, "time of day out of range");
  nanoseconds fraction{0};
  // Without a '.', the fraction stays 0. After a '.', at least one digit is required.
  if (s.take('.') && !s.fraction(fraction)) return false;
  out = hours(h) + minutes(m) + seconds(sec) + fraction;
  return true;
}

// "Z"/"z" (when `allow_z`) or "+hh:mm"/"-hh:mm".
bool read_offset(Scanner& s, bool allow_z, minutes& out) {
  out = minutes(0);
  if (allow_z && (s.take('Z') || s.take('z'))) return true;
  // take consumes only when it matches, so a text with no sign is left untouched for the fault.
  int sign = s.take('+') ? 1 : s.take('-') ? -1 : 0;
  if (sign == 0) return s.expected(kOffsetWhat);
  std::int64_t h = 0, m = 0;
  if (!(s.number(2, 2, h, kOffsetWhat) && s.literal(':', kOffsetWhat) && s.number(2, 2, m, kOffsetWhat))) return false;
  if (h > 23 || m > 59) return s.fail(Kind::OutOfRange, "UTC offset out of range");
  // For example, "-05:30" gives -330 minutes.
  out = sign * minutes(h * 60 + m);
  return true;
}

// The date and a time of day that may have run past either end of the day
// (an offset applied, a leap second), carried into the day before or after.
DateTime normalised(std::chrono::year_month_day date, nanoseconds time) {
  // floor rounds toward negative infinity. A time of -4h30m, from 01:00 written at +05:30, moves
  // back one day and leaves 19:30 as the remainder.
  auto day = std::chrono::sys_days(date) + std::chrono::floor<days>(time);
  return DateTime{std::chrono::year_month_day(day), time - std::chrono::floor<days>(time)};
}

}  // namespace

std::string_view Fault::reason() const {
  switch (kind) {
    case Kind::PrematureEnd: return "premature end of input";
    case Kind::InvalidCharacter: return "input contains invalid characters";
    case Kind::OutOfRange: return "input is out of range";
    case Kind::Trailing: return "trailing input";
  }
  // Reached only for a kind outside the named enumerators.
  return "input contains invalid characters";
}

std::expected<Rfc3339, Fault> read_rfc3339(std::string_view text) {
  Scanner s(text);
  std::chrono::year_month_day date;
  nanoseconds time{0};
  minutes offset{0};
  bool ok = read_ymd(s, true, date) && s.one_of("Tt", "'T' before the time") && read_clock(s, true, time);
  // Text that ends right after the clock gets a message naming the missing offset, rather than the
  // general one from expected.
  if (ok && s.at_end()) ok = s.fail(Kind::PrematureEnd, "missing UTC offset (\"Z\" or \"+hh:mm\")");
  ok = ok && read_offset(s, true, offset) && s.end("the end after the UTC offset");
  // Each false return above has set the fault first, so the dereference finds a value.
  if (!ok) return std::unexpected(std::move(*s.fault()));
  // Local time minus its offset is UTC. For example, 05:30 at +05:30 becomes 00:00 on the same
  // date.
  return Rfc3339{normalised(date, time - offset), offset};
}

UtcTime to_utc_time(const DateTime& utc) {
  // Whole seconds first: they cannot overflow for any calendar date.
  const auto whole = std::chrono::floor<seconds>(utc.time);
  // Within years of ±32767 this stays near 10^12 seconds, far inside int64.
  std::int64_t total = std::chrono::sys_days(utc.date).time_since_epoch().count() * 86'400LL + whole.count();
  std::int64_t nanos = (utc.time - whole).count();
  // Before the epoch the fraction counts back from the next second, so that
  // the earliest instant's seconds fit too.
  if (total < 0 && nanos > 0) {
    // For example, total -1 with 500,000,000 ns becomes 0 and -500,000,000. Near the earliest
    // instant the floored second times 10^9 would overflow, even though the instant itself fits.
    ++total;
    nanos -= 1'000'000'000;
  }
  std::int64_t count = 0;
  if (__builtin_mul_overflow(total, std::int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, nanos, &count))
    return total < 0 ? UtcTime::min() : UtcTime::max();
  return UtcTime(nanoseconds(count));
}

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  auto read = read_rfc3339(text);
  // Only the fault's description is kept; its kind is dropped.
  if (!read) return std::unexpected(std::move(read.error().description));
  return OffsetDateTime{to_utc_time(read->utc), read->offset};
}

std::string format_rfc3339(UtcTime time) {
  // Whole seconds and the nanoseconds past them, apart: the day that holds
  // the earliest instant begins before it, out of the nanoseconds' range.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t whole = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  // Division truncates toward zero, so this turns it into flooring. A count of -1 gives whole -1
  // and nanos 999,999,999, which prints as 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --whole;
  }
  const std::chrono::sys_seconds second{seconds(whole)};
  const auto day = std::chrono::floor<days>(second);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> tod(second - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), fraction_text(nanos));
}

std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return {};
  // For example, 1,500,000 ns is not a whole number of milliseconds but is whole microseconds, so
  // it prints as ".001500".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::expected<std::chrono::year_month_day, Fault> read_date(std::string_view text) {
  Scanner s(text);
  std::chrono::year_month_day date;
  // Any text left after the date is a Trailing fault.
  if (!(read_ymd(s, false, date) && s.end("the end after the date"))) return std::unexpected(std::move(*s.fault()));
  return date;
}

std::optional<DateTime> read_date_time(std::string_view text, std::string_view separators, bool with_offset) {
  Scanner s(text);
  std::chrono::year_month_day date;
  nanoseconds time{0};
  minutes offset{0};
  // Faults are discarded here, and any failure gives nullopt. The caller chooses which separator
  // characters are accepted.
  if (!(read_ymd(s, false, date) && s.one_of(separators, "a separator") && read_clock(s, false, time))) return std::nullopt;
  if (with_offset && !read_offset(s, true, offset)) return std::nullopt;
  if (!s.end("the end")) return std::nullopt;
  // The result uses the same carry into the neighbouring day as RFC 3339.
  return normalised(date, time - offset);
}

// ---- RFC 2822

namespace {

// Splits at spaces and tabs; commas and colons stay inside the tokens.
std::vector<std::string_view> split_blank(std::string_view text) {
  // A run of blanks counts as one break. Empty or all-blank text gives no tokens.
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::optional<int> parse_digits(std::string_view text, std::size_t min_len, std::size_t max_len) {
  // The length is checked before the digits are read. A limit of four digits keeps the value well
  // inside int.
  if (text.size() < min_len || text.size() > max_len) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<int> index_of(std::string_view name, const std::array<std::string_view, 12>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (util::text::equals_ignore_ascii_case(name, names[i])) return static_cast<int>(i);
  return std::nullopt;
}

// Offset from UTC in minutes.
std::optional<int> parse_zone(std::string_view zone) {
  // The numeric form is exactly a sign and four digits, so "-0500" gives -300.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hh = parse_digits(zone.substr(1, 2), 2, 2);
    auto mm = parse_digits(zone.substr(3, 2), 2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    int minutes = *hh * 60 + *mm;
    return zone[0] == '-' ? -minutes : minutes;
  }
  struct Named { std::string_view name; int hours; };
  static constexpr std::array<Named, 11> named = {{{"UT", 0}, {"GMT", 0}, {"Z", 0}, {"EST", -5}, {"EDT", -4},
                                                   {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
                                                   {"PST", -8}, {"PDT", -7}}};
  for (const Named& n : named)
    if (util::text::equals_ignore_ascii_case(zone, n.name)) return n.hours * 60;
  // Military zones carry no reliable meaning: read as UTC.
  if (zone.size() == 1 && ((zone[0] >= 'A' && zone[0] <= 'I') || (zone[0] >= 'K' && zone[0] <= 'Z') ||
                           (zone[0] >= 'a' && zone[0] <= 'i') || (zone[0] >= 'k' && zone[0] <= 'z')))
    return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri",
                                                                "Sat", "", "", "", "", ""};
  auto tokens = split_blank(text);
  std::optional<int> weekday;
  // A leading weekday is accepted only as exactly three letters followed by a comma.
  if (!tokens.empty() && tokens.front().size() == 4 && tokens.front().back() == ',') {
    weekday = index_of(tokens.front().substr(0, 3), weekdays);
    if (!weekday) return std::nullopt;
    tokens.erase(tokens.begin());
  }
  // The remaining tokens are, in order: day, month, year, clock and zone.
  if (tokens.size() != 5) return std::nullopt;
  auto day = parse_digits(tokens[0], 1, 2);
  auto month = index_of(tokens[1], months);
  auto year = parse_digits(tokens[2], 2, 4);
  auto zone = parse_zone(tokens[4]);
  if (!day || !month || !year || !zone) return std::nullopt;
  // A two-digit year below 50 is placed in the 2000s, otherwise in the 1900s. A three-digit year
  // has 1900 added, so "049" gives 1949.
  if (tokens[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  else if (tokens[2].size() == 3) *year += 1900;

  std::string_view clock = tokens[3];
  // The clock is "HH:MM" or "HH:MM:SS". When seconds are absent, they default to zero.
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  auto hour = parse_digits(clock.substr(0, 2), 2, 2);
  auto minute = parse_digits(clock.substr(3, 2), 2, 2);
  std::optional<int> second = 0;
  if (clock[2] != ':') return std::nullopt;
  if (clock.size() == 8) {
    if (clock[5] != ':') return std::nullopt;
    second = parse_digits(clock.substr(6, 2), 2, 2);
  }
  // 60 is a leap second: the first instant of the next minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  // The month index is zero-based, so one is added.
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month + 1)},
                           date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  date::sys_days days{ymd};
  // c_encoding counts Sunday as 0, which matches the order of the weekdays array.
  if (weekday && date::weekday{days}.c_encoding() != static_cast<unsigned>(*weekday)) return std::nullopt;
  // The zone offset is subtracted to reach UTC, so "1 Jul 2003 10:52:37 +0200" gives 08:52:37 UTC.
  // A second of 60 simply adds into the next minute.
  return std::chrono::sys_seconds{days.time_since_epoch()} + hours{*hour} + minutes{*minute} + seconds{*second} -
         minutes{*zone};
}

}  // namespace util::time

#include "types/morvelkast/morvelkast_link.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace types::morvelkast {
namespace {

// Reads RFC 3339 fields left to right and names the first thing missing.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Exactly `count` digits.
  bool number(int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (!digit()) return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  // One or more digits after a '.', kept to microseconds.
  bool fraction(std::chrono::microseconds& out) {
    if (!digit()) return false;
    std::int64_t micros = 0;
    int taken = 0;
    for (; digit(); ++pos_) {
      if (taken < 6) micros = micros * 10 + (text_[pos_] - '0'), ++taken;
    }
    for (; taken < 6; ++taken) micros *= 10;
    out = std::chrono::microseconds(micros);
    return true;
  }

  std::string expected(std::string_view what) const {
    if (at_end()) return fmt::format("premature end of input, expected {}", what);
    return fmt::format("expected {} at offset {}", what, pos_);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  using std::unexpected;
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.number(4, year) || !s.literal('-') || !s.number(2, month) || !s.literal('-') || !s.number(2, day))
    return unexpected(s.expected("a date as YYYY-MM-DD"));
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return unexpected(std::string("no such calendar date"));
  if (!s.literal('T') && !s.literal('t')) return unexpected(s.expected("'T' before the time"));
  if (!s.number(2, hour) || !s.literal(':') || !s.number(2, minute) || !s.literal(':') || !s.number(2, second))
    return unexpected(s.expected("a time as hh:mm:ss"));
  // 60 is a leap second; it counts as the first instant of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return unexpected(std::string("time of day out of range"));
  std::chrono::microseconds fraction{0};
  if (s.literal('.') && !s.fraction(fraction)) return unexpected(s.expected("digits after the decimal point"));

  if (s.at_end()) return unexpected(std::string("missing UTC offset (\"Z\" or \"+hh:mm\")"));
  std::chrono::minutes offset{0};
  if (!s.literal('Z') && !s.literal('z')) {
    int sign = s.literal('+') ? 1 : s.literal('-') ? -1 : 0;
    int offset_hours = 0, offset_minutes = 0;
    if (sign == 0 || !s.number(2, offset_hours) || !s.literal(':') || !s.number(2, offset_minutes))
      return unexpected(s.expected("a UTC offset as \"Z\" or \"+hh:mm\""));
    if (offset_hours > 23 || offset_minutes > 59) return unexpected(std::string("UTC offset out of range"));
    offset = sign * (std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes));
  }
  if (!s.at_end()) return unexpected(s.expected("the end after the UTC offset"));

  auto local = date::sys_days{ymd} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + fraction;
  return OffsetDateTime{local - offset, offset};
}

Result<MorvelkastLink> MorvelkastLink::from_external_link(const sea::ExternalLink& link) {
  auto expiration = parse_rfc3339(link.expiration);
  if (!expiration)
    return Err(kernel_error::Error::invalid_argument().format("Invalid expiration timestamp: {}", expiration.error()));
  MorvelkastLink out;
  out.url = link.external_link;
  out.expiration = *expiration;
  out.chunk_index = link.chunk_index;
  out.row_offset = link.row_offset;
  out.row_count = link.row_count;
  out.byte_count = link.byte_count;
  if (link.http_headers) out.http_headers = *link.http_headers;
  out.next_chunk_index = link.next_chunk_index;
  return out;
}

Result<std::vector<MorvelkastLink>> from_external_links(const std::vector<sea::ExternalLink>& links) {
  std::vector<MorvelkastLink> out;
  out.reserve(links.size());
  for (const sea::ExternalLink& link : links) {
    KERNEL_ASSIGN_OR_RETURN(auto converted, MorvelkastLink::from_external_link(link));
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace types::morvelkast

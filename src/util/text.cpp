/*
 * Provides UTF-8 helpers and debug formatting. decode_utf8 reads one code point at pos and moves
 * pos only on success. It rejects overlong forms, surrogates, values above U+10FFFF and cut-off
 * sequences. The trimmers, is_valid_utf8 and debug_quote are built on it, and append_utf8 encodes
 * in the other direction. The remaining functions are ASCII-only case helpers, slash trimming and
 * a duration formatter that picks its unit.
 */
#include "util/text.hpp"

#include <fmt/format.h>

namespace util::text {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the length, the payload bits kept from it and the smallest code point that
  // length may carry; e.g. 0xC3 gives len 2 and cp 3.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  // A sequence cut off by the end of s fails and leaves pos where it was.
  if (pos + len > s.size()) return std::nullopt;
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min test rejects overlong forms such as C0 80 for U+0000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII fast path.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) { ++pos; continue; }
    if (!decode_utf8(bytes, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two-byte example: U+00E9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Code points of 0x10000 and above take the four-byte form without a range check.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = decode_utf8(text, next);
    // Trimming stops at the first non-whitespace code point or malformed byte.
    if (!cp || !is_unicode_whitespace(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    auto cp = decode_utf8(text, pos);
    // Stepping back covers at most four bytes, e.g. E3 80 80 (U+3000) from its last byte back to
    // E3; pos != end stops the trim at a stray continuation byte instead of cutting into a
    // malformed tail.
    if (!cp || pos != end || !is_unicode_whitespace(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    // Until the first element is added, out holds only '[', so its size tells whether a separator
    // is needed.
    if (out.size() > 1) out += ", ";
    out += debug_quote(text);
  }
  return out + "]";
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  const auto n = duration.count();
  // The largest unit that divides the value exactly is used: 1500000000 ns is not whole seconds,
  // so it prints as 1500ms, and zero prints as 0s.
  if (n % 1'000'000'000 == 0) return fmt::format("{}s", n / 1'000'000'000);
  if (n % 1'000'000 == 0) return fmt::format("{}ms", n / 1'000'000);
  if (n % 1'000 == 0) return fmt::format("{}\u00b5s", n / 1'000);
  return fmt::format("{}ns", n);
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      // Malformed bytes are shown as the replacement character.
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so each malformed byte gets its own replacement and decoding
      // starts again at the next byte.
      pos = start + 1;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace util::text

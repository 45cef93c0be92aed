#include "util/json/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace util::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the text. Every parse_* function returns false after
// storing the first fault in `error_`; nothing is thrown.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool parse_value(Value& out);

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Where the reader stands: everything before pos_ has been taken in.
  Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }
  // The byte at pos_, looked at but not yet taken in.
  Position at_next_byte() const {
    return {line_, static_cast<std::uint32_t>(std::min(pos_ + 1, text_.size()) - line_start_)};
  }
  JsonError take_error() { return std::move(*error_); }

 private:
  bool fail(std::string message, Position position) {
    error_ = JsonError{std::move(message), position};
    return false;
  }
  bool fail_on_next_byte(std::string message) { return fail(std::move(message), at_next_byte()); }
  bool fail_here(std::string message) { return fail(std::move(message), here()); }

  bool parse_object(Value& out);
  bool parse_array(Value& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(char32_t& out);
  bool parse_number(Value& out);
  bool parse_literal(std::string_view word);
  bool enter_container();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  std::optional<JsonError> error_;
};

bool Parser::parse_value(Value& out) {
  skip_whitespace();
  if (at_end()) return fail_on_next_byte("EOF while parsing a value");
  out.start = here();
  switch (text_[pos_]) {
    case '{':
      return parse_object(out);
    case '[':
      return parse_array(out);
    case '"':
      out.kind = Kind::String;
      ++pos_;
      if (!parse_string(out.text)) return false;
      break;
    case 't':
      out.kind = Kind::Boolean;
      out.boolean = true;
      if (!parse_literal("true")) return false;
      break;
    case 'f':
      out.kind = Kind::Boolean;
      if (!parse_literal("false")) return false;
      break;
    case 'n':
      out.kind = Kind::Null;
      if (!parse_literal("null")) return false;
      break;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        if (!parse_number(out)) return false;
        break;
      }
      return fail_on_next_byte("expected value");
  }
  out.end = here();
  return true;
}

bool Parser::enter_container() {
  if (++depth_ > kMaxDepth) return fail_on_next_byte("recursion limit exceeded");
  ++pos_;  // the opening bracket
  return true;
}

bool Parser::parse_object(Value& out) {
  out.kind = Kind::Object;
  if (!enter_container()) return false;
  skip_whitespace();
  if (!at_end() && text_[pos_] == '}') {
    ++pos_;
  } else {
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] != '"') return fail_on_next_byte("key must be a string");
      ++pos_;
      Member& member = out.members.emplace_back();
      if (!parse_string(member.key)) return false;
      skip_whitespace();
      member.after_key = here();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] != ':') return fail_on_next_byte("expected `:`");
      ++pos_;
      if (!parse_value(member.value)) return false;
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (text_[pos_] != ',') return fail_on_next_byte("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (!at_end() && text_[pos_] == '}') return fail_on_next_byte("trailing comma");
    }
  }
  --depth_;
  out.end = here();
  return true;
}

bool Parser::parse_array(Value& out) {
  out.kind = Kind::Array;
  if (!enter_container()) return false;
  skip_whitespace();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
  } else {
    while (true) {
      if (!parse_value(out.elements.emplace_back())) return false;
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing a list");
      if (text_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (text_[pos_] != ',') return fail_on_next_byte("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (!at_end() && text_[pos_] == ']') return fail_on_next_byte("trailing comma");
    }
  }
  --depth_;
  out.end = here();
  return true;
}

// Called after the opening quote; leaves pos_ after the closing one.
bool Parser::parse_string(std::string& out) {
  while (true) {
    // Plain bytes are copied in runs; only escapes are handled one by one.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
      if (byte < 0x80) {
        ++pos_;
      } else if (!text::decode_utf8(text_, pos_)) {
        return fail_on_next_byte("invalid UTF-8 in string");
      }
    }
    out.append(text_.data() + run, pos_ - run);
    if (at_end()) return fail_on_next_byte("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_on_next_byte("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (!parse_escape(out)) return false;
  }
}

// Called after the backslash.
bool Parser::parse_escape(std::string& out) {
  if (at_end()) return fail_on_next_byte("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here("invalid escape");
  }
  char32_t cp = 0;
  if (!parse_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return fail_here("lone leading surrogate in hex escape");
    pos_ += 2;
    char32_t low = 0;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, cp);
  return true;
}

bool Parser::parse_hex4(char32_t& out) {
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_on_next_byte("EOF while parsing a string");
    char c = text_[pos_];
    int digit;
    if (is_digit(c)) digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return fail_on_next_byte("invalid escape");
    out = out * 16 + static_cast<char32_t>(digit);
    ++pos_;
  }
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
bool Parser::parse_number(Value& out) {
  out.kind = Kind::Number;
  out.is_integer = true;
  std::size_t start = pos_;
  auto digits = [&] {
    if (at_end()) return fail_on_next_byte("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_on_next_byte("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return true;
  };
  if (text_[pos_] == '-') ++pos_;
  if (!at_end() && text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return fail_on_next_byte("invalid number");
  } else if (!digits()) {
    return false;
  }
  if (!at_end() && text_[pos_] == '.') {
    out.is_integer = false;
    ++pos_;
    if (!digits()) return false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    out.is_integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  out.text.assign(text_.substr(start, pos_ - start));
  return true;
}

bool Parser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail_on_next_byte("EOF while parsing a value");
    if (text_[pos_] != expected) return fail_on_next_byte("expected value");
    ++pos_;
  }
  return true;
}

}  // namespace

namespace detail {

Parsed<Prefix> parse_prefix(std::string_view text) {
  Parser parser(text);
  Prefix prefix;
  if (!parser.parse_value(prefix.value)) return std::unexpected(parser.take_error());
  parser.skip_whitespace();
  if (!parser.at_end()) prefix.trailing = parser.at_next_byte();
  return prefix;
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  auto prefix = detail::parse_prefix(text);
  if (!prefix) return Err(prefix.error().to_error());
  if (prefix->trailing) return Err(JsonError{"trailing characters", *prefix->trailing}.to_error());
  return std::move(prefix->value);
}

}  // namespace util::json

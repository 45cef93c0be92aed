/*
 * Checks JSON text with a recursive-descent Parser that builds nothing and records its first fault
 * with a line and column. check_prefix and parse wrap it to give a Value, which views the text
 * with its kind and start and end positions. Value::text decodes string escapes only when it is
 * asked to. Items walks the members of an already-checked container by scanning bytes rather than
 * parsing again, and it charges the current budget for its buffer of decoded keys.
 */
#include "util/json/parser.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace util::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the first byte decides the kind, so this holds only for text that has been checked: any
// byte not listed counts as a number.
Kind kind_of(char first) {
  switch (first) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Boolean;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

// Recursive descent over the text, checking it and building nothing (strings
// are decoded only when asked to). Every parse_* function returns false after
// storing the first fault in `error_`; nothing is thrown.
class Parser {
 public:
  // A start offset lets decode_string begin just after an opening quote.
  explicit Parser(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  bool parse_value();
  // Called after the opening quote; leaves pos_ after the closing one and
  // appends the decoded text to `out` when given.
  bool parse_string(std::string* out);

  // Only the four JSON white-space bytes are skipped, and each line feed starts a new line for
  // positions.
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
  std::size_t offset() const { return pos_; }
  // Where the reader stands: everything before pos_ has been taken in.
  Position here() const { return {line_, static_cast<std::uint32_t>(pos_ - line_start_)}; }
  // The byte at pos_, looked at but not yet taken in.
  Position at_next_byte() const {
    // The column of the byte at pos_, counting from 1, clamped at the end so that an EOF fault
    // points just past the last byte. In "[1," pos_ 3 gives column 3.
    return {line_, static_cast<std::uint32_t>(std::min(pos_ + 1, text_.size()) - line_start_)};
  }
  // Only valid after a parse function has returned false.
  JsonError take_error() { return std::move(*error_); }

 private:
  bool fail(std::string message, Position position) {
    error_ = JsonError{std::move(message), position};
    return false;
  }
  bool fail_on_next_byte(std::string message) { return fail(std::move(message), at_next_byte()); }
  bool fail_here(std::string message) { return fail(std::move(message), here()); }

  bool parse_object();
  bool parse_array();
  bool parse_escape(std::string* out);
  bool parse_hex4(char32_t& out);
  bool parse_number();
  bool parse_literal(std::string_view word);
  bool enter_container();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // The current nesting of arrays and objects, checked against kMaxDepth.
  int depth_ = 0;
  std::optional<JsonError> error_;
};

bool Parser::parse_value() {
  skip_whitespace();
  if (at_end()) return fail_on_next_byte("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{': return parse_object();
    case '[': return parse_array();
    // Skips the opening quote, then only checks the string.
    case '"': ++pos_; return parse_string(nullptr);
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    default:
      // A value starting with '+' or '.' is not a number here.
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number();
      return fail_on_next_byte("expected value");
  }
}

bool Parser::enter_container() {
  // The depth is counted before the bracket is taken in, so the 129th nested bracket fails and the
  // fault points at it.
  if (++depth_ > kMaxDepth) return fail_on_next_byte("recursion limit exceeded");
  ++pos_;  // the opening bracket
  return true;
}

bool Parser::parse_object() {
  if (!enter_container()) return false;
  skip_whitespace();
  // An empty object, which may hold white space.
  if (!at_end() && text_[pos_] == '}') {
    ++pos_;
  } else {
    while (true) {
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] != '"') return fail_on_next_byte("key must be a string");
      ++pos_;
      if (!parse_string(nullptr)) return false;
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] != ':') return fail_on_next_byte("expected `:`");
      ++pos_;
      if (!parse_value()) return false;
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing an object");
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (text_[pos_] != ',') return fail_on_next_byte("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      // A comma followed directly by the closing brace is reported at the brace.
      if (!at_end() && text_[pos_] == '}') return fail_on_next_byte("trailing comma");
    }
  }
  --depth_;
  return true;
}

bool Parser::parse_array() {
  if (!enter_container()) return false;
  skip_whitespace();
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
  } else {
    while (true) {
      // parse_value skips the white space in front of each element itself.
      if (!parse_value()) return false;
      skip_whitespace();
      if (at_end()) return fail_on_next_byte("EOF while parsing a list");
      if (text_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (text_[pos_] != ',') return fail_on_next_byte("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      // The same trailing-comma rule as for objects.
      if (!at_end() && text_[pos_] == ']') return fail_on_next_byte("trailing comma");
    }
  }
  --depth_;
  return true;
}

bool Parser::parse_string(std::string* out) {
  while (true) {
    // Plain bytes are copied in runs; only escapes are handled one by one.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto byte = static_cast<unsigned char>(text_[pos_]);
      // A run stops at a quote, a backslash or a control byte below 0x20. Bytes from 0x80 up are
      // checked by text::decode_utf8, and a bad sequence is reported at that byte.
      if (byte == '"' || byte == '\\' || byte < 0x20) break;
      if (byte < 0x80) {
        ++pos_;
      } else if (!text::decode_utf8(text_, pos_)) {
        return fail_on_next_byte("invalid UTF-8 in string");
      }
    }
    // The plain run is appended before the escape that ends it, which keeps the decoded order.
    if (out) out->append(text_.data() + run, pos_ - run);
    if (at_end()) return fail_on_next_byte("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Only a control byte can reach this point.
    if (c != '\\') return fail_on_next_byte("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (!parse_escape(out)) return false;
  }
}

// Called after the backslash.
bool Parser::parse_escape(std::string* out) {
  if (at_end()) return fail_on_next_byte("EOF while parsing a string");
  // The escape letter is taken in, so fail_here points just after it.
  char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': plain = 0; break;
    default: return fail_here("invalid escape");
  }
  if (plain) {
    if (out) out->push_back(plain);
    return true;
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
  if (out) text::append_utf8(*out, cp);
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
    // The caller starts out at 0; "00e9" gives 0xE9. Hex digits of either case are accepted.
    out = out * 16 + static_cast<char32_t>(digit);
    ++pos_;
  }
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
bool Parser::parse_number() {
  // At least one digit is required: "-", "1." and "1e" fail here.
  auto digits = [&] {
    if (at_end()) return fail_on_next_byte("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_on_next_byte("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    return true;
  };
  if (text_[pos_] == '-') ++pos_;
  if (!at_end() && text_[pos_] == '0') {
    ++pos_;
    // A leading zero cannot be followed by a digit, so "01" is refused while "0.5" is accepted.
    if (!at_end() && is_digit(text_[pos_])) return fail_on_next_byte("invalid number");
  } else if (!digits()) {
    return false;
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  // The number is not converted; its text stays as written.
  return true;
}

// A word that runs on, such as "trueX", passes here; the byte after it is refused by the enclosing
// container or reported as trailing.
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

Parsed<Prefix> check_prefix(std::string_view text) {
  Parser parser(text);
  parser.skip_whitespace();
  Position start = parser.here();
  std::size_t begin = parser.offset();
  if (!parser.parse_value()) return std::unexpected(parser.take_error());
  // parse_value succeeded, so a byte exists at begin. The raw text runs from the first byte to
  // where parsing stopped.
  Prefix prefix{Value(kind_of(text[begin]), start, parser.here(), text.substr(begin, parser.offset() - begin)),
                std::nullopt};
  parser.skip_whitespace();
  if (!parser.at_end()) prefix.trailing = parser.at_next_byte();
  return prefix;
}

void decode_string(std::string_view raw, std::string& out) {
  // Position 1 skips the opening quote of raw.
  Parser parser(raw, 1);
  [[maybe_unused]] bool decoded = parser.parse_string(&out);
  // The check runs only when assertions are on; the caller must pass a string that has already
  // been checked.
  assert(decoded && "the string was checked");
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  auto prefix = detail::check_prefix(text);
  if (!prefix) return Err(prefix.error().to_error());
  // White space alone after the value is accepted; any other byte is reported at its position.
  if (prefix->trailing) return Err(JsonError{"trailing characters", *prefix->trailing}.to_error());
  return prefix->value;
}

// ---------------------------------------------------------------- values of a checked text

bool Value::is_integer() const { return kind == Kind::Number && raw_.find_first_of(".eE") == std::string_view::npos; }

// The view points into buffer only when escapes were decoded; otherwise it is copied in.
std::string Value::text() const {
  std::string buffer;
  std::string_view view = text(buffer);
  if (view.data() != buffer.data()) buffer.assign(view);
  return buffer;
}

// Numbers give their raw text, and kinds other than numbers and strings give an empty view. A
// string without backslashes is viewed inside its quotes and allocates nothing.
std::string_view Value::text(std::string& buffer) const {
  if (kind == Kind::Number) return raw_;
  if (kind != Kind::String) return {};
  std::string_view inner = raw_.substr(1, raw_.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  buffer.clear();
  // Each escape is at least as long as the text it stands for.
  buffer.reserve(inner.size());  // the decoded text is never longer
  detail::decode_string(raw_, buffer);
  return buffer;
}

// line_start_ is set to minus the start column, so that here() gives pos_ plus that column on the
// container's first line.
Items::Items(const Value& container)
    : text_(container.raw()),
      line_(container.start.line),
      line_start_(-static_cast<std::int64_t>(container.start.column)),
      object_(container.kind == Kind::Object) {
  // Anything but a container has no items: stand on a closing bracket.
  if (container.kind != Kind::Array && container.kind != Kind::Object) {
    // A lone closing bracket makes next return false at once.
    text_ = "]";
    pos_ = 0;
  }
}

// Returns what next charged to the budget for key_buffer_.
Items::~Items() {
  if (auto* budget = detail::current_budget()) budget->give_back(key_charge_);
}

// line_start_ can be negative on the first line, so the subtraction is signed.
Position Items::here() const { return {line_, static_cast<std::uint32_t>(static_cast<std::int64_t>(pos_) - line_start_)}; }

// There is no end check: within a checked container a byte that is not white space always comes
// before the end.
void Items::skip_whitespace() {
  while (true) {
    char c = text_[pos_];
    if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = static_cast<std::int64_t>(pos_);
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return;
    }
  }
}

namespace {

// After the closing quote of the checked string whose opening quote is at `pos`.
std::size_t string_end(std::string_view text, std::size_t pos) {
  // Finds the next quote and counts the backslashes before it. An odd count means the quote is
  // escaped, so "a\\" ends at the quote after the two backslashes.
  while (true) {
    const void* quote = std::memchr(text.data() + pos + 1, '"', text.size() - pos - 1);
    pos = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    std::size_t backslashes = 0;
    while (text[pos - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return pos + 1;
  }
}

}  // namespace

bool Items::next() {
  skip_whitespace();
  char c = text_[pos_];
  // The container's closing bracket means there are no more items.
  if (c == ']' || c == '}') return false;
  // Every item but the first is preceded by a comma.
  if (c == ',') {
    ++pos_;
    skip_whitespace();
  }
  if (object_) {
    std::size_t key_start = pos_;
    pos_ = string_end(text_, pos_);
    std::string_view raw_key = text_.substr(key_start, pos_ - key_start);
    key_ = raw_key.substr(1, raw_key.size() - 2);
    // Escaped keys are decoded into key_buffer_, which is reused across items and reallocated only
    // when a raw key exceeds its capacity. The old charge is returned before the new one is taken.
    if (key_.find('\\') != std::string_view::npos) {
      // The decoded key is never longer than the key as written.
      if (raw_key.size() > key_buffer_.capacity()) {
        auto* budget = detail::current_budget();
        key_buffer_ = std::string();
        if (budget) {
          budget->give_back(std::exchange(key_charge_, 0));
          std::size_t charge = raw_key.size() + 32;  // a fresh string's first reservation rounds up
          // When the budget refuses, next returns false while holding no charge.
          if (!budget->take(charge)) return false;
          key_charge_ = charge;
        }
        key_buffer_.reserve(raw_key.size());
      }
      key_buffer_.clear();
      detail::decode_string(raw_key, key_buffer_);
      key_ = key_buffer_;
    }
    skip_whitespace();
    // The position after the key and its white space, where the colon stands.
    after_key_ = here();
    ++pos_;  // ':'
    skip_whitespace();
  }
  Position start = here();
  std::size_t begin = pos_;
  Kind kind = kind_of(text_[pos_]);
  switch (kind) {
    case Kind::String:
      pos_ = string_end(text_, pos_);
      break;
    case Kind::Array:
    case Kind::Object: {
      // Nested containers are skipped by counting brackets. Strings are jumped whole, so brackets
      // inside them do not count, and a checked string holds no line feed, so only the line feeds
      // counted here move the line.
      int depth = 0;
      while (true) {
        char b = text_[pos_];
        if (b == '"') {
          pos_ = string_end(text_, pos_);
          continue;
        }
        ++pos_;
        if (b == '[' || b == '{') {
          ++depth;
        } else if (b == ']' || b == '}') {
          if (--depth == 0) break;
        } else if (b == '\n') {
          ++line_;
          line_start_ = static_cast<std::int64_t>(pos_);
        }
      }
      break;
    }
    default:
      // Numbers and literals run until a separator, a closing bracket or white space.
      while (pos_ < text_.size()) {
        char b = text_[pos_];
        if (b == ',' || b == ']' || b == '}' || b == ' ' || b == '\n' || b == '\t' || b == '\r') break;
        ++pos_;
      }
  }
  // The item views its own text, so it stays valid only while the text does.
  value_ = Value(kind, start, here(), text_.substr(begin, pos_ - begin));
  return true;
}

}  // namespace util::json

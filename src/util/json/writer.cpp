/*
 * Builds compact JSON text into one buffer through chained calls. Each method that writes a value
 * first calls separate(), which puts a comma before it when a sibling value has just ended, and
 * then sets needs_comma_ so that the next sibling gets one. key() clears the flag after its colon,
 * so the member's value follows the colon without a comma. Closing brackets skip separate(), so no
 * comma is written before them.
 */
#include "util/json/writer.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace util::json {

void Writer::separate() {
  if (needs_comma_) out_.push_back(',');
  needs_comma_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  needs_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  needs_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  write_string(name);
  out_.push_back(':');
  // write_string left the flag set, and clearing it here keeps a comma out between the colon and
  // the value.
  needs_comma_ = false;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  needs_comma_ = true;
  return *this;
}

Writer& Writer::write_string(std::string_view text) {
  separate();
  out_.push_back('"');
  // run marks the first byte not yet copied, so plain stretches are appended in bulk; for a"b, 'a'
  // is appended at i=1, then \", then 'b' at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 and above pass through unchanged, so UTF-8 sequences are copied as they are.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out_), "\\u{:04x}", byte);
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
  needs_comma_ = true;
  return *this;
}

Writer& Writer::write_signed(std::int64_t number) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
  needs_comma_ = true;
  return *this;
}

Writer& Writer::write_unsigned(std::uint64_t number) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
  needs_comma_ = true;
  return *this;
}

Writer& Writer::write_boolean(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  needs_comma_ = true;
  return *this;
}

// Resetting the flag lets the next value written start a fresh text without a leading comma.
std::string Writer::take() {
  needs_comma_ = false;
  return std::exchange(out_, {});
}

}  // namespace util::json

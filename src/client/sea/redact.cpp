/*
 * Scans text as JSON-like tokens without parsing it, so it works on cut-off or malformed bodies.
 * Bytes outside quoted strings are copied unchanged. A closed string followed by a colon is
 * treated as a key, and the values of the keys external_link and http_headers are replaced by a
 * quoted [REDACTED]. Any other string containing "://", also in its escaped form, keeps its text
 * up to the first ? or # and gets ?[REDACTED] appended. An unclosed string or object runs to the
 * end of the text.
 */
#include "client/sea/redact.hpp"

namespace client::sea {

namespace {

constexpr std::string_view kRedacted = "\"[REDACTED]\"";

struct Token {
  std::size_t end;  // one past the closing quote, or the text's end when cut short
  bool closed;
};

Token scan_string(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      // The escaped character is skipped too, so \" does not end the string. If the backslash is
      // the last byte, the loop ends and the string counts as unclosed.
      i += 2;
    } else if (text[i] == '"') {
      return {i + 1, true};
    } else {
      ++i;
    }
  }
  return {text.size(), false};
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// One past the object opening at `open`, strings and nesting respected.
std::size_t object_end(std::string_view text, std::size_t open) {
  int depth = 0;
  std::size_t i = open;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = scan_string(text, i).end;
      continue;
    }
    if (c == '{') ++depth;
    // Braces inside strings never count, because strings are skipped whole above. An object never
    // closed runs to the text's end.
    if (c == '}' && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

// A string token whose text holds a URL loses the URL's query and fragment.
void append_without_query(std::string& out, std::string_view token, bool closed) {
  bool url = token.find("://") != std::string_view::npos || token.find(":\\/\\/") != std::string_view::npos;
  std::size_t cut = token.find_first_of("?#");
  if (!url || cut == std::string_view::npos || (closed && cut == token.size() - 1)) {
    out += token;
    return;
  }
  out += token.substr(0, cut);
  out += "?[REDACTED]";
  if (closed) out += '"';
}

}  // namespace

std::string redact_links(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    Token token = scan_string(body, i);
    std::string_view text = body.substr(i, token.end - i);
    std::size_t after = skip_space(body, token.end);
    if (token.closed && after < body.size() && body[after] == ':') {
      std::string_view key = text.substr(1, text.size() - 2);
      std::size_t value = skip_space(body, after + 1);
      bool link = key == "external_link" && value < body.size() && body[value] == '"';
      bool headers = key == "http_headers" && value < body.size() && body[value] == '{';
      if (link || headers) {
        out += body.substr(i, value - i);
        out += kRedacted;
        // Scanning resumes after the whole value: the link string, or the headers object with
        // everything nested inside it.
        i = link ? scan_string(body, value).end : object_end(body, value);
        continue;
      }
      // Keys are copied unchanged, even when they look like URLs.
      out += text;
    } else {
      append_without_query(out, text, token.closed);
    }
    i = token.end;
  }
  return out;
}

}  // namespace client::sea

#include "util/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "util/text.hpp"

namespace util::redact {

namespace {

// Every text of an error and of its causes, through `redact`.
template <typename Redact>
kernel_error::Error redact_texts(kernel_error::Error error, const Redact& redact) {
  error.message_text = redact(error.message_text);
  for (std::optional<std::string>* text : {&error.sql_state, &error.error_code, &error.query_id,
                                           &error.display_message, &error.diagnostic_info,
                                           &error.error_details_json, &error.location_text})
    if (*text) **text = redact(**text);
  if (error.cause) *error.cause = redact_texts(std::move(*error.cause), redact);
  return error;
}

// Quotes shorter than this count only when they are a whole credential.
constexpr std::size_t kRunLength = 16;
// Decodings stacked on the text as written: enough for JSON escapes over a
// doubly percent-encoded credential.
constexpr std::size_t kDecodingLevels = 3;

// The hash of a run: its bytes as digits in this base, modulo 2^64, the last
// byte the lowest digit.
constexpr std::uint64_t kHashBase = 1099511628211ULL;
constexpr unsigned kFilterBits = 20;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// A form writes a space as '+': both read as a space.
char compared(char c) { return c == '+' ? ' ' : c; }

std::size_t filter_slot(std::uint64_t hash, std::size_t length) {
  return static_cast<std::size_t>(((hash ^ length) * 0x9E3779B97F4A7C15ULL) >> (64 - kFilterBits));
}

constexpr std::array<std::uint64_t, kRunLength> kDigitWeights = [] {
  std::array<std::uint64_t, kRunLength> weights{};
  std::uint64_t weight = 1;
  for (auto& w : weights) {
    w = weight;
    weight *= kHashBase;
  }
  return weights;
}();

// The hash of the `length` bytes that end at `last`.
std::uint64_t run_hash(const char* last, std::size_t length) {
  std::uint64_t hash = 0;
  for (std::size_t j = 0; j < length; ++j) hash += kDigitWeights[j] * static_cast<unsigned char>(*(last - j));
  return hash;
}

}  // namespace

struct CredentialRuns {
  std::vector<std::string> credentials;       // as compared: no line breaks, '+' read as a space
  std::unordered_set<std::string_view> runs;  // into `credentials`: every run that must not be quoted
  std::vector<std::size_t> lengths;           // the distinct lengths of the runs, shortest first
  std::vector<std::uint64_t> filter;          // one bit per filter slot that some run's hash takes

  bool may_hold(std::uint64_t hash, std::size_t length) const {
    const std::size_t slot = filter_slot(hash, length);
    return (filter[slot / 64] >> (slot % 64)) & 1;
  }
};

namespace {

// One byte of a text, as written or decoded, and the span of the original
// text it stands for.
struct Unit {
  char byte;
  std::size_t begin;
  std::size_t end;
};

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Watches the units of one pass for runs of credential characters and
// collects the original spans they stand for, merged and in order. Only runs
// that hold a fresh unit are looked up: in a decoding pass, the others were
// already seen, byte for byte, by the pass below.
class RunFinder {
 public:
  explicit RunFinder(const CredentialRuns& runs) : runs_(runs) {}

  void feed(const Unit& unit, bool fresh) {
    const std::size_t slot = seen_ % kRing;
    units_[slot] = unit;
    bytes_[slot] = bytes_[slot + kRing] = compared(unit.byte);
    ++seen_;
    if (fresh) fresh_until_ = seen_ + kRunLength - 1;
    if (seen_ > fresh_until_) return;
    // The runs of every length end here: one hash, read from the last byte back.
    const char* last = &bytes_[slot + kRing];
    std::uint64_t hash = 0;
    std::size_t length = 0;
    for (std::size_t next : runs_.lengths) {
      if (next > seen_) break;
      for (; length < next; ++length) hash += kDigitWeights[length] * static_cast<unsigned char>(*(last - length));
      if (runs_.may_hold(hash, length) && runs_.runs.contains(std::string_view(last + 1 - length, length)))
        mark(units_[(seen_ - length) % kRing].begin, unit.end);
    }
  }

  std::vector<Span> spans;

 private:
  // The last units seen; each byte is kept twice so that the last run of them
  // is one contiguous view ending in the upper half.
  static constexpr std::size_t kRing = 2 * kRunLength;

  void mark(std::size_t begin, std::size_t end) {
    while (!spans.empty() && spans.back().end >= begin) {
      begin = std::min(begin, spans.back().begin);
      spans.pop_back();
    }
    spans.push_back({begin, end});
  }

  const CredentialRuns& runs_;
  std::array<Unit, kRing> units_{};
  std::array<char, 2 * kRing> bytes_{};
  std::size_t seen_ = 0;
  std::size_t fresh_until_ = 0;  // the last count of units seen whose runs hold a fresh unit
};

// A few units in order: the look-ahead of a pass, never more than an escape
// pair's 12 units.
class UnitQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Unit& operator[](std::size_t i) const { return units_[(head_ + i) % kCapacity]; }
  void push_back(const Unit& unit) { units_[(head_ + size_++) % kCapacity] = unit; }
  Unit pop_front() {
    const Unit unit = units_[head_];
    drop_front(1);
    return unit;
  }
  void drop_front(std::size_t count) {
    head_ = (head_ + count) % kCapacity;
    size_ -= count;
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  std::array<Unit, kCapacity> units_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a JSON escape "\c" stands for (not "\u").
std::optional<char> json_escaped(char c) {
  switch (c) {
    case '"': case '\\': case '/': return c;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// What a decoding pass undoes in the units of the pass below it: one kind of
// escape only, since a credential may itself hold text that reads as the
// other kind ("%41" beside a '"' that JSON escapes).
enum class Decoding { percent, json };

// One pass over a text: the bytes as written, or the units of the pass below
// with percent escapes ("%2b" or "%2B") or JSON escapes undone. Line breaks
// are left out, so that a quote split over lines reads as one. Every unit a
// pass gives goes to its finder and to the passes above it.
class Pass {
 public:
  Pass(const CredentialRuns& runs, std::optional<Decoding> decoding) : finder(runs), decoding_(decoding) {}

  void add_above(Pass& pass) { above_.push_back(&pass); }

  // The pass of the text as written: every unit of it is fresh.
  void read(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) give(Unit{text[at], at, at + 1}, true);
    finish();
  }

  RunFinder finder;

 private:
  // The next unit of the pass below.
  void take(const Unit& unit) {
    if (ahead_.empty() && unit.byte != escape()) {
      give(unit, false);
      return;
    }
    ahead_.push_back(unit);
    decode(false);
  }

  // The pass below has ended.
  void finish() {
    decode(true);
    for (Pass* pass : above_) pass->finish();
  }

  char escape() const { return decoding_ == Decoding::percent ? '%' : '\\'; }

  // A unit is fresh when it stands for an escape or follows a line break
  // that stood for one.
  void give(const Unit& unit, bool fresh) {
    if (is_line_break(unit.byte)) {
      break_was_fresh_ = break_was_fresh_ || fresh;
      return;
    }
    finder.feed(unit, fresh || break_was_fresh_);
    break_was_fresh_ = false;
    for (Pass* pass : above_) pass->take(unit);
  }

  // Decodes the units ahead as far as they tell what they stand for; at the
  // end, an escape cut short stands for itself.
  void decode(bool at_end) {
    while (!ahead_.empty()) {
      std::optional<std::size_t> count;  // of the units ahead that one escape takes, once known
      std::string bytes;
      if (ahead_[0].byte != escape()) {
        count = 0;
      } else if (decoding_ == Decoding::percent) {
        if (ahead_.size() >= 3) {
          const int byte = hex_ahead(1, 2);
          count = byte < 0 ? 0 : 3;
          bytes.assign(1, static_cast<char>(byte));
        }
      } else if (ahead_.size() >= 2) {
        if (auto byte = json_escaped(ahead_[1].byte)) {
          count = 2;
          bytes.assign(1, *byte);
        } else if (ahead_[1].byte != 'u') {
          count = 0;
        } else {
          count = unicode_escape(bytes);
        }
      }
      if (!count) {
        if (!at_end) return;
        count = 0;
      }
      if (*count == 0) {
        give(ahead_.pop_front(), false);
        continue;
      }
      const std::size_t begin = ahead_[0].begin;
      const std::size_t end = ahead_[*count - 1].end;
      ahead_.drop_front(*count);
      for (char byte : bytes) give(Unit{byte, begin, end}, true);
    }
  }

  int hex_ahead(std::size_t from, std::size_t digits) const {
    int value = 0;
    for (std::size_t i = from; i < from + digits; ++i) {
      const int digit = hex_value(ahead_[i].byte);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // The "\uXXXX" escape ahead (a surrogate pair as two escapes): the number
  // of units it takes, its UTF-8 bytes put in `bytes`; 0 when it is none (a
  // lone surrogate); nothing while too few units are ahead to tell.
  std::optional<std::size_t> unicode_escape(std::string& bytes) const {
    if (ahead_.size() < 6) return std::nullopt;
    const int unit = hex_ahead(2, 4);
    if (unit < 0 || (unit >= 0xDC00 && unit < 0xE000)) return 0;
    std::size_t count = 6;
    char32_t code_point = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (ahead_.size() < 12) return std::nullopt;
      if (ahead_[6].byte != '\\' || ahead_[7].byte != 'u') return 0;
      const int low = hex_ahead(8, 4);
      if (low < 0xDC00 || low >= 0xE000) return 0;
      code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      count = 12;
    }
    text::append_utf8(bytes, code_point);
    return count;
  }

  std::optional<Decoding> decoding_;  // none: the text as written
  std::vector<Pass*> above_;
  UnitQueue ahead_;                // units of the pass below, not yet decoded
  bool break_was_fresh_ = false;   // a fresh line break was left out just before
};

}  // namespace

Redactor::Redactor(std::span<const std::string_view> credentials) {
  auto runs = std::make_shared<CredentialRuns>();
  auto add = [&](std::string_view credential) {
    std::string text;
    for (char c : credential)
      if (!is_line_break(c)) text.push_back(compared(c));
    if (!text.empty()) runs->credentials.push_back(std::move(text));
  };
  for (std::string_view credential : credentials) add(credential);
  if (runs->credentials.empty()) {
    runs_ = std::move(runs);
    return;
  }
  runs->filter.assign((std::size_t{1} << kFilterBits) / 64, 0);
  for (const std::string& credential : runs->credentials) {
    const std::size_t length = std::min(kRunLength, credential.size());
    if (std::ranges::find(runs->lengths, length) == runs->lengths.end()) runs->lengths.push_back(length);
    for (std::size_t end = length; end <= credential.size(); ++end) {
      runs->runs.insert(std::string_view(credential).substr(end - length, length));
      const std::size_t slot = filter_slot(run_hash(&credential[end - 1], length), length);
      runs->filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }
  }
  std::ranges::sort(runs->lengths);
  runs_ = std::move(runs);
}

std::string Redactor::apply(std::string_view text) const {
  if (runs_->runs.empty() || text.empty()) return std::string(text);
  // Every order of decodings, each pass of one kind: a tree of passes, each
  // reading the units of the pass below it.
  std::deque<Pass> passes;
  passes.emplace_back(*runs_, std::nullopt);
  // A text without '%' or '\' reads the same in every decoding pass.
  if (text.find_first_of("%\\") != std::string_view::npos) {
    std::size_t level_begin = 0;
    for (std::size_t level = 0; level < kDecodingLevels; ++level) {
      const std::size_t level_end = passes.size();
      for (std::size_t below = level_begin; below < level_end; ++below)
        for (Decoding decoding : {Decoding::percent, Decoding::json})
          passes[below].add_above(passes.emplace_back(*runs_, decoding));
      level_begin = level_end;
    }
  }
  passes.front().read(text);

  std::vector<Span> spans;
  for (const Pass& pass : passes) spans.insert(spans.end(), pass.finder.spans.begin(), pass.finder.spans.end());
  std::ranges::sort(spans, {}, &Span::begin);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].begin;
    std::size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(at, begin - at));
    out.append(kRedacted);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

kernel_error::Error Redactor::apply(kernel_error::Error error) const {
  return redact_texts(std::move(error), [this](std::string_view text) { return apply(text); });
}

// ---------------------------------------------------------------- links

namespace {

constexpr std::string_view kRedactedLink = "\"[REDACTED]\"";

struct Token {
  std::size_t end;  // one past the closing quote, or the text's end when cut short
  bool closed;
};

Token scan_string(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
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
        out += kRedactedLink;
        i = link ? scan_string(body, value).end : object_end(body, value);
        continue;
      }
      out += text;
    } else {
      append_without_query(out, text, token.closed);
    }
    i = token.end;
  }
  return out;
}

// ---------------------------------------------------------------- URL user info

namespace {

// Start and end of the user info of the URL at the start of `url` (after
// "scheme://", up to its last '@'); nothing when it has none.
std::optional<std::pair<std::size_t, std::size_t>> find_userinfo(std::string_view url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < marker + 3) return std::nullopt;
  return std::pair{marker + 3, at};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string redact_userinfo(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (auto found = find_userinfo(word)) {
      out += word.substr(0, found->first);
      out += "[REDACTED]";
      out += word.substr(found->second);
    } else {
      out += word;
    }
    for (i = end; i < text.size() && is_space(text[i]); ++i) out += text[i];
  }
  return out;
}

kernel_error::Error redact_userinfo(kernel_error::Error error) {
  return redact_texts(std::move(error), [](std::string_view text) { return redact_userinfo(text); });
}

std::string_view userinfo(std::string_view url) {
  auto found = find_userinfo(url);
  return found ? url.substr(found->first, found->second - found->first) : std::string_view();
}

std::string without_userinfo(std::string_view url) {
  auto found = find_userinfo(url);
  if (!found) return std::string(url);
  return std::string(url.substr(0, found->first)) + std::string(url.substr(found->second + 1));
}

std::string loggable_url(std::string_view url, bool drop_query) {
  std::string out = redact_userinfo(url);
  if (drop_query) {
    const std::size_t marker = out.find("://");
    const std::size_t at = out.rfind('@');
    std::size_t host = marker == std::string::npos ? 0 : marker + 3;
    if (at != std::string::npos && at >= host) host = at + 1;
    if (std::size_t cut = out.find_first_of("?#", host); cut != std::string::npos) out.resize(cut);
  }
  return out;
}

}  // namespace util::redact

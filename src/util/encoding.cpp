/*
 * Percent-encodes text for URL paths and form bodies, and turns bytes into Base64 or base64url and
 * back. Both Base64 forms share one encoder and one strict decoder and differ only in alphabet and
 * padding. Each decoder uses a reverse lookup table that is built from its alphabet on first use.
 * Decoding refuses anything that is not the single canonical spelling of the bytes.
 */
#include "util/encoding.hpp"

#include <array>

namespace util::encoding {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The unreserved set of RFC 3986; every other byte, UTF-8 bytes included, is escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes all but the unreserved characters; a form writes a space as '+'.
std::string escape(std::string_view text, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, in upper case: a space becomes "%20" unless it is written as '+', and
      // the byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Maps each byte to its index in the 64-symbol alphabet. Every other byte, including '=' and white
// space, maps to -1, which decode refuses.
std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // The padded length: 5 bytes take (5 + 2) / 3 * 4 = 8 symbols.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, which are read as four 6-bit alphabet indices from the top.
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left over gives two symbols (12 bits, the last 4 zero); two bytes give three symbols
  // (18 bits, the last 2 zero).
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; refuses a lone symbol and non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A length of 4k+1 leaves one symbol of 6 bits, which cannot complete a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits that are shifted out of the 32-bit accumulator are already spent, and the & 0xFF below
    // ignores anything above the current byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero, so each byte string has exactly one accepted spelling: two
  // symbols give 12 bits, one byte and 4 bits that must be 0.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Views the same bytes as unsigned, without copying.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string percent_encode(std::string_view text) { return escape(text, false); }

Result<std::string> encode_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return Err(kernel_error::Error::invalid_argument().format(
        "invalid URL path segment \"{}\"", segment));
  }
  return percent_encode(segment);
}

std::string form_encode(std::string_view text) { return escape(text, true); }

// Pairs are joined in span order. An empty span gives an empty body; ("a","b c"),("x","&") gives
// "a=b+c&x=%26".
std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name);
    body += '=';
    body += form_encode(value);
  }
  return body;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // The local static is built once, on the first call.
  static const auto table = make_table(kStd);
  // Padded text must come in whole groups of four. At most two trailing '=' are stripped; a third
  // '=', or one in the middle, reaches decode and is refused by the table. "TQ==" strips to "TQ",
  // which is one byte.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), table);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // With no padding, any '=' is refused by the table; lengths of 4k+2 and 4k+3 carry one or two
  // final bytes.
  static const auto table = make_table(kUrl);
  return decode(text, table);
}

}  // namespace util::encoding

/*
 * Checks that the redactor built from a TokenRequest replaces any quoted credential in a response
 * text with "<redacted>", whatever encoding the quote uses. The helpers turn a credential into
 * each form listed by encodings(), and kinds() pairs each credential-carrying request shape with
 * the texts it must hide. The first test crosses every kind with every encoding. The other tests
 * pin the limits: short pieces of long credentials and unrelated text stay, adjacent quotes merge
 * into one marker, and a long credential cut short inside a megabyte-sized answer is still found.
 */
#include "auth/oauth/token_request.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace {

using auth::oauth::token_request::BasicCredentials;
using auth::oauth::token_request::FormField;
using auth::oauth::token_request::redactor;
using auth::oauth::token_request::TokenRequest;

// Printable ASCII with the characters that encodings treat specially, a
// two-byte and a four-byte character (a surrogate pair in JSON).
const std::string kSecret = "s3cret with space&more=+%/\\\"\xC3\xA9\xF0\x9F\x98\x80-tail_of_it";

// Lower-cases the two characters after each '%', so "%2F" becomes "%2f"; a '%' near the end with
// fewer than two followers only has what is there changed.
std::string lower_hex(std::string encoded) {
  for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1))
    for (std::size_t i = at + 1; i < at + 3 && i < encoded.size(); ++i)
      encoded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i])));
  return encoded;
}

// Writes every byte through the given fmt pattern, so with "%{:02X}" even letters and digits
// become escapes; fmt::runtime is needed because the pattern is not a compile-time string.
std::string every_byte(std::string_view text, const char* format) {
  std::string out;
  for (unsigned char c : text) out += fmt::format(fmt::runtime(format), c);
  return out;
}

std::string json_unicode(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = *util::text::decode_utf8(text, at);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04X}", static_cast<unsigned>(0xD800 + (cp >> 10)),
                         static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  return out;
}

// Puts line_break at byte index size/2, so an odd length leaves the extra byte in the second half.
std::string split(std::string_view text, std::string_view line_break) {
  const std::size_t half = text.size() / 2;
  return std::string(text.substr(0, half)) + std::string(line_break) + std::string(text.substr(half));
}

// One way a credential could appear in an answer: a label for failure messages and the function
// that produces that form.
struct Encoding {
  const char* name;
  std::function<std::string(std::string_view)> quote;
};

// Built once as a function-local static, so every call returns the same table. Each entry must
// still be recognised by the redactor, including truncations and quotes broken by a raw, CR LF or
// escaped line break.
const std::vector<Encoding>& encodings() {
  using util::encoding::form_encode;
  using util::encoding::percent_encode;
  static const std::vector<Encoding> table{
      {"as sent", [](std::string_view t) { return std::string(t); }},
      {"form", [](std::string_view t) { return form_encode(t); }},
      {"percent, lower-case hex", [](std::string_view t) { return lower_hex(form_encode(t)); }},
      {"percent, %20 for a space", [](std::string_view t) { return percent_encode(t); }},
      {"every byte, upper case", [](std::string_view t) { return every_byte(t, "%{:02X}"); }},
      {"every byte, lower case", [](std::string_view t) { return every_byte(t, "%{:02x}"); }},
      {"double form", [](std::string_view t) { return form_encode(form_encode(t)); }},
      {"JSON \\u escapes", [](std::string_view t) { return json_unicode(t); }},
      {"JSON \\u over lower-case percent",
       [](std::string_view t) { return json_unicode(lower_hex(percent_encode(t))); }},
      {"JSON escapes of a form",
       [](std::string_view t) {
         std::string out;
         for (char c : form_encode(t)) out += c == '%' ? std::string("\\u0025") : c == '/' ? "\\/" : std::string(1, c);
         return out;
       }},
      {"cut short by 2", [](std::string_view t) { return std::string(t.substr(0, t.size() - 2)); }},
      {"first 16 characters", [](std::string_view t) { return std::string(t.substr(0, 16)); }},
      {"split over two lines", [](std::string_view t) { return split(t, "\n"); }},
      {"split by CR LF, form-encoded", [](std::string_view t) { return split(form_encode(t), "\r\n"); }},
      {"split by an escaped line break", [](std::string_view t) { return split(t, "\\n"); }},
  };
  return table;
}

// A credential of each kind the redactor knows: the request that carries it
// and the texts that must not be quoted.
struct Kind {
  const char* name;
  std::vector<FormField> fields;
  // Set only for the Basic kind; every other kind carries the secret as a form field instead.
  std::optional<BasicCredentials> basic;
  // Every text here must be redacted; for Basic that is both the raw secret and the base64 header
  // value.
  std::vector<std::string> credentials;
};

std::vector<Kind> kinds() {
  // The header value is base64 of the form-encoded id and secret joined by ':', so the redactor is
  // expected to know this derived text as well as the raw secret.
  const std::string pair = util::encoding::form_encode("client id") + ":" + util::encoding::form_encode(kSecret);
  std::vector<Kind> table{{"Basic", {{"grant_type", "client_credentials"}}, BasicCredentials{"client id", kSecret},
                           {kSecret, util::encoding::base64_encode(pair)}}};
  // One kind per credential field name, each carrying kSecret next to a placeholder grant_type.
  for (const char* field : {"client_secret", "client_assertion", "assertion", "refresh_token", "code", "code_verifier"})
    table.push_back({field, {{"grant_type", "x"}, {field, kSecret}}, std::nullopt, {kSecret}});
  return table;
}

TEST(TokenRequestRedactor, EveryEncodingOfEveryCredentialIsReplaced) {
  for (const Kind& kind : kinds()) {
    const auto redacting = redactor(TokenRequest{.token_endpoint = "http://idp/token", .fields = kind.fields,
                                                 .accept = std::nullopt, .basic = kind.basic,
                                                 .request_type = std::nullopt});
    for (const std::string& credential : kind.credentials)
      for (const Encoding& encoding : encodings()) {
        // Fixed text on both sides of the quote makes the expectation also check that nothing
        // outside the quote is touched.
        const std::string text = "bad request (" + encoding.quote(credential) + ") refused";
        EXPECT_EQ(redacting.apply(text), "bad request (<redacted>) refused")
            << kind.name << " / " << encoding.name << ": " << text;
      }
  }
}

TEST(TokenRequestRedactor, ShortQuotesAndOtherTextStay) {
  // client_id is sent too, but the expectations below keep it, so only the credential fields count
  // as secrets.
  const std::vector<FormField> fields{{"client_id", "public-client-id-1234567890"},
                                      {"client_secret", kSecret},
                                      {"code", "c0de-7"}};
  const auto redacting = redactor(TokenRequest{.token_endpoint = "http://idp/token", .fields = fields,
                                               .accept = std::nullopt, .basic = std::nullopt,
                                               .request_type = std::nullopt});
  // A credential shorter than 16 characters counts whole, in any encoding;
  // 15 characters of a longer one, or text that is no credential, stay.
  EXPECT_EQ(redacting.apply("code=c0de-7, code=%63%30%64%65%2d%37, not c0de-"),
            "code=<redacted>, code=<redacted>, not c0de-");
  const std::string fifteen = kSecret.substr(0, 15);
  EXPECT_EQ(redacting.apply("client public-client-id-1234567890: " + fifteen + "%zz\\q\\u12"),
            "client public-client-id-1234567890: " + fifteen + "%zz\\q\\u12");
  // Quotes next to each other or repeated become one marker each stretch.
  EXPECT_EQ(redacting.apply(kSecret + util::encoding::form_encode(kSecret) + "|" + kSecret.substr(3)),
            "<redacted>|<redacted>");
}

TEST(TokenRequestRedactor, LongCredentialCutShortInsideALargeAnswer) {
  std::string secret;
  // Appends hex numbers until at least 4096 characters, and resize then trims the surplus, so the
  // secret is exactly 4096 characters.
  for (int i = 0; secret.size() < 4096; ++i) secret += fmt::format("{:x}", i * 2654435761u);
  secret.resize(4096);
  const std::vector<FormField> fields{{"client_secret", secret}};
  const auto redacting = redactor(TokenRequest{.token_endpoint = "http://idp/token", .fields = fields,
                                               .accept = std::nullopt, .basic = std::nullopt,
                                               .request_type = std::nullopt});
  // 1 << 20 is 1048576 'x' characters on each side, placing the quote deep inside a large answer.
  const std::string filler(1 << 20, 'x');
  // The quote drops the first and last character of the secret, and the lone '%' before it must
  // stay outside the marker.
  EXPECT_EQ(redacting.apply(filler + "%" + lower_hex(util::encoding::percent_encode(secret.substr(1, 4094))) + filler),
            filler + "%<redacted>" + filler);
}

}  // namespace

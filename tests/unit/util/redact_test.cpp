// Redaction of links, URL user info and credentials in texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/encoding.hpp"
#include "util/redact.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedactLinks, LinksAndTheirHeadersAreBlankedOut) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"external_link": "https://s.example/r/1?sig=SECRET", "row_count": 5})",
       R"({"external_link": "[REDACTED]", "row_count": 5})"},
      {R"({"http_headers":{"x-key":"SECRET","y":"{}"},"chunk_index":1})",
       R"({"http_headers":"[REDACTED]","chunk_index":1})"},
      // Cut short inside the link or the headers: everything after is blanked.
      {R"({"external_links":[{"external_link":"https://s.example/r?sig=SEC)", R"({"external_links":[{"external_link":"[REDACTED]")"},
      {R"({"http_headers": {"x-key": "SEC)", R"({"http_headers": "[REDACTED]")"},
      // A link in another place (the array form of a record) loses its query.
      {R"([["https://s.example/r/1?sig=SECRET", "2030-01-01T00:00:00Z"]])",
       R"([["https://s.example/r/1?[REDACTED]", "2030-01-01T00:00:00Z"]])"},
      {R"(["https:\/\/s.example\/r?sig=SECRET)", R"(["https:\/\/s.example\/r?[REDACTED])"},
      // Nothing else changes.
      {R"({"message": "what? no", "next_chunk_internal_link": "/api/2.0/sql/statements/x/result/chunks/1"})",
       R"({"message": "what? no", "next_chunk_internal_link": "/api/2.0/sql/statements/x/result/chunks/1"})"},
      {"not json at all", "not json at all"},
      {R"({"external_link": null})", R"({"external_link": null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::redact::redact_links(c.body), c.expected) << c.body;
    EXPECT_THAT(util::redact::redact_links(c.body), Not(HasSubstr("SEC"))) << c.body;
  }
}

TEST(RedactUserinfo, EndsAtTheLastAtWhateverThePasswordHolds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"http://token:PW@127.0.0.1:8080/sql", "http://[REDACTED]@127.0.0.1:8080/sql"},
      {"http://puser:P/W?x#y@proxy:3128", "http://[REDACTED]@proxy:3128"},
      {"http://puser:P@W/@proxy:3128/", "http://[REDACTED]@proxy:3128/"},
      {"https://user@host", "https://[REDACTED]@host"},
      // Inside a message: every URL of it, each up to the next white space.
      {"Unsupported proxy syntax in 'http://u:P/W@p:1': bad", "Unsupported proxy syntax in 'http://[REDACTED]@p:1': bad"},
      {"from http://a:PW@h1 to\thttps://b:PW2@h2/x", "from http://[REDACTED]@h1 to\thttps://[REDACTED]@h2/x"},
      // No user info: unchanged.
      {"https://host:443/path?q=1#f", "https://host:443/path?q=1#f"},
      {"mail me@example.com about http://host/", "mail me@example.com about http://host/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::redact::redact_userinfo(c.text), c.expected) << c.text;
  EXPECT_EQ(util::redact::userinfo("http://puser:P/W?x#y@proxy:3128/a"), "puser:P/W?x#y");
  EXPECT_EQ(util::redact::userinfo("http://proxy:3128/a"), "");
}

TEST(RedactUserinfo, EveryTextOfAnErrorAndItsCauses) {
  auto cause = kernel_error::Error::network_error().message("to http://u:PW@h/x");
  auto error =
      kernel_error::Error::unauthenticated().message("probe http://u:PW@h failed").with_cause(std::move(cause));
  error.display_message = "see https://v:PW@h";
  const auto redacted = util::redact::redact_userinfo(std::move(error));
  EXPECT_EQ(redacted.message_text, "probe http://[REDACTED]@h failed");
  EXPECT_EQ(redacted.display_message, "see https://[REDACTED]@h");
  ASSERT_TRUE(redacted.cause);
  EXPECT_EQ(redacted.cause->message_text, "to http://[REDACTED]@h/x");
}

TEST(RedactUserinfo, LoggableUrlDropsTheQueryAfterTheHost) {
  EXPECT_EQ(util::redact::loggable_url("https://s.example/r/1?sig=SECRET#f", true), "https://s.example/r/1");
  EXPECT_EQ(util::redact::loggable_url("https://s.example/r/1?sig=SECRET", false), "https://s.example/r/1?sig=SECRET");
  EXPECT_EQ(util::redact::loggable_url("https://u:P?W@s.example/r?sig=SECRET", true), "https://[REDACTED]@s.example/r");
}

TEST(Redactor, GivenCredentialsInAnyEncodingAndOnlyThem) {
  const std::vector<std::string_view> credentials{"Bearer dapi-0123456789abcdef", "dapi-0123456789abcdef", ""};
  const util::redact::Redactor redactor(credentials);
  EXPECT_EQ(redactor.apply("token Bearer dapi-0123456789abcdef may not run this"),
            "token <redacted> may not run this");
  EXPECT_EQ(redactor.apply("{\"t\":\"dapi\\u002d0123456789abcdef\"}; dapi%2D0123456789abcdef"),
            "{\"t\":\"<redacted>\"};<redacted>");
  EXPECT_EQ(redactor.apply("no credential here"), "no credential here");
  auto error = redactor.apply(kernel_error::Error::unauthenticated().message("dapi-0123456789abcdef"));
  EXPECT_EQ(error.message_text, "<redacted>");
  EXPECT_EQ(util::redact::Redactor(std::vector<std::string_view>{}).apply("dapi-0123456789abcdef"),
            "dapi-0123456789abcdef");
}

// A JSON string's text: '"' and '\\' escaped, and '/' too when `slash`.
std::string json_escaped(std::string_view text, bool slash = false) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || (slash && c == '/')) out += '\\';
    out += c;
  }
  return out;
}

// Percent-encoded as a URL's path writes it: '/' kept.
std::string percent_keeping_slash(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string("/") : util::encoding::percent_encode(std::string_view(&c, 1));
  return out;
}

std::string lower_hex(std::string encoded) {
  for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1))
    for (std::size_t i = at + 1; i < at + 3 && i < encoded.size(); ++i)
      encoded[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i])));
  return encoded;
}

// Credentials that hold a literal "%XX" beside a character that JSON escapes:
// undoing both kinds of escape at once would turn their own "%41" into "A".
TEST(Redactor, CredentialsHoldingPercentEscapesInEveryQuotingForm) {
  using util::encoding::form_encode;
  using util::encoding::percent_encode;
  const std::string credentials[] = {
      R"(ab"cd%41efgh"ij%42klmn"op%43qrst"uv%44wx)", R"(ab\cd%41efgh\ij%42klmn\op%43qrst\uv%44wx)",
      "ab/cd%41efgh/ij%42klmn/op%43qrst/uv%44wx",   R"(abcd"efgh%41ijkl)",
      R"(abcd\efgh%41ijkl)",                         "abcd/efgh%41ijkl",
  };
  struct Form {
    const char* name;
    std::function<std::string(std::string_view)> quote;
  };
  const Form forms[] = {
      {"as sent", [](std::string_view t) { return std::string(t); }},
      {"JSON-escaped", [](std::string_view t) { return json_escaped(t); }},
      {"JSON-escaped with \\/", [](std::string_view t) { return json_escaped(t, true); }},
      {"JSON-escaped twice", [](std::string_view t) { return json_escaped(json_escaped(t, true)); }},
      {"percent-encoded", [](std::string_view t) { return percent_encode(t); }},
      {"percent-encoded, lower-case hex", [](std::string_view t) { return lower_hex(form_encode(t)); }},
      {"percent-encoded twice", [](std::string_view t) { return percent_encode(percent_encode(t)); }},
      {"percent-encoded, then JSON-escaped with \\/",
       [](std::string_view t) { return json_escaped(percent_keeping_slash(t), true); }},
      {"JSON-escaped, then percent-encoded", [](std::string_view t) { return percent_encode(json_escaped(t)); }},
      {"JSON-escaped with \\/, then form-encoded",
       [](std::string_view t) { return form_encode(json_escaped(t, true)); }},
      {"percent-encoded twice, then JSON-escaped with \\/",
       [](std::string_view t) { return json_escaped(percent_keeping_slash(percent_keeping_slash(t)), true); }},
  };
  for (const std::string& credential : credentials) {
    const std::vector<std::string_view> list{credential};
    const util::redact::Redactor redactor(list);
    // The credential whole, and 16 characters of it from its middle.
    const std::string quotes[] = {credential, credential.substr((credential.size() - 16) / 2, 16)};
    for (const Form& form : forms)
      for (const std::string& quote : quotes) {
        const std::string text = R"({"message":"token )" + form.quote(quote) + R"( refused"})";
        EXPECT_EQ(redactor.apply(text), R"({"message":"token <redacted> refused"})")
            << credential << " / " << form.name << ": " << text;
      }
    // 15 characters are no quote of a longer credential.
    if (credential.size() > 16) {
      const std::string fifteen = json_escaped(credential.substr(0, 15));
      EXPECT_EQ(redactor.apply(fifteen), fifteen);
    }
  }
}

}  // namespace

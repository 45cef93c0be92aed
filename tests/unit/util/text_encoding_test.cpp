#include <gtest/gtest.h>

#include <chrono>

#include "util/encoding.hpp"
#include "util/text.hpp"

using namespace util;

TEST(TextUtf8, Validation) {
  EXPECT_TRUE(text::is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(text::is_valid_utf8(bad)) << testing::PrintToString(bad);
}

TEST(TextTrim, UnicodeWhiteSpace) {
  EXPECT_EQ(text::trim_unicode("\xC2\xA0\t 42 \xE3\x80\x80\n"), "42");
  EXPECT_EQ(text::trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(text::trim_unicode("   "), "");
  EXPECT_EQ(text::trim_end_unicode("a\xC3\xA9 "), "a\xC3\xA9");
}

TEST(TextDebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(text::debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(text::debug_quote(std::string_view("t\tn\nr\r\0z\x01", 9)), R"("t\tn\nr\r\0z\u{1}")");
  EXPECT_EQ(text::debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(TextDebugDuration, FinestExactUnit) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  for (auto [duration, text] : {Case{600s, "600s"}, Case{1500ms, "1500ms"}, Case{3us, "3\xC2\xB5s"},
                                Case{1001us, "1001\xC2\xB5s"}, Case{7ns, "7ns"}, Case{0ns, "0s"}})
    EXPECT_EQ(text::debug_duration(duration), text) << duration.count();
}

TEST(TextTrim, TrailingSlashesOnly) {
  EXPECT_EQ(text::trim_trailing_slashes("https://h/a//"), "https://h/a");
  EXPECT_EQ(text::trim_trailing_slashes("/a/b"), "/a/b");
  EXPECT_EQ(text::trim_trailing_slashes("///"), "");
}

TEST(EncodingPercent, EncodesAllButUnreserved) {
  EXPECT_EQ(encoding::percent_encode("a b/c?d=e&f%~_.-"), "a%20b%2Fc%3Fd%3De%26f%25~_.-");
  EXPECT_EQ(encoding::percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(*encoding::encode_path_segment("01ef/../x"), "01ef%2F..%2Fx");
  for (std::string_view bad : {".", "..", ""}) EXPECT_FALSE(encoding::encode_path_segment(bad).has_value());
}

TEST(EncodingForm, WritesASpaceAsPlusAndEscapesTheRest) {
  EXPECT_EQ(encoding::form_encode("a b+c/d?e=f&g%~_.-\xC3\xA9"), "a+b%2Bc%2Fd%3Fe%3Df%26g%25~_.-%C3%A9");
  const std::pair<std::string_view, std::string_view> fields[] = {{"scope", "sql offline_access"}, {"a b", ""}};
  EXPECT_EQ(encoding::form_body(fields), "scope=sql+offline_access&a+b=");
}

TEST(EncodingBase64, RoundTripAndStrictness) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = encoding::base64_encode(s);
    auto dec = encoding::base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    auto url = encoding::base64url_decode(encoding::base64url_encode(s));
    ASSERT_TRUE(url);
    EXPECT_EQ(std::string(url->begin(), url->end()), s);
  }
  EXPECT_EQ(encoding::base64_encode("foobar?>"), "Zm9vYmFyPz4=");
  EXPECT_EQ(encoding::base64url_encode("foobar?>"), "Zm9vYmFyPz4");
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zg==\n", "Z g==", "Zm9v-_", "====", "Zm9vYmFyPz4"})
    EXPECT_FALSE(encoding::base64_decode(bad)) << bad;
  for (std::string_view bad : {"Zg==", "Zh", "a", "+/"}) EXPECT_FALSE(encoding::base64url_decode(bad)) << bad;
}

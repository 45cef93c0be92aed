/*
 * Checks argument validation for metadata calls. Identifier and LikePattern each run an ordered
 * series of checks when built and report the first failure as an error message. from_opt applies
 * them to an optional, and exact_catalog_and_pattern validates a catalog and pattern pair
 * together. Messages are compared exactly, so both the wording and the order of the checks are
 * pinned by these tests.
 */
#include "metadata_v0/arguments.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using metadata_v0::Identifier;
using metadata_v0::LikePattern;

// Reduces a result to its message text, or <ok> on success, so good and bad inputs share one
// table.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message_text; }

// Checks run in the order empty, blank, length, NUL, backtick, and only the first failure is
// reported. Three hundred spaces are also too long but report blank, and a\0b` reports the NUL
// before the backtick. Tab and non-ASCII spaces count as whitespace.
TEST(MetadataArguments, IdentifierChecksInOrder) {
  std::string two_byte_letters;
  // 128 two-byte letters make 256 bytes, one over the limit, though they are only 128 characters,
  // so the limit counts bytes.
  for (int i = 0; i < 128; ++i) two_byte_letters += "é";
  const std::pair<std::string, std::string> cases[] = {
      {"", "identifier must not be empty"},
      {"   ", "identifier must not be all whitespace"},
      {std::string(300, ' '), "identifier must not be all whitespace"},
      {"\t\u00a0\u3000", "identifier must not be all whitespace"},
      {std::string(256, 'a'), "identifier exceeds 255-byte limit (256 bytes)"},
      {two_byte_letters, "identifier exceeds 255-byte limit (256 bytes)"},
      {std::string("a\0b`", 4), "identifier must not contain a NUL byte"},
      {"a`b", "identifier must not contain a backtick character"},
      {std::string(255, 'a'), "<ok>"},
      {" padded ", "<ok>"},
      {"it's %_*.\\ näme", "<ok>"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(Identifier::new_(text)), want) << text;
  auto kept = Identifier::new_(" padded ");
  EXPECT_EQ(kept->text(), " padded ");  // tested, never trimmed
  auto failed = Identifier::new_("");
  // Validation failures are InvalidArgument and are not marked retryable.
  EXPECT_EQ(failed.error().code, kernel_error::ErrorCode::InvalidArgument);
  EXPECT_FALSE(failed.error().retryable);
}

// Unlike an identifier, an empty pattern is valid, and backticks and quotes pass. Blank text is
// still refused, with a message that points to None for match all.
TEST(MetadataArguments, LikePatternChecksInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "<ok>"},
      {"\t", "LIKE pattern must not be all whitespace (pass None for \"match all\")"},
      {std::string(256, '%'), "LIKE pattern exceeds 255-byte limit (256 bytes)"},
      {std::string("a\0", 2), "LIKE pattern must not contain a NUL byte"},
      {"a`b", "<ok>"},
      {"'; --", "<ok>"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(LikePattern::new_(text)), want) << text;
  EXPECT_TRUE(LikePattern::new_("")->empty());
}

// Absent input gives an absent value rather than an error, while an empty string is validated like
// any other text.
TEST(MetadataArguments, FromOptKeepsAbsentApartFromEmpty) {
  EXPECT_FALSE(Identifier::from_opt(std::nullopt)->has_value());
  EXPECT_EQ(error_of(Identifier::from_opt("")), "identifier must not be empty");
  EXPECT_FALSE(LikePattern::from_opt(std::nullopt)->has_value());
  auto empty = LikePattern::from_opt("");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST(MetadataArguments, ExactCatalogAndPattern) {
  // An empty catalog means "match nothing" and leaves the pattern unread.
  auto nothing = metadata_v0::exact_catalog_and_pattern("", "   ");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->first);
  ASSERT_TRUE(nothing->second);
  EXPECT_TRUE(nothing->second->empty());

  // With a non-empty catalog the pattern is validated, and the catalog is checked even when no
  // pattern is given.
  EXPECT_EQ(error_of(metadata_v0::exact_catalog_and_pattern("main", "   ")),
            "LIKE pattern must not be all whitespace (pass None for \"match all\")");
  EXPECT_EQ(error_of(metadata_v0::exact_catalog_and_pattern(" ", std::nullopt)),
            "identifier must not be all whitespace");
  auto both = metadata_v0::exact_catalog_and_pattern("main", "s%");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first->text(), "main");
  EXPECT_EQ(both->second->text(), "s%");
  // Both absent gives both absent, with no error.
  auto none = metadata_v0::exact_catalog_and_pattern(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
  EXPECT_FALSE(none->second);
}

}  // namespace

/*
 * Checks the directive filter that decides which log events pass. Filter::parse_lossy and
 * Filter::parse_strict turn comma-separated "target=level" or bare-level text into a Filter.
 * enabled answers whether a level passes for a target, and max_level reports the most verbose
 * level that any directive admits. The last test uses a scoped guard to set or clear the filter
 * environment variable, then checks that build_filter prefers a given text, then the variable,
 * then the built-in default.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "logging/filter.hpp"
#include "logging/setup.hpp"

using logging::Filter;
using logging::Level;

namespace {

// One table row: the directive text, the target and level asked about, and what enabled must
// return.
struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool expected;
};

TEST(LoggingFilter, LongestWholeSegmentPrefixDecides) {
  // Worked example: under "...kernel=warn", the target "...kernel::hostbind" extends the directive
  // at a "::" boundary and so passes at Error. "...kernelx" shares the characters but not a whole
  // segment, so no directive matches it and it stays off.
  const FilterCase cases[] = {
      {"selvandrix::sql::kernel=warn", "selvandrix::sql::kernel", Level::Warn, true},
      {"selvandrix::sql::kernel=warn", "selvandrix::sql::kernel", Level::Info, false},
      {"selvandrix::sql::kernel=warn", "selvandrix::sql::kernel::hostbind", Level::Error, true},
      {"selvandrix::sql::kernel=warn", "selvandrix::sql::kernelx", Level::Error, false},
      {"selvandrix::sql::kernel=warn", "selvandrix::sql", Level::Error, false},
      {"selvandrix::sql::kernel=warn", "other", Level::Error, false},
      // A bare level covers every target the named ones do not.
      {"warn,a::b=debug", "a::b", Level::Debug, true},
      {"warn,a::b=debug", "a::b::c", Level::Debug, true},
      {"warn,a::b=debug", "a::bc", Level::Debug, false},
      {"warn,a::b=debug", "a::bc", Level::Warn, true},
      {"warn,a::b=debug", "a", Level::Info, false},
      // The longer prefix wins whichever way it points, and in any order.
      {"a::b=off,a=trace", "a::b::c", Level::Error, false},
      {"a::b=off,a=trace", "a::x", Level::Trace, true},
      {"a::b=trace,a=error", "a::b", Level::Trace, true},
      {"a::b=trace,a=error", "a", Level::Warn, false},
      // Level names ignore case; targets do not.
      {"a=DeBuG", "a", Level::Debug, true},
      {"A=debug", "a", Level::Error, false},
      {" a = info , warn ", "a", Level::Info, true},
      // The later directive for one target replaces the earlier.
      {"a=info,a=error", "a", Level::Warn, false},
      {"off", "a", Level::Error, false},
      {"", "a", Level::Error, false},
  };
  for (const auto& c : cases) {
    // Each row parses its text afresh; the streamed message names the row, because the table alone
    // would not show which case failed.
    EXPECT_EQ(Filter::parse_lossy(c.directives).enabled(c.level, c.target), c.expected)
        << '"' << c.directives << "\" target " << c.target << " level " << logging::level_name(c.level);
  }
}

TEST(LoggingFilter, InvalidDirectivesAreSkippedOrRejected) {
  // Unknown level, missing target, missing level, bare word that is no level.
  const char* text = "a=loud,b=info,=warn,c=,bogus,d=info=x";
  Filter lossy = Filter::parse_lossy(text);
  // Lossy parsing keeps only b=info; the five bad directives drop out and no bare level remains,
  // so every other target stays off even at Error.
  EXPECT_TRUE(lossy.enabled(Level::Info, "b"));
  for (const char* target : {"a", "c", "d", "bogus", "x"}) EXPECT_FALSE(lossy.enabled(Level::Error, target)) << target;

  // Strict parsing rejects the whole text if any directive is bad. It also rejects text that holds
  // no directive at all, such as an empty string or commas and blanks only.
  EXPECT_FALSE(Filter::parse_strict(text));
  EXPECT_FALSE(Filter::parse_strict(""));
  EXPECT_FALSE(Filter::parse_strict(" , ,"));
  // An empty entry between commas is skipped rather than rejected, so this text still parses
  // strictly.
  auto strict = Filter::parse_strict("a=info,,warn");
  ASSERT_TRUE(strict);
  // "z" has no directive of its own, so the bare warn decides for it.
  EXPECT_TRUE(strict->enabled(Level::Warn, "z"));
  EXPECT_FALSE(strict->enabled(Level::Debug, "a"));
}

TEST(LoggingFilter, MaxLevelIsTheMostVerboseDirective) {
  // Debug admits more than info or warn, so it is the maximum; an off directive adds nothing, so a
  // filter whose directives are all off, or a default-constructed one, has no maximum.
  EXPECT_EQ(Filter::parse_lossy("a=info,b=debug,warn").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse_lossy("a=off,error").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse_lossy("off,a=off").max_level(), std::nullopt);
  EXPECT_EQ(Filter().max_level(), std::nullopt);
}

// Sets or clears the filter variable for one test and restores it afterwards.
class ScopedFilterEnv {
 public:
  explicit ScopedFilterEnv(std::optional<std::string> value) {
    // saved_ stays empty when the variable was unset, so the destructor unsets it again instead of
    // setting an empty value.
    if (const char* old = std::getenv(logging::LOG_FILTER_ENV)) saved_ = old;
    apply(value);
  }
  ~ScopedFilterEnv() { apply(saved_); }

 private:
  static void apply(const std::optional<std::string>& value) {
    if (value) {
      // The overwrite flag of 1 replaces any value already set.
      setenv(logging::LOG_FILTER_ENV, value->c_str(), 1);
    } else {
      unsetenv(logging::LOG_FILTER_ENV);
    }
  }
  std::optional<std::string> saved_;
};

TEST(LoggingFilter, PrecedenceGivenLevelThenEnvironmentThenDefault) {
  constexpr std::string_view kernel = logging::KERNEL_TARGET;
  {
    ScopedFilterEnv env(std::nullopt);
    // With no text and no variable, the default passes the kernel target from Warn upward and
    // passes nothing for other targets.
    Filter defaults = logging::build_filter(std::nullopt);
    EXPECT_TRUE(defaults.enabled(Level::Warn, kernel));
    EXPECT_FALSE(defaults.enabled(Level::Info, kernel));
    EXPECT_FALSE(defaults.enabled(Level::Error, "other"));

    Filter given = logging::build_filter("selvandrix::sql::kernel=debug");
    EXPECT_TRUE(given.enabled(Level::Debug, kernel));

    // A level text without a single valid directive counts as absent.
    EXPECT_FALSE(logging::build_filter("selvandrix::sql::kernel=").enabled(Level::Info, kernel));
    EXPECT_TRUE(logging::build_filter("selvandrix::sql::kernel=").enabled(Level::Warn, kernel));
  }
  {
    ScopedFilterEnv env("selvandrix::sql::kernel=trace");
    EXPECT_TRUE(logging::build_filter(std::nullopt).enabled(Level::Trace, kernel));
    // A given text beats the variable: its error level hides Warn even though the variable asks
    // for trace.
    EXPECT_FALSE(logging::build_filter("selvandrix::sql::kernel=error").enabled(Level::Warn, kernel));
  }
  {
    // The variable is used only when it parses as a whole.
    ScopedFilterEnv env("selvandrix::sql::kernel=trace,nonsense");
    // One bad directive makes the whole variable ignored, so the default applies and Trace is off
    // while Warn passes.
    Filter filter = logging::build_filter(std::nullopt);
    EXPECT_FALSE(filter.enabled(Level::Trace, kernel));
    EXPECT_TRUE(filter.enabled(Level::Warn, kernel));
  }
}

}  // namespace

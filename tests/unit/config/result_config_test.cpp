/*
 * Checks the client-side result knobs of ResultConfig. ClientConfKey::parse maps a key name,
 * ignoring ASCII case, to a key value. apply_client_conf parses a text value and sets one field;
 * on bad input it returns InvalidArgument and leaves the record as it was.
 * apply_client_result_overrides takes every knob entry out of a SessionConf in key order, applies
 * each, and logs a warning for invalid values instead of failing. Logged events are gathered with
 * logging::testing::capture, and the last test pins the defaults of ResultConfig, HttpConfig and
 * TelemetryConfig.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/http_config.hpp"
#include "config/result_config.hpp"
#include "config/telemetry_config.hpp"
#include "logging/testing.hpp"
#include "support/captured_events.hpp"

namespace {

using config::ClientConfKey;
using test_support::field_of;
using config::ResultConfig;

// A record with every field away from its default, so that any change shows.
ResultConfig non_default_record() {
  // The defaults are 10, 16, 4, true, false and false (see RecordsStartWithSessionDefaults). Every
  // value set here differs, so a stray write to any field fails the record comparisons.
  ResultConfig record;
  record.link_prefetch_window = 3;
  record.max_chunks_in_memory = 5;
  record.inline_max_chunks_in_memory = 7;
  record.morvelkast_enabled = false;
  record.complex_types_as_json = true;
  record.intervals_as_string = true;
  return record;
}

// Matching folds ASCII letter case only. Spaces, hyphens and a missing letter all fail, because
// nothing is trimmed or normalised.
TEST(ConfigClientConfKey, ParseIgnoresAsciiCaseButTrimsNothing) {
  struct Case {
    std::string_view text;
    std::optional<ClientConfKey::Value> expected;
  };
  const Case cases[] = {
      {"morvelkast_enabled", ClientConfKey::MorvelkastEnabled},
      {"MORVELKAST_LINK_PREFETCH_WINDOW", ClientConfKey::MorvelkastLinkPrefetchWindow},
      {"Morvelkast_Max_Chunks_In_Memory", ClientConfKey::MorvelkastMaxChunksInMemory},
      {"inline_MAX_chunks_in_memory", ClientConfKey::InlineMaxChunksInMemory},
      {"complex_types_as_JSON", ClientConfKey::ComplexTypesAsJson},
      {"intervals_as_string", ClientConfKey::IntervalsAsString},
      {" morvelkast_enabled", std::nullopt},
      {"morvelkast_enabled ", std::nullopt},
      {"morvelkast-enabled", std::nullopt},
      {"morvelkast_enable", std::nullopt},
      {"ANSI_MODE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = ClientConfKey::parse(c.text);
    ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.text;
    // The ASSERT on has_value guards this dereference, so *c.expected is only read when a key was
    // parsed.
    if (key) { EXPECT_EQ(key->value, *c.expected) << c.text; }
  }
  // name() returns the canonical lower-case spelling, whatever case was parsed.
  EXPECT_EQ(ClientConfKey::parse("INTERVALS_AS_STRING")->name(), "intervals_as_string");
}

// Booleans match "true" or "false" in any case after white space is trimmed from both ends.
// Integers take one optional '+' and leading zeros, up to the uint64 maximum. Settings at or below
// the chunk ceiling log nothing.
TEST(ConfigApplyClientConf, SetsEachFieldFromText) {
  struct Case {
    std::string_view key;
    std::string_view value;
    ResultConfig expected;
  };
  // Each expected record is the non-default record with exactly one field changed, so the
  // comparison also proves no other field was touched.
  auto with = [](auto change) {
    ResultConfig record = non_default_record();
    change(record);
    return record;
  };
  const Case cases[] = {
      {"morvelkast_enabled", " TRUE\t", with([](auto& r) { r.morvelkast_enabled = true; })},
      {"MORVELKAST_ENABLED", "false", with([](auto& r) { r.morvelkast_enabled = false; })},
      {"Complex_Types_As_Json", "fAlSe", with([](auto& r) { r.complex_types_as_json = false; })},
      // U+00A0 and U+3000 are white space too.
      {"intervals_as_string", "\xC2\xA0" "False" "\xE3\x80\x80",
       with([](auto& r) { r.intervals_as_string = false; })},
      {"morvelkast_link_prefetch_window", "+12", with([](auto& r) { r.link_prefetch_window = 12; })},
      {"morvelkast_link_prefetch_window", "\xE3\x80\x80" "100000\n",
       with([](auto& r) { r.link_prefetch_window = 100000; })},  // no ceiling
      {"inline_max_chunks_in_memory", " 0009 ", with([](auto& r) { r.inline_max_chunks_in_memory = 9; })},
      {"INLINE_MAX_CHUNKS_IN_MEMORY", "18446744073709551615",
       with([](auto& r) { r.inline_max_chunks_in_memory = std::numeric_limits<std::uint64_t>::max(); })},
      {"morvelkast_max_chunks_in_memory", "256", with([](auto& r) { r.max_chunks_in_memory = 256; })},
      {"morvelkast_max_chunks_in_memory", "1", with([](auto& r) { r.max_chunks_in_memory = 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " = " << testing::PrintToString(std::string(c.value)));
    // A fresh capture for each case keeps warnings from earlier cases out of the empty-events
    // check.
    auto events = logging::testing::capture();
    ResultConfig record = non_default_record();
    auto status = record.apply_client_conf(c.key, c.value);
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    EXPECT_EQ(record, c.expected);
    EXPECT_TRUE(events.events().empty());
  }
}

// The ceiling for morvelkast_max_chunks_in_memory is 256, and anything above it is stored as 256
// with one warning. The "requested" field holds the parsed number, not the raw text: " +1000 "
// logs "1000".
TEST(ConfigApplyClientConf, ChunkLimitAboveCeilingIsClampedWithWarning) {
  struct Case {
    std::string_view value;
    std::string_view requested;
  };
  for (const Case& c : {Case{"257", "257"}, Case{" +1000 ", "1000"},
                        Case{"18446744073709551615", "18446744073709551615"}}) {
    SCOPED_TRACE(c.value);
    auto events = logging::testing::capture();
    // A default record is enough here, because only the clamped field is checked.
    ResultConfig record;
    ASSERT_TRUE(record.apply_client_conf("Morvelkast_Max_Chunks_In_Memory", c.value).has_value());
    EXPECT_EQ(record.max_chunks_in_memory, 256u);

    auto captured = events.events();
    ASSERT_EQ(captured.size(), 1u);
    const auto& event = captured[0];
    EXPECT_EQ(event.level, logging::Level::Warn);
    EXPECT_EQ(event.target, "selvandrix::sql::kernel");
    EXPECT_EQ(event.message,
              "clamping morvelkast_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)");
    EXPECT_EQ(field_of(event, "requested"), c.requested);
    EXPECT_EQ(field_of(event, "ceiling"), "256");
  }
}

// Rejected integers include zero, negative numbers, empty or whitespace-only text, decimals, hex,
// a bare or doubled sign, a sign followed by a space, "+000" (zero after the sign), and values
// past the uint64 maximum. "18446744073709551616" is one more than that maximum. The message names
// the key in canonical lower case but echoes the value raw in quotes with escapes. An unknown key
// is echoed as given and followed by the list of the six knobs.
TEST(ConfigApplyClientConf, InvalidValuesFailAndLeaveRecordUnchanged) {
  struct Case {
    std::string_view key;
    std::string_view value;
    std::string_view message;
  };
  const Case cases[] = {
      {"morvelkast_max_chunks_in_memory", "0",
       R"(client conf 'morvelkast_max_chunks_in_memory' expects a positive integer, got "0")"},
      {"MORVELKAST_LINK_PREFETCH_WINDOW", " -5 ",
       R"(client conf 'morvelkast_link_prefetch_window' expects a positive integer, got " -5 ")"},
      {"inline_max_chunks_in_memory", "",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "")"},
      {"inline_max_chunks_in_memory", "\xC2\xA0",
       "client conf 'inline_max_chunks_in_memory' expects a positive integer, got \"\xC2\xA0\""},
      {"inline_max_chunks_in_memory", "1.5",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "1.5")"},
      {"inline_max_chunks_in_memory", "18446744073709551616",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "18446744073709551616")"},
      {"inline_max_chunks_in_memory", "99999999999999999999",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "99999999999999999999")"},
      {"inline_max_chunks_in_memory", "+",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "+")"},
      {"inline_max_chunks_in_memory", "-",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "-")"},
      {"inline_max_chunks_in_memory", "++1",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "++1")"},
      {"inline_max_chunks_in_memory", "+ 1",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "+ 1")"},
      {"inline_max_chunks_in_memory", "0x10",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "0x10")"},
      {"inline_max_chunks_in_memory", "+000",
       R"(client conf 'inline_max_chunks_in_memory' expects a positive integer, got "+000")"},
      {"Morvelkast_Enabled", "yes",
       R"(client conf 'morvelkast_enabled' expects "true" or "false", got "yes")"},
      {"complex_types_as_json", "1",
       R"(client conf 'complex_types_as_json' expects "true" or "false", got "1")"},
      {"intervals_as_string", " tru e ",
       R"(client conf 'intervals_as_string' expects "true" or "false", got " tru e ")"},
      // The echoed value is escaped.
      {"intervals_as_string", "a\"b\\\n",
       R"(client conf 'intervals_as_string' expects "true" or "false", got "a\"b\\\n")"},
      {"ANSI_MODE", "true",
       R"(unknown client conf key "ANSI_MODE"; recognised client-side result knobs are ["morvelkast_enabled", "morvelkast_link_prefetch_window", "morvelkast_max_chunks_in_memory", "inline_max_chunks_in_memory", "complex_types_as_json", "intervals_as_string"]. (Server session confs like ANSI_MODE / TIMEZONE go through session_conf, not here.))"},
      {" morvelkast_enabled", "true",
       R"(unknown client conf key " morvelkast_enabled"; recognised client-side result knobs are ["morvelkast_enabled", "morvelkast_link_prefetch_window", "morvelkast_max_chunks_in_memory", "inline_max_chunks_in_memory", "complex_types_as_json", "intervals_as_string"]. (Server session confs like ANSI_MODE / TIMEZONE go through session_conf, not here.))"},
      {"k\"\\\t", "1",
       R"(unknown client conf key "k\"\\\t"; recognised client-side result knobs are ["morvelkast_enabled", "morvelkast_link_prefetch_window", "morvelkast_max_chunks_in_memory", "inline_max_chunks_in_memory", "complex_types_as_json", "intervals_as_string"]. (Server session confs like ANSI_MODE / TIMEZONE go through session_conf, not here.))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " = " << testing::PrintToString(std::string(c.value)));
    ResultConfig record = non_default_record();
    auto status = record.apply_client_conf(c.key, c.value);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, kernel_error::ErrorCode::InvalidArgument);
    EXPECT_FALSE(status.error().retryable);
    EXPECT_EQ(status.error().message_text, c.message);
    // The record still equals non_default_record, so no field was changed even partly before the
    // failure.
    EXPECT_EQ(record, non_default_record());
  }
}

// Every entry whose key parses as a knob is removed from the map, whether its value is valid or
// not. Entries that do not parse stay, including " morvelkast_enabled" with its leading space.
// Values are applied in sorted key order, so upper-case spellings go first and a lower-case
// spelling of the same knob overrides them.
TEST(ConfigClientResultOverrides, TakesKnobsOutInSortedOrder) {
  auto events = logging::testing::capture();
  config::SessionConf session_conf = {
      {"ANSI_MODE", "true"},
      {"morvelkast_link_prefetch_window", "nope"},
      {"inline_max_chunks_in_memory", "-1"},
      {"COMPLEX_TYPES_AS_JSON", "TRUE"},
      {"MORVELKAST_ENABLED", "false"},
      {"morvelkast_enabled", "true"},  // sorts after the capitals: applied last, wins
      {"Intervals_As_String", "false"},
      {"intervals_as_string", "true"},
      {"morvelkast_max_chunks_in_memory", "300"},
      {" morvelkast_enabled", "false"},  // not a knob
      {"TIMEZONE", "UTC"},
  };
  ResultConfig result;
  // The result starts from the defaults, so fields whose override is skipped keep their default
  // values.
  config::apply_client_result_overrides(session_conf, result);

  EXPECT_EQ(session_conf, (config::SessionConf{
                              {" morvelkast_enabled", "false"}, {"ANSI_MODE", "true"}, {"TIMEZONE", "UTC"}}));
  // Two fields keep their defaults because their values were rejected: link_prefetch_window stays
  // 10 ("nope") and inline_max_chunks_in_memory stays 4 ("-1"). intervals_as_string ends true
  // because "intervals_as_string" sorts after "Intervals_As_String". The value 300 is clamped to
  // 256.
  ResultConfig expected;
  expected.complex_types_as_json = true;
  expected.morvelkast_enabled = true;
  expected.intervals_as_string = true;
  expected.max_chunks_in_memory = 256;
  EXPECT_EQ(result, expected);

  // Invalid values are warned about and skipped, in key order.
  auto captured = events.events();
  // The events follow key order. "inline_max_chunks_in_memory" is warned about first, then
  // "morvelkast_link_prefetch_window", and the clamp warning for "morvelkast_max_chunks_in_memory"
  // comes last. The "key" field carries the key as spelled in the map.
  ASSERT_EQ(captured.size(), 3u);
  EXPECT_EQ(captured[0].message, "ignoring invalid client-side result knob in session_conf; keeping current value");
  EXPECT_EQ(captured[0].level, logging::Level::Warn);
  EXPECT_EQ(field_of(captured[0], "key"), "inline_max_chunks_in_memory");
  EXPECT_EQ(field_of(captured[0], "value"), "-1");
  EXPECT_NE(field_of(captured[0], "error").find("expects a positive integer"), std::string::npos);
  EXPECT_EQ(field_of(captured[1], "key"), "morvelkast_link_prefetch_window");
  EXPECT_EQ(captured[2].message,
            "clamping morvelkast_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)");
}

TEST(ConfigClientResultOverrides, LaterSortingSpellingWins) {
  // Both spellings are knobs, so both are removed. The lower-case one sorts last and sets false.
  config::SessionConf session_conf = {{"MORVELKAST_ENABLED", "true"}, {"morvelkast_enabled", "false"}};
  ResultConfig result;
  config::apply_client_result_overrides(session_conf, result);
  EXPECT_FALSE(result.morvelkast_enabled);
  EXPECT_TRUE(session_conf.empty());
}

TEST(ConfigDefaults, RecordsStartWithSessionDefaults) {
  using namespace std::chrono_literals;
  // These numbers are the starting point that non_default_record moves away from.
  ResultConfig result;
  EXPECT_EQ(result.link_prefetch_window, 10u);
  EXPECT_EQ(result.max_chunks_in_memory, 16u);
  EXPECT_EQ(result.inline_max_chunks_in_memory, 4u);
  EXPECT_TRUE(result.morvelkast_enabled);
  EXPECT_FALSE(result.complex_types_as_json);
  EXPECT_FALSE(result.intervals_as_string);

  // These defaults pin the timeout, retry, wait and connection-limit settings at their stated
  // values.
  config::HttpConfig http;
  EXPECT_TRUE(http.custom_headers.empty());
  EXPECT_EQ(http.request_timeout, 120s);
  EXPECT_EQ(http.retry_overall_timeout, 900s);
  EXPECT_EQ(http.retry_min_wait, 1s);
  EXPECT_EQ(http.retry_max_wait, 60s);
  EXPECT_EQ(http.max_connections, 100u);
  EXPECT_EQ(http.retry_max_attempts, 5u);

  // Telemetry off, breaker on.
  config::TelemetryConfig telemetry;
  EXPECT_FALSE(telemetry.enabled);
  EXPECT_TRUE(telemetry.circuit_breaker_enabled);
  EXPECT_EQ(telemetry.flush_interval, 5s);
  EXPECT_EQ(telemetry.retry_delay, 100ms);
  EXPECT_EQ(telemetry.close_flush_timeout, 5s);
  EXPECT_EQ(telemetry.circuit_breaker_timeout, 60s);
  EXPECT_EQ(telemetry.batch_size, 100u);
  EXPECT_EQ(telemetry.max_retries, 3u);
  EXPECT_EQ(telemetry.circuit_breaker_threshold, 5u);
}

}  // namespace

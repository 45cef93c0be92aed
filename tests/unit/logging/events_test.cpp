/*
 * Checks the logging layer. Field builds the text form of a value. logging::testing::capture
 * gathers events from every thread, including trace. Span and SpanGuard add span fields to events
 * and can emit lifecycle records, and SpanContext carries the current spans into another thread.
 * format_line renders the standard text line, CallbackLogLayer turns a record into C strings for a
 * callback with user data, and to_cstring_lossy copies text with NULs replaced.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <date/date.h>

#include "c_abi/error.hpp"
#include "c_abi/log_callback.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "logging/testing.hpp"

using logging::Field;
using logging::Level;
using ::testing::ElementsAre;

namespace {

// Flattens each field to "name=text", so whole field lists can be matched with ElementsAre.
std::vector<std::string> field_texts(const std::vector<Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name + "=" + f.text);
  return out;
}

// Numbers and booleans take their plain form. debug quotes and escapes the text, and bytes prints
// two-digit lower-case hex in brackets, so an empty input gives "[]".
TEST(LoggingFields, TextForms) {
  const std::uint8_t raw[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(Field("n", -42).text, "-42");
  EXPECT_EQ(Field("n", std::uint64_t{18446744073709551615u}).text, "18446744073709551615");
  EXPECT_EQ(Field("b", true).text, "true");
  EXPECT_EQ(Field("d", 0.5).text, "0.5");
  EXPECT_EQ(Field::debug("q", "say \"hi\"\n").text, R"("say \"hi\"\n")");
  EXPECT_EQ(Field::bytes("raw", raw).text, "[0a ff 00]");
  EXPECT_EQ(Field::bytes("raw", {}).text, "[]");
}

TEST(LoggingCapture, RecordsEventsOfEveryLevelAndThread) {
  auto capture = logging::testing::capture();
  logging::warn("clamping", {{"value", 300}});
  logging::trace("fine detail");
  // This event is emitted on another thread with an explicit target, yet the capture still sees it
  // as events[2].
  std::thread([] { logging::emit(Level::Debug, "selvandrix::sql::kernel::hostbind", "from a worker"); }).join();

  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, logging::KERNEL_TARGET);
  // text() joins the message and each field with spaces. events[1] is the trace event, which shows
  // the capture keeps every level.
  EXPECT_EQ(events[0].text(), "clamping value=300");
  EXPECT_EQ(events[2].target, "selvandrix::sql::kernel::hostbind");
  EXPECT_THAT(capture.messages(Level::Warn), ElementsAre("clamping"));
}

// An event lists its own fields first, then the fields of the spans it is in, outermost span
// first. Once the statement guard ends, only the session field remains.
TEST(LoggingSpans, FieldsFollowTheEventsOwnOutermostFirst) {
  auto capture = logging::testing::capture();
  logging::Span session(Level::Info, logging::KERNEL_TARGET, "kernel.session", {{"session_id", "s1"}});
  logging::SpanGuard enter_session(session);
  {
    logging::Span statement(Level::Info, logging::KERNEL_TARGET, "statement", {{"statement_id", "q7"}});
    logging::SpanGuard enter_statement(statement);
    logging::warn("slow", {{"ms", 900}});
  }
  logging::warn("after");

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(field_texts(events[0].fields), ElementsAre("ms=900", "session_id=s1", "statement_id=q7"));
  EXPECT_THAT(field_texts(events[1].fields), ElementsAre("session_id=s1"));
}

TEST(LoggingSpans, ContextCarriedIntoAnotherThread) {
  auto capture = logging::testing::capture();
  logging::SpanContext context;
  {
    logging::Span session(Level::Info, logging::KERNEL_TARGET, "kernel.session", {{"session_id", "s1"}});
    logging::SpanGuard enter(session);
    // The captured context holds a reference to the session span, which keeps it alive after the
    // guard and the span object are gone.
    context = logging::SpanContext::capture();
  }  // the span lives on in the captured context

  std::thread([&context] {
    // A new thread starts with no spans entered, so this event is bare until a Scope installs the
    // context.
    logging::warn("bare");
    {
      logging::SpanContext::Scope scope(context);
      logging::warn("carried");
    }
    logging::warn("left");
  }).join();
  logging::warn("caller");

  auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text(), "bare");
  // In text() a text field is shown quoted ("s1"), unlike the raw text that field_texts reads.
  EXPECT_EQ(events[1].text(), "carried session_id=\"s1\"");
  EXPECT_EQ(events[2].text(), "left");
  EXPECT_EQ(events[3].text(), "caller");
}

// Only the capture created with SpanRecords::Take receives lifecycle records at SPAN_TARGET. "new"
// and "close" use the span's level, while enter and exit use Trace. The batch span is never
// entered, so it shows only new and close, and it closes first because it is destroyed before the
// guard exits. The session closes only when the last context reference is dropped. The plain
// capture sees just the one warn event.
TEST(LoggingSpans, LifecycleRecordsReachSinksThatTakeThem) {
  auto with_spans = logging::testing::capture(logging::testing::SpanRecords::Take);
  auto without_spans = logging::testing::capture();
  logging::SpanContext context;
  {
    logging::Span session(Level::Info, logging::KERNEL_TARGET, "kernel.session", {{"session_id", "s1"}});
    logging::SpanGuard enter(session);
    logging::warn("inside");
    logging::Span batch(Level::Debug, "other", "next_batch");
    context = logging::SpanContext::capture();
  }  // left and the span objects gone; the captured context keeps the session open
  std::thread([&context] { logging::SpanContext::Scope scope(context); }).join();
  context = {};  // the last reference: the session closes

  using Seen = std::tuple<Level, std::string, std::string>;
  std::vector<Seen> seen;
  for (const auto& e : with_spans.events()) seen.emplace_back(e.level, e.target, e.text());
  const std::string span(logging::SPAN_TARGET), kernel(logging::KERNEL_TARGET);
  EXPECT_THAT(seen, ElementsAre(Seen{Level::Info, span, R"(new kernel.session session_id="s1")"},
                                Seen{Level::Trace, span, R"(enter kernel.session session_id="s1")"},
                                Seen{Level::Warn, kernel, R"(inside session_id="s1")"},
                                Seen{Level::Debug, span, "new next_batch"},
                                Seen{Level::Debug, span, "close next_batch"},
                                Seen{Level::Trace, span, R"(exit kernel.session session_id="s1")"},
                                Seen{Level::Trace, span, R"(enter kernel.session session_id="s1")"},
                                Seen{Level::Trace, span, R"(exit kernel.session session_id="s1")"},
                                Seen{Level::Info, span, R"(close kernel.session session_id="s1")"}));
  ASSERT_EQ(without_spans.events().size(), 1u);
  EXPECT_EQ(without_spans.events()[0].message, "inside");
}

// Builds the record a sink sees, for events without spans.
struct TestRecord {
  logging::Event event;
  std::vector<logging::SpanInfo> spans;
  std::size_t own = event.fields.size();
  // own defaults to the full field count and is set after event, because it is declared after it.
  // The fields after the first own are treated as coming from spans rather than from the event
  // itself.
  logging::Record record() const { return {event, std::span<const Field>(event.fields).first(own), spans}; }
};

// The line is the UTC time with microseconds and Z, the level right-aligned to five characters,
// any spans as name{fields} joined by ':', then the target, the message and the event's own
// fields. When the colour flag is true, the level is wrapped in terminal escape codes.
TEST(LoggingFormat, StandardLine) {
  using namespace std::chrono;
  const auto time = date::sys_days{date::year{2026} / 12 / 14} + hours{8} + minutes{30} + microseconds{123456};

  TestRecord plain{{Level::Warn, logging::KERNEL_TARGET, "retrying", {{"attempt", 2}, Field::debug("url", "x")}}};
  EXPECT_EQ(logging::format_line(plain.record(), false, time),
            "2026-12-14T08:30:00.123456Z  WARN selvandrix::sql::kernel: retrying attempt=2 url=\"x\"");
  EXPECT_EQ(logging::format_line(plain.record(), true, time),
            "2026-12-14T08:30:00.123456Z \x1b[33m WARN\x1b[0m selvandrix::sql::kernel: retrying attempt=2 url=\"x\"");

  const std::vector<Field> session_fields{{"session_id", "s1"}};
  // With own set to 1, the duplicate session_id counts as a span field, so it is printed only
  // inside the span braces and not after the message.
  TestRecord in_spans{{Level::Error, "t", "failed", {{"code", 7}, {"session_id", "s1"}}},
                      {{"kernel.session", session_fields}, {"fetch", {}}},
                      1};
  EXPECT_EQ(logging::format_line(in_spans.record(), false, time),
            "2026-12-14T08:30:00.123456Z ERROR kernel.session{session_id=s1}:fetch: t: failed code=7");

  // When the message is empty, the fields follow "t: " directly, with no extra space.
  TestRecord fields_only{{Level::Info, "t", "", {{"a", 1}}}};
  EXPECT_EQ(logging::format_line(fields_only.record(), false, time), "2026-12-14T08:30:00.123456Z  INFO t: a=1");
}

struct Delivered {
  std::string level, target, message;
};

std::vector<Delivered>& delivered() {
  // The vector is thread_local, so each thread that writes to it keeps its own list.
  thread_local std::vector<Delivered> calls;
  return calls;
}

int g_user_token;

void record_call(const char* level, const char* target, const char* message, void* user_data) {
  // The address of g_user_token must come back unchanged, which proves the layer passes user_data
  // through to the callback.
  EXPECT_EQ(user_data, &g_user_token);
  delivered().push_back({level, target, message});
}

TEST(LoggingCallback, MessageTextQuotingAndLossyConversion) {
  struct Case {
    std::string message;
    std::vector<Field> fields;
    std::string expected;
  };
  const std::uint8_t raw[] = {0x0a, 0xff};
  const Case cases[] = {
      {"statement failed", {{"statement_id", "01ef"}, {"attempts", 3}},
       R"(statement failed statement_id="01ef" attempts=3)"},
      {"only the message", {}, "only the message"},
      {"", {{"a", "x"}, {"b", -1}}, R"(a="x" b=-1)"},
      {"", {}, ""},
      {"replaced", {{"message", "by \"a\" field"}, {"k", "v"}}, R"(by "a" field k="v")"},
      // Text values in double quotes with escapes; other values bare.
      {"m", {{"sql", "say \"hi\""}, {"path", "C:\\tmp"}, {"lines", "a\nb\tc\x01"}},
       R"(m sql="say \"hi\"" path="C:\\tmp" lines="a\nb\tc\u{1}")"},
      {"m", {{"ok", true}, {"ratio", 0.5}, {"n", std::uint64_t{7}}, Field::bytes("raw", raw)},
       "m ok=true ratio=0.5 n=7 raw=[0a ff]"},
      {"m", {Field::debug("q", "x"), Field::verbatim("state", "Running"), Field::verbatim("limit", "None")},
       R"(m q="x" state=Running limit=None)"},
      {"m", {{"empty", ""}}, R"(m empty="")"},
      {std::string("nul\0inside", 10),
       {{"f", std::string("v\0w", 3)}, Field::verbatim("g", std::string("v\0w", 3))},
       R"(nul?inside f="v\0w" g=v?w)"},
  };
  logging::CallbackLogLayer layer(record_call, &g_user_token);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // delivered() keeps growing across calls, so it is cleared before each case and the size check
    // sees only this call.
    delivered().clear();
    TestRecord rec{{Level::Warn, std::string_view("tar\0get", 7), c.message, c.fields}};
    layer.write(rec.record());
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].level, "warn");
    EXPECT_EQ(delivered()[0].target, "tar?get");
    EXPECT_EQ(delivered()[0].message, c.expected);
  }
}

// Each NUL becomes '?', so the copy is not cut short at the first NUL, and an empty view gives an
// empty C string.
TEST(LoggingCString, LossyCopyReplacesNuls) {
  auto copy = c_abi::error::to_cstring_lossy(std::string_view("a\0b\0", 4));
  EXPECT_STREQ(copy.get(), "a?b?");
  EXPECT_STREQ(c_abi::error::to_cstring_lossy("").get(), "");
}

}  // namespace

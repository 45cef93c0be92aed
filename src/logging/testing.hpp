#pragma once
// A test hook: records every event raised while it is alive, on any thread, at
// any level and target, independently of the process-wide sink.
//
//   auto capture = logging::testing::capture();
//   run_code_under_test();
//   EXPECT_THAT(capture.messages(logging::Level::Warn), testing::Contains("..."));
#include <mutex>
#include <string>
#include <vector>

#include "logging/sink.hpp"

namespace logging::testing {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;  // own fields, then the spans' fields

  // The message and all its fields, the spans' too, in the C callback's form: "message a=1 b=2".
  std::string text() const;
};

// Whether a capture also records the span records (target SPAN_TARGET).
enum class SpanRecords : bool { Skip, Take };

class Capture final : private Sink {
 public:
  explicit Capture(SpanRecords span_records = SpanRecords::Skip);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Messages of the events of one level, in order.
  std::vector<std::string> messages(Level level) const;

 private:
  void write(const Record& record) override;
  bool takes_span_records() const override { return span_records_ == SpanRecords::Take; }

  const SpanRecords span_records_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

[[nodiscard]] inline Capture capture(SpanRecords span_records = SpanRecords::Skip) { return Capture(span_records); }

}  // namespace logging::testing

// The logging slot is set once per process: the scenario runs in a child process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "logging/filter.hpp"
#include "logging/sink.hpp"
#include "selvandrix_sql_kernel.h"

namespace {

struct NullSink final : logging::Sink {
  void write(const logging::Record&) override {}
};

void on_event(const char*, const char*, const char*, void*) {}

bool failed_with(KernelStatus status, const char* message) {
  KernelErrorInfo info{};
  return status == 10 && kernel_get_last_error(&info) && std::strcmp(info.message, message) == 0;
}

// Another component (the Python bridge, say) installed its sink first.
void foreign_subscriber_is_reported_by_both_exports() {
  bool installed = logging::install_sink(logging::Filter::parse_lossy("warn"), std::make_shared<NullSink>());
  bool file = failed_with(kernel_init_logging("info", nullptr),
                          "kernel_init_logging: another component had already installed a process-wide event "
                          "subscriber; no kernel subscriber was installed and kernel logs will not flow");
  bool callback = failed_with(kernel_init_logging_callback("info", on_event, nullptr),
                              "kernel_init_logging_callback: another component had already installed a "
                              "process-wide event subscriber; the callback was NOT installed and will receive no "
                              "records");
  _exit(installed && file && callback ? 0 : 1);
}

class CAbiLoggingDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CAbiLoggingDeathTest, ForeignSubscriberWins) {
  EXPECT_EXIT(foreign_subscriber_is_reported_by_both_exports(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

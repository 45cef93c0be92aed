// The C metadata calls' own checks, before any session work.
#include "c_abi/metadata.hpp"

#include <gtest/gtest.h>

#include "c_abi/error.hpp"
#include "c_abi/mod.hpp"
#include "runtime/runtime.hpp"
#include "selvandrix_sql_kernel.h"

namespace {

TEST(CAbiMetadata, SplitTableTypes) {
  using c_abi::metadata::split_table_types_csv;
  EXPECT_EQ(split_table_types_csv(" TABLE , ,VIEW"), (std::vector<std::string>{"TABLE", "VIEW"}));
  EXPECT_EQ(split_table_types_csv("VIEW,view,\u00a0SYSTEM TABLE\t"),
            (std::vector<std::string>{"VIEW", "view", "SYSTEM TABLE"}));
  EXPECT_EQ(split_table_types_csv(", ,"), std::nullopt);
  EXPECT_EQ(split_table_types_csv(""), std::nullopt);
}

// Refused on a run-time thread before any argument is read: the bad UTF-8
// is never looked at and the session never touched.
TEST(CAbiMetadata, RefusedInsideARunTimeBeforeTheArguments) {
  auto other = util::runtime::Runtime::create({.thread_name = "md-other", .worker_threads = 1});
  ASSERT_TRUE(other);
  auto* never_read = reinterpret_cast<KernelSession*>(0x1);
  auto done = (*other)->handle().spawn([never_read] {
    KernelResultStream* out = nullptr;
    KernelStatus status = kernel_metadata_functions(never_read, "\xff", nullptr, nullptr, &out);
    KernelErrorInfo info{};
    EXPECT_TRUE(kernel_get_last_error(&info));
    return std::pair{status, std::string(info.message)};
  });
  auto outcome = done.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, KERNEL_STATUS_INTERNAL);
  EXPECT_EQ(outcome->second,
            "kernel C ABI called from within a Corvane runtime thread; entry points must be invoked from a native "
            "(non-async-runtime) thread");
}

}  // namespace

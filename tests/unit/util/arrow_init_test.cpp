#include "util/arrow_init.hpp"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

namespace {

// The kernels that the core library registers only on initialisation are
// callable afterwards; repeated calls are harmless.
TEST(ReaderArrowInit, MakesComputeKernelsAvailable) {
  ASSERT_TRUE(util::init_arrow_compute());
  ASSERT_TRUE(util::init_arrow_compute());
  auto sum = arrow::compute::CallFunction("add", {arrow::Datum(int64_t{2}), arrow::Datum(int64_t{3})});
  ASSERT_TRUE(sum.ok()) << sum.status().ToString();
  EXPECT_EQ(sum->scalar_as<arrow::Int64Scalar>().value, 5);
}

}  // namespace

#include "util/arrow_init.hpp"

#include <mutex>

#include <arrow/compute/initialize.h>
#include <arrow/status.h>

namespace util {

Status init_arrow_compute() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    arrow::Status st = arrow::compute::Initialize();
    if (!st.ok()) outcome = Err(kernel_error::from_arrow_status(st, "compute error"));
  });
  return outcome;
}

}  // namespace util

#pragma once
// Arms a point of the allocation-failure seam for a scope.
#include "runtime/fault.hpp"

namespace test_support {

class ArmedFault {
 public:
  explicit ArmedFault(util::runtime::fault_points::Point point, int count = 1, int after = 0) {
    util::runtime::fault_points::arm(point, count, after);
  }
  ~ArmedFault() { util::runtime::fault_points::disarm_all(); }
  ArmedFault(const ArmedFault&) = delete;
  ArmedFault& operator=(const ArmedFault&) = delete;
};

}  // namespace test_support

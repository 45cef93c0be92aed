#pragma once
// A run time shared by the tests of one binary, for background tasks. It is
// shut down when the tests end, before any static is destroyed, so that no
// detached task still runs while the process tears down Arrow's singletons.
#include "runtime/runtime.hpp"

namespace test_support {

util::runtime::Handle shared_test_runtime();

// Waits until every task spawned on `runtime` (and every task those spawned)
// has ended: what background work would do is then in the journal. False
// when that takes longer than a loaded machine ever needs.
bool background_done(const util::runtime::Handle& runtime);

}  // namespace test_support

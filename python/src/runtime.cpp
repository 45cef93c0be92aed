/*
 * Builds a session's run time with named worker threads and the other options at their defaults.
 */
#include "runtime.hpp"

namespace python_binding::runtime {

Result<RuntimeRef> build() {
  util::runtime::RuntimeOptions options;
  options.thread_name = "qvx-sql-kernel";
  return util::runtime::Runtime::create(std::move(options));
}

}  // namespace python_binding::runtime

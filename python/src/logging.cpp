// Stub: replaced by the implementation.
#include "logging.hpp"

namespace python_binding::logging {
bool init_logging() { return false; }
void reset_logging() {}
}  // namespace python_binding::logging

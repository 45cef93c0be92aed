/*
 * Turns a flag that a re-execute has invalidated into an InvalidStatementHandle error; a valid
 * flag gives success.
 */
#include "statement/validity.hpp"

namespace statement::validity {

Status ValidityFlag::check() const {
  if (is_valid()) return {};
  return Err(kernel_error::Error::new_(kernel_error::ErrorCode::InvalidStatementHandle)
                 .message("executed-statement handle has been invalidated by a re-execute on its parent Statement"));
}

}  // namespace statement::validity

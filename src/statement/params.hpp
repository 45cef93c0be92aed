#pragma once
// A typed parameter value as the service takes it: a SQL type name and the
// value as text (absent for SQL NULL). Texts never depend on the C locale.
#include <optional>
#include <string>

#include "statement/spec.hpp"
#include "util/result.hpp"

namespace statement::params {

struct SeaPayload {
  std::string type;
  std::optional<std::string> value;
  friend bool operator==(const SeaPayload&, const SeaPayload&) = default;
};

// Binary is refused (InvalidArgument); every other kind encodes.
Result<SeaPayload> typed_value_to_sea_payload(const spec::TypedValue& value);

}  // namespace statement::params

#pragma once
// The modified-row count of a data-modifying statement, read from its result
// (one row of DML-count columns) when the service's status does not carry it.
#include <cstdint>
#include <optional>
#include <stop_token>

#include "util/result.hpp"

namespace types::sea { struct ResultManifest; }
namespace result_stream { class ResultStream; }

namespace statement::dml_count {

// True when every column is a DML-count column and "num_affected_rows" is among them.
bool manifest_is_dml_count(const types::sea::ResultManifest& manifest);

// The "num_affected_rows" value of the result's single row, read from a peek at
// the first batch, which stays in the stream for the caller. Nothing when the
// result does not have that shape; fails only when reading the batch fails.
Result<std::optional<std::int64_t>> read_dml_affected_rows(result_stream::ResultStream& stream,
                                                           std::stop_token stop = {});

}  // namespace statement::dml_count

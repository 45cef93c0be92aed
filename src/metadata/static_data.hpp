#pragma once
// The type-information and table-type results: fixed tables handed out as
// ordinary readers (one batch, then the end). Each call builds a new reader.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/result_reader.hpp"

namespace metadata::static_data {

struct TypeInfoRow {
  std::string_view type_name;
  std::int32_t data_type;
  std::optional<std::int32_t> precision;
  std::int16_t searchable;
  bool numeric;
  bool case_sensitive;
};

// The twenty rows, VOID to INTERVAL_DAY_TIME.
const std::vector<TypeInfoRow>& type_info_rows();

std::unique_ptr<reader::ResultReader> type_info_reader();
// One row per text, in the order given; an empty list gives one empty batch.
std::unique_ptr<reader::ResultReader> table_types_reader(const std::vector<std::string>& table_types);

}  // namespace metadata::static_data

#pragma once
// Compact JSON text of Arrow values, and the text forms of durations and
// intervals. Everything appends to a caller-owned buffer; on error whatever was
// appended stays and the caller discards the buffer.
#include <cstdint>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>
#include <arrow/util/decimal.h>

#include "util/result.hpp"

namespace reader::post_processor::json {

// The value at `row` of `array`; `field` describes the array's values (only its
// metadata is read here; child fields come from the array's type). Row indexes
// are logical: slice offsets are honoured.
Status append_json(std::string& out, const arrow::Array& array, std::int64_t row,
                   const arrow::Field& field);

// Non-finite gives null; otherwise the shortest round-trip digits in a plain
// layout for exponents -3..6 and "d.dddE<exp>" outside it.
void append_float(std::string& out, double value);

// A JSON string literal of `text` (UTF-8 kept as it is).
void append_quoted(std::string& out, std::string_view text);

// VARIANT text that is valid JSON is embedded as it is; everything else is quoted.
void append_utf8_value(std::string& out, std::string_view text, const arrow::Field& field);

// "[e0,e1,...]" over all elements of `elements`.
Status append_array_json(std::string& out, const arrow::Array& elements,
                         const arrow::Field& item_field);

// "{"name":value,...}" for the struct value at `row`; `fields` are the struct type's fields.
Status append_struct_json(std::string& out, const arrow::StructArray& array, std::int64_t row,
                          const arrow::FieldVector& fields);

// "{"key":value,...}" over all entries of one map value; keys always become JSON strings.
Status append_map_json(std::string& out, const arrow::StructArray& entries,
                       const arrow::Field& entries_field);

// "[-]D HH:MM:SS.nnnnnnnnn".
Result<std::string> format_duration(const arrow::Array& array, std::int64_t row);
Status append_duration(std::string& out, const arrow::Array& array, std::int64_t row);

// Year-month intervals as "[-]Y-M"; day-time and month-day-nano in the duration form.
Result<std::string> format_interval(const arrow::Array& array, std::int64_t row);
Status append_interval(std::string& out, const arrow::Array& array, std::int64_t row);

// Exactly `scale` fraction digits; a negative scale appends zeros.
std::string format_decimal128(__int128 value, std::int8_t scale);
std::string format_decimal256(const arrow::Decimal256& value, std::int8_t scale);

// Short debug name of a type for messages, e.g. "Float16", "Duration(Millisecond)",
// "List(Int32)".
std::string type_debug_name(const arrow::DataType& type);

}  // namespace reader::post_processor::json

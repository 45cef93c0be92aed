/*
 * Checks the statement code that recognises a DML count result and reads its affected-row count.
 * manifest_of and stream_of build a manifest or a two-batch in-memory stream from column names,
 * types and JSON values, and the tests pass these to manifest_is_dml_count and
 * read_dml_affected_rows. The tables expect a count only for an exact lower-case num_affected_rows
 * column, optionally alongside the other row-count names, holding one non-null signed integer row.
 * Reading must leave every batch in the stream for the caller, return a reader error as it came,
 * and not touch the reader when the shape does not match.
 */
#include "statement/dml_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "reader/result_reader.hpp"
#include "reader/simple_readers.hpp"
#include "result_stream/result_stream.hpp"
#include "types/sea/responses.hpp"

namespace {

using statement::dml_count::manifest_is_dml_count;
using statement::dml_count::read_dml_affected_rows;

// Only the column names are filled in and the rest of the manifest keeps its defaults, so the rule
// under test depends on names alone.
types::sea::ResultManifest manifest_of(const std::vector<std::string>& names) {
  types::sea::ResultManifest manifest;
  for (const auto& name : names) manifest.schema.columns.push_back({.name = name});
  return manifest;
}

TEST(DmlCount, ManifestShapeRule) {
  struct Case {
    std::vector<std::string> names;
    bool dml;
  };
  // Taken together, the cases expect true only when num_affected_rows is present and every other
  // name is one of the three known row-count names, in any order and with exact letter case.
  const Case cases[] = {
      {{}, false},
      {{"num_affected_rows"}, true},
      {{"num_affected_rows", "num_inserted_rows", "num_updated_rows", "num_deleted_rows"}, true},
      {{"num_inserted_rows", "num_affected_rows"}, true},
      {{"num_inserted_rows"}, false},
      {{"num_affected_rows", "other"}, false},
      {{"Num_affected_rows"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(manifest_is_dml_count(manifest_of(c.names)), c.dml);
  }
}

// A bad JSON literal fails the current test through EXPECT_TRUE, and ValueOrDie then aborts, so
// test data must parse for the given type.
std::shared_ptr<arrow::Array> column(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto made = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(made.ok()) << made.status().ToString();
  return made.ValueOrDie();
}

struct Column {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string values;  // JSON list
};

// A stream over one batch of `columns`, then an empty batch.
result_stream::ResultStream stream_of(const std::vector<Column>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : columns) {
    fields.push_back(arrow::field(c.name, c.type));
    arrays.push_back(column(c.type, c.values));
  }
  auto schema = arrow::schema(fields);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // The first batch's row count is taken from the first column, so every column in a case must
  // have the same number of values.
  batches.push_back(arrow::RecordBatch::Make(schema, arrays.at(0)->length(), arrays));
  // The trailing empty batch shows that reading the count neither consumes nor reorders anything
  // past the first batch.
  batches.push_back(arrow::RecordBatch::Make(schema, 0, [&] {
    arrow::ArrayVector empty;
    for (const auto& c : columns) empty.push_back(column(c.type, "[]"));
    return empty;
  }()));
  auto made = result_stream::ResultStream::from_reader(std::make_unique<reader::InMemoryReader>(schema, batches));
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(DmlCount, ReadsTheCountAndKeepsEveryBatch) {
  const auto i64 = arrow::int64();
  struct Case {
    std::string name;
    std::vector<Column> columns;
    std::optional<std::int64_t> count;
  };
  // The signed widths int8 to int64 all give a count, -1 included. Unsigned and decimal columns, a
  // null, and zero or two rows give none, yet the read still succeeds.
  const Case cases[] = {
      {"int64", {{"num_affected_rows", i64, "[5]"}}, 5},
      {"int8 negative", {{"num_affected_rows", arrow::int8(), "[-1]"}}, -1},
      {"int16", {{"num_affected_rows", arrow::int16(), "[300]"}}, 300},
      {"int32", {{"num_affected_rows", arrow::int32(), "[70000]"}}, 70000},
      {"count column second", {{"num_inserted_rows", i64, "[3]"}, {"num_affected_rows", i64, "[7]"}}, 7},
      {"only inserted", {{"num_inserted_rows", i64, "[3]"}}, std::nullopt},
      {"another column", {{"num_affected_rows", i64, "[5]"}, {"x", i64, "[1]"}}, std::nullopt},
      {"letter case", {{"Num_affected_rows", i64, "[5]"}}, std::nullopt},
      {"two rows", {{"num_affected_rows", i64, "[5, 6]"}}, std::nullopt},
      {"no rows", {{"num_affected_rows", i64, "[]"}}, std::nullopt},
      {"null", {{"num_affected_rows", i64, "[null]"}}, std::nullopt},
      {"unsigned", {{"num_affected_rows", arrow::uint64(), "[5]"}}, std::nullopt},
      {"decimal", {{"num_affected_rows", arrow::decimal128(10, 0), "[\"5\"]"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = stream_of(c.columns);
    auto count = read_dml_affected_rows(stream);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, c.count);
    // The caller still receives both batches, the first one first.
    auto first = stream.next_batch();
    ASSERT_TRUE(first && *first);
    // The expected length is rebuilt from the first column's JSON because the case table stores
    // values, not batches.
    EXPECT_EQ((*first)->num_rows(), column(c.columns[0].type, c.columns[0].values)->length());
    auto second = stream.next_batch();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->num_rows(), 0);
    // After both batches the stream ends with a null batch rather than an error.
    EXPECT_EQ(*stream.next_batch(), nullptr);
  }
}

result_stream::ResultStream stream_over(std::unique_ptr<reader::ResultReader> reader) {
  auto made = result_stream::ResultStream::from_reader(std::move(reader));
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(DmlCount, ResultWithoutBatchesHasNoCount) {
  auto schema = arrow::schema({arrow::field("num_affected_rows", arrow::int64())});
  // A schema with the count column but no batches at all still yields success with no count.
  auto stream = stream_over(std::make_unique<reader::InMemoryReader>(schema, std::vector<std::shared_ptr<arrow::RecordBatch>>{}));
  auto count = read_dml_affected_rows(stream);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, std::nullopt);
  EXPECT_EQ(*stream.next_batch(), nullptr);
}

// A batch with fewer columns than the schema gives no count instead of a read out of range.
TEST(DmlCount, BatchNarrowerThanTheSchemaHasNoCount) {
  auto schema = arrow::schema({arrow::field("num_inserted_rows", arrow::int64()),
                               arrow::field("num_affected_rows", arrow::int64())});
  // The batch holds one column while the schema declares two, so the count column's index 1 lies
  // outside it.
  auto narrow = arrow::RecordBatch::Make(arrow::schema({schema->field(0)}), 1, {column(arrow::int64(), "[4]")});
  auto stream = stream_over(std::make_unique<reader::InMemoryReader>(schema, std::vector{narrow}));
  auto count = read_dml_affected_rows(stream);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, std::nullopt);
  // The very same batch pointer comes back, showing it was peeked and handed on rather than
  // rebuilt.
  EXPECT_EQ(*stream.next_batch(), narrow);
}

// A one-column result whose every read fails.
class FailingReader final : public reader::ResultReader {
 public:
  explicit FailingReader(std::string name = "num_affected_rows") : name_(std::move(name)) {}
  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token) override {
    return arrow::schema({arrow::field(name_, arrow::int64())});
  }
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token) override {
    // Every next_batch fails with a network error, so a stream over this reader shows whether the
    // count reader pulled a batch.
    return Err(kernel_error::Error::network_error().message("lost"));
  }

 private:
  std::string name_;
};

TEST(DmlCount, ReadFailureIsReturned) {
  auto stream = stream_over(std::make_unique<FailingReader>());
  auto count = read_dml_affected_rows(stream);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message_text, "lost");
  EXPECT_EQ(count.error().code, kernel_error::ErrorCode::NetworkError);
}

// A result that is not a DML count is not read at all.
TEST(DmlCount, OtherShapesLeaveTheReaderAlone) {
  // With the column named rows the manifest is not a count shape, so success here means the
  // failing next_batch was never called.
  auto stream = stream_over(std::make_unique<FailingReader>("rows"));
  auto count = read_dml_affected_rows(stream);
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(*count, std::nullopt);
}

}  // namespace

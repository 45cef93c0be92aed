/*
 * Tests the reader that wraps an inner result reader and rewrites what it returns. Depending on an
 * optional manifest and two flags, it relabels fields with manifest metadata, renders nested
 * columns as JSON text and renders interval and duration columns as strings. Null-typed columns
 * become text even with both flags off. Helpers build batches from JSON literals, run one batch
 * through a processor and check that the stream ends after it, and read string columns back as
 * optional texts. ScriptedReader replays a fixed schema result and a queue of batches and errors,
 * so the tests can check how inner failures and metrics pass through. The last test calls
 * build_rewritten_batch directly to pin its error messages.
 */
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "reader/post_processor/result_post_processor.hpp"
#include "reader/simple_readers.hpp"

namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;
using reader::post_processor::build_rewritten_batch;
using reader::post_processor::ResultPostProcessor;

// Parses a JSON literal into an Arrow array of the given type. A parse failure is recorded as a
// test failure carrying Arrow's status text.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

// A batch whose schema has one field "cK" per column.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<std::shared_ptr<arrow::Array>>& columns) {
  arrow::FieldVector fields;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    fields.push_back(arrow::field("c" + std::to_string(k), columns[k]->type()));
  }
  // The row count is taken from the first column, or 0 when there are no columns. For example, two
  // columns of length 2 give a 2-row batch.
  return arrow::RecordBatch::Make(arrow::schema(fields), columns.empty() ? 0 : columns[0]->length(), columns);
}

// Scripted inner reader: a schema (or its error), then batches and errors in order.
class ScriptedReader final : public reader::ResultReader {
 public:
  // The vector is copied into a deque in order, so the reader hands out scripted outcomes front
  // first. Metrics default to none.
  ScriptedReader(Result<std::shared_ptr<arrow::Schema>> schema,
                 std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> script,
                 std::optional<reader::ChunkMetrics> metrics = std::nullopt)
      : schema_(std::move(schema)), script_(script.begin(), script.end()), metrics_(metrics) {}

  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token) override { return schema_; }
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token) override {
    // Once the script is used up, every later call returns a null batch, which is the
    // end-of-result signal.
    if (script_.empty()) return nullptr;
    // Each scripted batch or error is moved out and popped, so it is handed out exactly once.
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::optional<reader::ChunkMetrics> metrics() const override { return metrics_; }

 private:
  Result<std::shared_ptr<arrow::Schema>> schema_;
  std::deque<Result<std::shared_ptr<arrow::RecordBatch>>> script_;
  std::optional<reader::ChunkMetrics> metrics_;
};

// Holds the schema the processor advertised and the single batch it produced.
struct Processed {
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::RecordBatch> batch;
};

// Runs one batch through a processor over an in-memory reader.
Processed process(const std::shared_ptr<arrow::RecordBatch>& batch, bool json, bool intervals,
                  const std::optional<types::sea::ResultManifest>& manifest = std::nullopt) {
  // The inner reader advertises the batch's own schema, so the advertised shape and the actual
  // shape agree.
  auto inner = std::make_unique<reader::InMemoryReader>(batch->schema(), std::vector{batch});
  // The flags are passed in the same order as this helper's parameters: JSON rendering first, then
  // interval rendering.
  auto processor = ResultPostProcessor::new_(std::move(inner), manifest, json, intervals);
  EXPECT_TRUE(processor) << processor.error().to_string();
  // The schema is read before any batch. Exactly one batch and then the end are expected.
  auto schema = (*processor)->schema();
  auto out = (*processor)->next_batch();
  EXPECT_TRUE(out) << out.error().to_string();
  auto end = (*processor)->next_batch();
  // The second call must succeed with a null batch, meaning the single input batch produced a
  // single output and nothing more.
  EXPECT_TRUE(end && *end == nullptr);
  return {*schema, *out};
}

// Turns a string column into optional strings, with null slots as nullopt, so it can be compared
// against Texts literals. A column of another type is first recorded as a test failure.
std::vector<std::optional<std::string>> texts(const arrow::Array& column) {
  std::vector<std::optional<std::string>> out;
  EXPECT_EQ(column.type_id(), arrow::Type::STRING);
  const auto& strings = static_cast<const arrow::StringArray&>(column);
  for (std::int64_t i = 0; i < strings.length(); ++i) {
    if (strings.IsNull(i)) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string(strings.GetView(i)));
    }
  }
  return out;
}

using Texts = std::vector<std::optional<std::string>>;

// With both flags off and no manifest, the same schema and batch pointers come back. List and
// interval columns are not touched either.
TEST(PostProcessReader, WithoutSettingsOrManifestBatchesPassUntouched) {
  auto batch = make_batch({from_json(arrow::int32(), "[1, 2]"),
                           from_json(arrow::list(arrow::int32()), "[[1], null]"),
                           from_json(arrow::month_interval(), "[1, 2]")});
  auto [schema, out] = process(batch, false, false);
  EXPECT_EQ(schema, batch->schema());
  EXPECT_EQ(out, batch);
}

// The manifest names the columns n and s, while the batch fields are c0 and c1. The test checks
// that the manifest's type text "INT" ends up in field 0's metadata. Both columns stay the same
// array objects, so only the schema is replaced.
TEST(PostProcessReader, ManifestMetadataRelabelsBatches) {
  auto batch = make_batch({from_json(arrow::int32(), "[1, 2]"), from_json(arrow::utf8(), "[\"a\", null]")});
  types::sea::ResultManifest manifest;
  manifest.schema.columns = {
      types::sea::ColumnInfo{"n", "INT", "int", 0, std::nullopt, std::nullopt, std::nullopt},
      types::sea::ColumnInfo{"s", "STRING", "string", 1, std::nullopt, std::nullopt, std::nullopt},
  };
  auto [schema, out] = process(batch, false, false, manifest);
  ASSERT_EQ(schema->num_fields(), 2);
  ASSERT_NE(schema->field(0)->metadata(), nullptr);
  // ValueOr makes a missing key compare unequal rather than throw.
  EXPECT_EQ(schema->field(0)->metadata()->Get("selvandrix.type_name").ValueOr(""), "INT");
  EXPECT_EQ(out->schema(), schema);
  EXPECT_EQ(out->column(0), batch->column(0));
  EXPECT_EQ(out->column(1), batch->column(1));
}

// With both flags on, the struct, list and map columns become compact JSON text. The month
// interval 14 becomes "1-2" (1 year 2 months), and 90 seconds becomes "0 00:01:30.000000000".
// Minus one second becomes "-0 00:00:01.000000000". Null rows stay null, the null-typed column
// becomes all-null text, and the int32 column passes through as the same array.
TEST(PostProcessReader, BothSettingsRewriteNestedIntervalAndNullColumns) {
  const auto point = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
  auto batch = make_batch({
      from_json(point, "[{\"a\": 1, \"b\": \"x\"}, null]"),
      from_json(arrow::list(arrow::int64()), "[[1, 2], null]"),
      from_json(arrow::month_interval(), "[14, null]"),
      from_json(arrow::duration(arrow::TimeUnit::SECOND), "[90, -1]"),
      from_json(arrow::null(), "[null, null]"),
      from_json(arrow::int32(), "[7, 8]"),
      from_json(arrow::map(arrow::utf8(), arrow::int32()), "[[[\"k\", 1]], []]"),
  });
  auto [schema, out] = process(batch, true, true);
  EXPECT_EQ(texts(*out->column(0)), (Texts{"{\"a\":1,\"b\":\"x\"}", std::nullopt}));
  EXPECT_EQ(texts(*out->column(1)), (Texts{"[1,2]", std::nullopt}));
  EXPECT_EQ(texts(*out->column(2)), (Texts{"1-2", std::nullopt}));
  EXPECT_EQ(texts(*out->column(3)), (Texts{"0 00:01:30.000000000", "-0 00:00:01.000000000"}));
  EXPECT_EQ(texts(*out->column(4)), (Texts{std::nullopt, std::nullopt}));
  EXPECT_EQ(out->column(5), batch->column(5));
  // A map renders as a JSON object keyed by its keys, and an empty map renders as "{}".
  EXPECT_EQ(texts(*out->column(6)), (Texts{"{\"k\":1}", "{}"}));
  // Every rewritten field becomes a nullable utf8 field that keeps its name. The untouched int32
  // field stays the same Field object.
  for (int k : {0, 1, 2, 3, 4, 6}) {
    EXPECT_EQ(schema->field(k)->type()->id(), arrow::Type::STRING) << k;
    EXPECT_TRUE(schema->field(k)->nullable());
    EXPECT_EQ(schema->field(k)->name(), "c" + std::to_string(k));
  }
  EXPECT_EQ(schema->field(5), batch->schema()->field(5));
  EXPECT_EQ(out->schema(), schema);
}

// Rewriting keeps both the field's own metadata and the schema-level metadata, but turns the
// non-nullable field into a nullable one. The second argument to Equals makes metadata count in
// the comparison.
TEST(PostProcessReader, RewrittenFieldsKeepMetadata) {
  auto md = arrow::key_value_metadata({"selvandrix.type_name"}, {"ARRAY"});
  auto schema = arrow::schema({arrow::field("l", arrow::list(arrow::int32()), false, md)},
                              arrow::key_value_metadata({"top"}, {"level"}));
  auto batch = arrow::RecordBatch::Make(schema, 1, {from_json(arrow::list(arrow::int32()), "[[1]]")});
  auto [out_schema, out] = process(batch, true, false);
  EXPECT_TRUE(out_schema->field(0)->Equals(*arrow::field("l", arrow::utf8(), true, md), true));
  ASSERT_NE(out_schema->metadata(), nullptr);
  EXPECT_TRUE(out_schema->metadata()->Equals(*schema->metadata()));
}

// The null-typed column becomes text with all 3 slots null even with both flags off. The int8
// column is the same array.
TEST(PostProcessReader, NullColumnBecomesTextEvenWithSettingsOff) {
  auto batch = make_batch({from_json(arrow::null(), "[null, null, null]"), from_json(arrow::int8(), "[1, 2, 3]")});
  auto [schema, out] = process(batch, false, false);
  EXPECT_EQ(schema->field(0)->type()->id(), arrow::Type::STRING);
  EXPECT_EQ(out->column(0)->null_count(), 3);
  EXPECT_EQ(out->column(1), batch->column(1));
}

// The two flags act independently. The JSON flag renders an interval nested in a struct but leaves
// a top-level interval column alone, and the interval flag does the reverse.
TEST(PostProcessReader, SettingsSelectWhatIsRewritten) {
  auto interval_struct = arrow::struct_({arrow::field("i", arrow::month_interval())});
  auto batch = make_batch({from_json(interval_struct, "[{\"i\": 14}]"), from_json(arrow::month_interval(), "[14]")});
  {
    // Inside JSON an interval is a string whatever the interval setting.
    auto [schema, out] = process(batch, true, false);
    EXPECT_EQ(texts(*out->column(0)), (Texts{"{\"i\":\"1-2\"}"}));
    EXPECT_EQ(out->column(1), batch->column(1));
  }
  {
    auto [schema, out] = process(batch, false, true);
    EXPECT_EQ(out->column(0), batch->column(0));
    EXPECT_EQ(texts(*out->column(1)), (Texts{"1-2"}));
  }
}

// Dictionary and list_view columns are not rewritten even with both flags on, so the schema and
// batch come back as the same objects.
TEST(PostProcessReader, ListViewsAndDictionariesAreLeftAlone) {
  auto dict = arrow::DictionaryArray::FromArrays(from_json(arrow::int8(), "[0]"), from_json(arrow::utf8(), "[\"a\"]"))
                  .ValueOrDie();
  auto view = from_json(arrow::list_view(arrow::int32()), "[[1]]");
  auto batch = make_batch({dict, view});
  auto [schema, out] = process(batch, true, true);
  EXPECT_EQ(schema, batch->schema());
  EXPECT_EQ(out, batch);
}

TEST(PostProcessReader, ZeroRowsAndSlicedBatches) {
  auto full = make_batch({from_json(arrow::list(arrow::int32()), "[[1], [2, 3], [4], [5]]"),
                          from_json(arrow::duration(arrow::TimeUnit::SECOND), "[1, 2, 3, 4]"),
                          from_json(arrow::null(), "[null, null, null, null]")});
  {
    // A slice at offset 1 with length 2 yields the lists [2,3] and [4] and the durations 2 s and 3
    // s, which shows the rendering honours the slice offset.
    auto [schema, out] = process(full->Slice(1, 2), true, true);
    EXPECT_EQ(out->num_rows(), 2);
    EXPECT_EQ(texts(*out->column(0)), (Texts{"[2,3]", "[4]"}));
    EXPECT_EQ(texts(*out->column(1)), (Texts{"0 00:00:02.000000000", "0 00:00:03.000000000"}));
    EXPECT_EQ(out->column(2)->length(), 2);
  }
  {
    // An empty slice still produces every column, each with length 0.
    auto [schema, out] = process(full->Slice(0, 0), true, true);
    EXPECT_EQ(out->num_rows(), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out->column(k)->length(), 0);
  }
}

// A list of float16 cannot be rendered to JSON. Construction still succeeds, and the
// InvalidArgument error comes back from next_batch instead of a batch.
TEST(PostProcessReader, RenderingErrorEndsTheBatch) {
  auto batch = make_batch({from_json(arrow::list(arrow::float16()), "[[1]]")});
  auto inner = std::make_unique<reader::InMemoryReader>(batch->schema(), std::vector{batch});
  auto processor = ResultPostProcessor::new_(std::move(inner), std::nullopt, true, false);
  ASSERT_TRUE(processor);
  auto out = (*processor)->next_batch();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::InvalidArgument);
  EXPECT_EQ(out.error().message_text, "JSON stringification not implemented for Arrow type Float16");
}

TEST(PostProcessReader, InnerOutcomesAreForwarded) {
  auto batch = make_batch({from_json(arrow::null(), "[null]")});
  reader::ChunkMetrics metrics;
  // A non-default value makes the final metrics comparison meaningful.
  metrics.total_chunks_present = 3;
  auto inner = std::make_unique<ScriptedReader>(
      batch->schema(),
      std::vector<Result<std::shared_ptr<arrow::RecordBatch>>>{
          Err(Error::data_loss().message("chunk gone")), batch},
      metrics);
  auto processor = ResultPostProcessor::new_(std::move(inner), std::nullopt, false, false);
  ASSERT_TRUE(processor);
  // The scripted data-loss error comes through with its code and text unchanged.
  auto failed = (*processor)->next_batch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::DataLoss);
  EXPECT_EQ(failed.error().message_text, "chunk gone");
  // No error state is kept: the next call asks the inner reader again.
  auto next = (*processor)->next_batch();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->column(0)->type_id(), arrow::Type::STRING);
  // After the single scripted batch, the processor reports the end.
  EXPECT_EQ(*(*processor)->next_batch(), nullptr);
  // The processor's metrics equal the inner reader's metrics.
  EXPECT_EQ((*processor)->metrics(), metrics);

  auto no_schema = std::make_unique<ScriptedReader>(Err(Error::invalid_argument().message("Schema not available")),
                                                    std::vector<Result<std::shared_ptr<arrow::RecordBatch>>>{});
  // A schema error from the inner reader makes new_ fail with the same message, so the schema is
  // fetched during construction.
  auto refused = ResultPostProcessor::new_(std::move(no_schema), std::nullopt, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_text, "Schema not available");
}

// With a manifest, batches whose shape disagrees with the advertised schema are refused as
// Internal errors. Here one batch is a utf8 column against an int32 field, and the other has two
// columns against one field.
TEST(PostProcessReader, RelabelRefusesBatchesOfAnotherShape) {
  auto advertised = arrow::schema({arrow::field("a", arrow::int32())});
  auto other = make_batch({from_json(arrow::utf8(), "[\"x\"]")});
  auto two_columns = make_batch({from_json(arrow::int32(), "[1]"), from_json(arrow::int32(), "[2]")});
  types::sea::ResultManifest manifest;
  manifest.schema.columns = {types::sea::ColumnInfo{"a", "INT", "int", 0, std::nullopt, std::nullopt, std::nullopt}};
  auto inner = std::make_unique<ScriptedReader>(
      advertised, std::vector<Result<std::shared_ptr<arrow::RecordBatch>>>{other, two_columns});
  auto processor = ResultPostProcessor::new_(std::move(inner), manifest, false, false);
  ASSERT_TRUE(processor);
  // Both scripted batches are refused in turn, so each call checks its own batch.
  for (int i = 0; i < 2; ++i) {
    auto out = (*processor)->next_batch();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::Internal);
    EXPECT_TRUE(out.error().message_text.starts_with(
        "ResultPostProcessor: upstream batch shape disagrees with the schema it advertised: "))
        << out.error().message_text;
  }
}

// Calls build_rewritten_batch with the source batch, the advertised schema, the output schema and
// three column index lists. The fifth argument is the list for interval rendering.
TEST(PostProcessBuild, ColumnListErrors) {
  auto batch = make_batch({from_json(arrow::int32(), "[1, null]"), from_json(arrow::int32(), "[null, null]")});
  auto text_schema = arrow::schema({arrow::field("c0", arrow::utf8()), arrow::field("c1", arrow::utf8())});
  const std::vector<int> none;
  const std::vector<int> first{0};
  const std::vector<int> second{1};

  // Listing the int32 column 0 for interval rendering fails with an Internal error that names the
  // column and its actual type.
  auto wrong_type = build_rewritten_batch(*batch, *batch->schema(), text_schema, none, first, none);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().code, ErrorCode::Internal);
  EXPECT_EQ(wrong_type.error().message_text, "intervals_as_string: column 0 expected Interval/Duration, got Int32");

  // The type is examined per value, so a column of nulls passes.
  auto all_null = build_rewritten_batch(*batch, *batch->schema(), arrow::schema({batch->schema()->field(0),
                                                                                 text_schema->field(1)}),
                                        none, second, none);
  // The output keeps field 0 as int32 and turns column 1 into text whose 2 slots are both null.
  ASSERT_TRUE(all_null) << all_null.error().to_string();
  EXPECT_EQ((*all_null)->column(1)->null_count(), 2);

  auto short_schema = arrow::schema({arrow::field("c0", arrow::int32())});
  // An advertised schema shorter than the batch fails before any rendering, and the message gives
  // both counts: 2 versus 1.
  auto beyond = build_rewritten_batch(*batch, *short_schema, text_schema, second, none, none);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, ErrorCode::Internal);
  EXPECT_EQ(beyond.error().message_text,
            "ResultPostProcessor: upstream batch has 2 columns but advertised schema only has 1");

  // Only the message prefix is checked here, not the rest of the text.
  auto mismatched = build_rewritten_batch(*batch, *batch->schema(), text_schema, none, none, second);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().code, ErrorCode::Internal);
  EXPECT_TRUE(mismatched.error().message_text.starts_with("ResultPostProcessor: failed to assemble rewritten batch: "))
      << mismatched.error().message_text;

  // An output schema with one field for a two-column batch also fails when the batch is assembled.
  auto too_few = build_rewritten_batch(*batch, *batch->schema(), short_schema, none, none, none);
  ASSERT_FALSE(too_few);
  EXPECT_TRUE(too_few.error().message_text.starts_with("ResultPostProcessor: failed to assemble rewritten batch: "));
}

}  // namespace

/*
 * Checks the layer that turns raw server answers for metadata requests into batches with fixed
 * result schemas. server_batch builds Arrow record batches from JSON column texts, and
 * ScriptedReader replays a queue of batches and errors. ThriftReshapingReader wraps such a reader,
 * reports its fixed schema without reading, and applies a reshape function to each batch it pulls.
 * The tests cover the fixed schemas, the not-found error classifier, and the helpers that cast,
 * fill and look up server columns. They also cover each reshape function on normal, zero-row and
 * missing-column input, a sweep of refused allocations that must leave nothing held, and the
 * static type-info and table-type readers.
 */
#include "metadata/thrift_shape.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "metadata/schemas.hpp"
#include "metadata/static_data.hpp"
#include "support/refused_memory.hpp"

namespace {

namespace shape = metadata::thrift_shape;
using kernel_error::ErrorCode;

// One server column: its name, its Arrow type and the JSON array text of its values.
struct ServerColumn {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

// A server batch with the given named columns.
std::shared_ptr<arrow::RecordBatch> server_batch(const std::vector<ServerColumn>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& column : columns) {
    // A parse failure is reported through EXPECT, so the test goes on and the failure points at
    // the JSON text.
    auto array = arrow::json::ArrayFromJSONString(column.type, column.json);
    EXPECT_TRUE(array.ok()) << array.status().ToString();
    fields.push_back(arrow::field(column.name, column.type));
    arrays.push_back(*array);
  }
  // The row count is taken from the first column; an empty list gives a zero-row batch with no
  // columns at all, which ZeroRowBatchesKeepTheirShape relies on.
  std::int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// A column of the reshaped batch as JSON-ish text ("[1, null]") for compact checks.
std::string column_text(const shape::Batch& batch, const std::string& name) {
  auto column = batch->GetColumnByName(name);
  EXPECT_TRUE(column) << name;
  // A missing column records a failure and returns "", so that comparison fails as well without
  // crashing the test.
  return column ? column->ToString() : "";
}

// Builds the multi-line text Arrow's ToString prints for an array: values({"1", "null"}) gives
// "[\n  1,\n  null\n]".
std::string values(std::initializer_list<const char*> items) {
  std::string out = "[\n";
  bool first = true;
  for (const char* item : items) {
    if (!first) out += ",\n";
    out += "  ";
    out += item;
    first = false;
  }
  return out + "\n]";
}

void expect_data_loss(const Result<shape::Batch>& result, const std::string& prefix) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::DataLoss);
  // rfind with position 0 finds the prefix only at the start, so this checks that the message
  // begins with it.
  EXPECT_EQ(result.error().message_text.rfind(prefix, 0), 0u) << result.error().message_text;
}

// Replays queued results in order, errors included. Once the queue is empty it returns nullptr,
// which marks the end of the stream. calls counts every next_batch call, so a test can prove that
// something did not read.
class ScriptedReader final : public reader::ResultReader {
 public:
  explicit ScriptedReader(std::deque<Result<std::shared_ptr<arrow::RecordBatch>>> steps) : steps_(std::move(steps)) {}
  Result<std::shared_ptr<arrow::Schema>> schema(std::stop_token) override { return arrow::schema({}); }
  Result<std::shared_ptr<arrow::RecordBatch>> next_batch(std::stop_token) override {
    ++calls;
    if (steps_.empty()) return nullptr;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }
  int calls = 0;

 private:
  std::deque<Result<std::shared_ptr<arrow::RecordBatch>>> steps_;
};

TEST(MetadataShape, FixedSchemasHaveTheirFieldsInOrder) {
  struct Case {
    // A reference is enough here, since each accessor returns a schema that outlives the array.
    const std::shared_ptr<arrow::Schema>& schema;
    int fields;
    std::vector<std::string> not_nullable;
  };
  const Case cases[] = {
      {shape::GET_CATALOGS_SCHEMA(), 1, {}},
      {shape::GET_SCHEMAS_SCHEMA(), 2, {"TABLE_SCHEM"}},
      {shape::GET_TABLES_SCHEMA(), 10, {"TABLE_NAME", "TABLE_TYPE"}},
      {shape::GET_COLUMNS_SCHEMA(), 23, {"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "NULLABLE",
                                         "IS_NULLABLE", "IS_AUTO_INCREMENT"}},
      {shape::GET_PRIMARY_KEYS_SCHEMA(), 6, {"TABLE_NAME", "COLUMN_NAME"}},
      {shape::GET_CROSS_REFERENCE_SCHEMA(), 14, {"PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_NAME", "FKCOLUMN_NAME"}},
      {shape::GET_FUNCTIONS_SCHEMA(), 6, {"FUNCTION_NAME"}},
      {shape::GET_PROCEDURES_SCHEMA(), 9, {"PROCEDURE_NAME"}},
      {shape::GET_PROCEDURE_COLUMNS_SCHEMA(), 20,
       {"PROCEDURE_NAME", "COLUMN_TYPE", "DATA_TYPE", "NULLABLE", "ORDINAL_POSITION"}},
      {metadata::schemas::TYPE_INFO_SCHEMA(), 18, {}},
      {metadata::schemas::TABLE_TYPES_SCHEMA(), 1, {"TABLE_TYPE"}},
  };
  for (const auto& c : cases) {
    // Checks the field count, that the schema carries no metadata, and the exact ordered list of
    // fields declared non-nullable.
    EXPECT_EQ(c.schema->num_fields(), c.fields) << c.schema->ToString();
    EXPECT_EQ(c.schema->metadata(), nullptr);
    std::vector<std::string> not_nullable;
    for (const auto& field : c.schema->fields()) {
      if (!field->nullable()) not_nullable.push_back(field->name());
    }
    EXPECT_EQ(not_nullable, c.not_nullable) << c.schema->ToString();
  }
  EXPECT_EQ(shape::GET_COLUMNS_SCHEMA()->field(22)->name(), "IS_AUTO_INCREMENT");
  EXPECT_EQ(shape::GET_COLUMNS_SCHEMA()->field(7)->type()->id(), arrow::Type::INT8);
  EXPECT_EQ(shape::GET_CROSS_REFERENCE_SCHEMA()->field(13)->type()->id(), arrow::Type::INT16);
  // Equal addresses show that the accessor hands back one stored schema rather than building a new
  // one per call.
  EXPECT_EQ(&shape::GET_TABLES_SCHEMA(), &shape::GET_TABLES_SCHEMA());  // built once
}

TEST(MetadataShape, IsObjectNotFound) {
  using kernel_error::Error;
  // SQL state 42704 is enough whatever the message says; otherwise a known marker anywhere in the
  // message text decides.
  EXPECT_TRUE(shape::is_object_not_found(Error::invalid_argument().message("whatever").with_sql_state("42704")));
  EXPECT_TRUE(shape::is_object_not_found(Error::data_loss().message("x [SCHEMA_NOT_FOUND] y")));
  for (const char* marker : {"NO_SUCH_CATALOG_EXCEPTION", "TABLE_OR_VIEW_NOT_FOUND", "INVALID_PARAMETER_VALUE"}) {
    EXPECT_TRUE(shape::is_object_not_found(Error::internal().message(marker)));
  }
  // Neither the lowercase form of a marker nor another SQL state counts, and an error with no
  // message is not a not-found.
  EXPECT_FALSE(shape::is_object_not_found(Error::internal().message("schema_not_found").with_sql_state("42P01")));
  EXPECT_FALSE(shape::is_object_not_found(Error::internal()));
}

TEST(MetadataShape, ReshapingReaderPassesBatchesAndErrorsThrough) {
  auto good = server_batch({{"catalog", arrow::utf8(), R"(["a", "b"])"}});
  auto empty = server_batch({{"catalog", arrow::utf8(), "[]"}});
  std::deque<Result<std::shared_ptr<arrow::RecordBatch>>> steps;
  steps.push_back(good);
  steps.push_back(Err(kernel_error::Error::network_error().message("lost")));
  steps.push_back(empty);
  auto inner = std::make_unique<ScriptedReader>(std::move(steps));
  auto* script = inner.get();
  // The reader takes ownership of the script, so the raw pointer is kept only to read its call
  // count.
  shape::ThriftReshapingReader reader(std::move(inner), shape::GET_CATALOGS_SCHEMA(), shape::reshape_catalogs);

  EXPECT_EQ(*reader.schema(), shape::GET_CATALOGS_SCHEMA());
  EXPECT_EQ(script->calls, 0);  // the schema never asks the inner reader
  auto first = reader.next_batch();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->num_rows(), 2);
  EXPECT_TRUE((*first)->schema()->Equals(*shape::GET_CATALOGS_SCHEMA()));
  // An inner error passes through with its code and text unchanged, and the reader stays usable
  // for the next call.
  auto failed = reader.next_batch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::NetworkError);
  EXPECT_EQ(failed.error().message_text, "lost");
  // A zero-row inner batch comes back as an empty batch, not as the end; only the inner nullptr
  // ends the stream.
  auto zero = reader.next_batch();  // asks the inner reader again
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ((*zero)->num_rows(), 0);
  EXPECT_EQ(*reader.next_batch(), nullptr);
  EXPECT_FALSE(reader.metrics());
}

TEST(MetadataShape, ColumnFunctionsCastFillAndFind) {
  auto batch = server_batch({
      {"big", arrow::int64(), "[1, 3000000000, null]"},
      {"digits", arrow::utf8(), R"(["12", "x", "-7"])"},
      {"flag", arrow::boolean(), "[true, false, null]"},
      {"Remarks", arrow::utf8(), R"(["ignored", "a", "b"])"},
      {"remarks", arrow::utf8(), R"(["r", null, ""])"},
      {"list", arrow::list(arrow::int32()), "[[1], [], null]"},
  });
  // Values that do not fit Int32 become null: 3000000000 is out of range and "x" is not a number.
  // A text such as "-7" is parsed.
  EXPECT_EQ((*shape::int32_column(*batch, "big"))->ToString(), values({"1", "null", "null"}));
  EXPECT_EQ((*shape::int32_column(*batch, "digits"))->ToString(), values({"12", "null", "-7"}));
  // A missing column yields a column of nulls as long as the batch, not an error.
  EXPECT_EQ((*shape::int16_column(*batch, "missing"))->ToString(), values({"null", "null", "null"}));
  EXPECT_EQ((*shape::utf8_column(*batch, "big"))->ToString(), values({"\"1\"", "\"3000000000\"", "null"}));
  // A column that is already utf8 comes back as the very same array, not a copy.
  EXPECT_EQ((*shape::utf8_column(*batch, "digits")).get(), batch->GetColumnByName("digits").get());  // shared
  // Reads the "remarks" column by its exact lowercase name, so "Remarks" is ignored; nulls become
  // empty strings.
  EXPECT_EQ((*shape::utf8_column_or_empty(*batch))->ToString(), values({"\"r\"", "\"\"", "\"\""}));
  // true gives YES, false gives NO, and null gives the default; a missing column is the default on
  // every row, so it holds no nulls.
  EXPECT_EQ((*shape::bool_string_to_yn_with_default(*batch, "flag", "?"))->ToString(),
            values({"\"YES\"", "\"NO\"", "\"?\""}));
  EXPECT_EQ((*shape::bool_string_to_yn_with_default(*batch, "absent", "NO"))->null_count(), 0);

  // A list column has no Int32 form, so the lookup fails with DataLoss and a message naming the
  // column and its type.
  auto impossible = shape::int32_column(*batch, "list");
  ASSERT_FALSE(impossible);
  EXPECT_EQ(impossible.error().code, ErrorCode::DataLoss);
  EXPECT_EQ(impossible.error().message_text.rfind("unexpected non-Int32 type for SHOW response column \"list\": ", 0),
            0u);
  auto text = shape::utf8_column(*batch, "list");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message_text.rfind("unexpected non-Utf8 type for SHOW response column \"list\": ", 0), 0u);
}

// Server columns of other types are converted by hand as Arrow's safe cast
// writes texts; a number the target cannot hold (beyond the range, a
// fraction) becomes null for every source type; a type with no text or
// integer form fails the column.
TEST(MetadataShape, ServerColumnsOfEveryKindConvertToTextsAndIntegers) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::string texts;     // utf8_column, or "" when it fails
    std::string integers;  // int32_column, or "" when it fails
  };
  // Only whole numbers in range become integers: uint64 max, 1.5, 1e10 and 0.1 give null, while
  // 2.0 gives 2. Booleans give 1 and 0. Texts must be plain digits, so " 7" with a leading space
  // is null. Decimal and date32 columns have texts but no integer form, and timestamp and list
  // columns have neither.
  const Case cases[] = {
      {arrow::uint64(), "[1, 18446744073709551615, null]", values({"\"1\"", "\"18446744073709551615\"", "null"}),
       values({"1", "null", "null"})},
      {arrow::int8(), "[-128, 127]", values({"\"-128\"", "\"127\""}), values({"-128", "127"})},
      {arrow::float64(), "[2.0, 1.5, 1e10, -0.25, null]",
       values({"\"2\"", "\"1.5\"", "\"1e+10\"", "\"-0.25\"", "null"}), values({"2", "null", "null", "null", "null"})},
      {arrow::float32(), "[-3.0, 0.1]", values({"\"-3\"", "\"0.1\""}), values({"-3", "null"})},
      {arrow::boolean(), "[true, false, null]", values({"\"true\"", "\"false\"", "null"}), values({"1", "0", "null"})},
      {arrow::large_utf8(), R"(["7", " 7", "x", null])", values({"\"7\"", "\" 7\"", "\"x\"", "null"}),
       values({"7", "null", "null", "null"})},
      {arrow::utf8_view(), R"(["-12", "a text longer than twelve"])",
       values({"\"-12\"", "\"a text longer than twelve\""}), values({"-12", "null"})},
      {arrow::null(), "[null, null]", values({"null", "null"}), values({"null", "null"})},
      {arrow::decimal128(5, 2), R"(["1.50", "-0.01", null])", values({"\"1.50\"", "\"-0.01\"", "null"}), ""},
      {arrow::date32(), "[0, 19000, null]", values({"\"1970-01-01\"", "\"2022-01-08\"", "null"}), ""},
      {arrow::timestamp(arrow::TimeUnit::SECOND), "[0]", "", ""},
      {arrow::list(arrow::int32()), "[[1]]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    auto batch = server_batch({{"c", c.type, c.json}});
    auto texts = shape::utf8_column(*batch, "c");
    auto integers = shape::int32_column(*batch, "c");
    EXPECT_EQ(texts ? (*texts)->ToString() : "", c.texts);
    EXPECT_EQ(integers ? (*integers)->ToString() : "", c.integers);
    // Whichever conversion failed must report DataLoss and no other code.
    for (const auto* failed : {&texts, &integers}) {
      if (!*failed) {
        EXPECT_EQ(failed->error().code, ErrorCode::DataLoss);
      }
    }
  }
}

TEST(MetadataShape, CatalogsAndSchemas) {
  auto catalogs = shape::reshape_catalogs(*server_batch({{"catalog", arrow::utf8(), R"(["main", null])"}}));
  ASSERT_TRUE(catalogs);
  // A null catalog name stays null.
  EXPECT_EQ(column_text(*catalogs, "TABLE_CAT"), values({"\"main\"", "null"}));

  auto without_catalog = server_batch({{"databaseName", arrow::utf8(), R"(["s1", "s2"])"}});
  // Without a catalog column the asked catalog fills every row, or null when none was asked.
  EXPECT_EQ(column_text(*shape::reshape_schemas(*without_catalog, "main"), "TABLE_CATALOG"),
            values({"\"main\"", "\"main\""}));
  EXPECT_EQ(column_text(*shape::reshape_schemas(*without_catalog, std::nullopt), "TABLE_CATALOG"),
            values({"null", "null"}));
  auto with_catalog = server_batch(
      {{"databaseName", arrow::utf8(), R"(["s1"])"}, {"catalog", arrow::utf8(), R"(["server"])"}});
  // A catalog column from the server wins over the asked one.
  EXPECT_EQ(column_text(*shape::reshape_schemas(*with_catalog, "asked"), "TABLE_CATALOG"), values({"\"server\""}));
  // A null schema name cannot be shaped and fails the batch.
  expect_data_loss(shape::reshape_schemas(*server_batch({{"databaseName", arrow::utf8(), "[null]"}}), std::nullopt),
                   "reshape schemas: ");
}

TEST(MetadataShape, TablesAreFilteredAndSortedWithinTheBatch) {
  auto batch = server_batch({
      {"namespace", arrow::utf8(), R"(["s", "s", "a", "s", "s"])"},
      {"tableName", arrow::utf8(), R"(["v1", "t2", "t9", "t1", "x"])"},
      {"tableType", arrow::utf8(), R"(["VIEW", "TABLE", "TABLE", "TABLE", "SYSTEM TABLE"])"},
      {"remarks", arrow::utf8(), R"([null, "c", "", "d", "e"])"},
  });
  // Rows are sorted within the batch by type, then schema, then name. This puts SYSTEM TABLE x
  // first, then a.t9, s.t1, s.t2 and finally the view v1. Null remarks become "", and TYPE_NAME is
  // always null.
  auto all = shape::reshape_tables(*batch, "main", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(column_text(*all, "TABLE_NAME"), values({"\"x\"", "\"t9\"", "\"t1\"", "\"t2\"", "\"v1\""}));
  EXPECT_EQ(column_text(*all, "TABLE_CAT"), values({"\"main\"", "\"main\"", "\"main\"", "\"main\"", "\"main\""}));
  EXPECT_EQ(column_text(*all, "REMARKS"), values({"\"e\"", "\"\"", "\"d\"", "\"c\"", "\"\""}));
  EXPECT_EQ((*all)->GetColumnByName("TYPE_NAME")->null_count(), 5);

  // Type filters ignore case but not spelling: "view" matches VIEW, "system_table" does not match
  // SYSTEM TABLE, and "System Table" does.
  auto views = shape::reshape_tables(*batch, "main", std::vector<std::string>{"view", "system_table"});
  EXPECT_EQ(column_text(*views, "TABLE_NAME"), values({"\"v1\""}));
  auto system = shape::reshape_tables(*batch, "main", std::vector<std::string>{"System Table"});
  EXPECT_EQ(column_text(*system, "TABLE_NAME"), values({"\"x\""}));
  // An empty type list keeps no rows but still returns a batch with the full tables schema.
  auto none = shape::reshape_tables(*batch, "main", std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_TRUE((*none)->schema()->Equals(*shape::GET_TABLES_SCHEMA()));
}

TEST(MetadataShape, TablesWithoutCatalogOrTypeColumns) {
  auto batch = server_batch({{"catalogName", arrow::utf8(), R"(["b", null])"},
                             {"namespace", arrow::utf8(), R"(["s", "s"])"},
                             {"tableName", arrow::utf8(), R"(["t", "u"])"}});
  auto shaped = shape::reshape_tables(*batch, "asked", std::nullopt);
  ASSERT_TRUE(shaped);
  // The server's catalogName is used even where it is null, rather than the asked catalog. Sorting
  // puts that null row first.
  EXPECT_EQ(column_text(*shaped, "TABLE_CAT"), values({"null", "\"b\""}));  // server values win, nulls first
  // With no tableType column every row counts as TABLE, so a VIEW filter keeps nothing.
  EXPECT_EQ(column_text(*shaped, "TABLE_TYPE"), values({"\"TABLE\"", "\"TABLE\""}));
  auto views = shape::reshape_tables(*batch, std::nullopt, std::vector<std::string>{"VIEW"});
  EXPECT_EQ((*views)->num_rows(), 0);
  // A batch without tableName cannot be shaped and fails with the reshape tables prefix.
  expect_data_loss(
      shape::reshape_tables(*server_batch({{"namespace", arrow::utf8(), R"(["s"])"}}), std::nullopt, std::nullopt),
      "reshape tables: ");
}

TEST(MetadataShape, Columns) {
  auto batch = server_batch({
      {"namespace", arrow::utf8(), R"(["s", "s", "s", "s"])"},
      {"tableName", arrow::utf8(), R"(["t", "t", "t", "t"])"},
      {"col_name", arrow::utf8(), R"(["a", "b", "c", "d"])"},
      {"columnType", arrow::utf8(), R"j(["INT", "DECIMAL(10,2)", "NO_SUCH_TYPE", "STRING"])j"},
      {"columnSize", arrow::int64(), "[10, 3000000000, null, 5]"},
      {"isNullable", arrow::utf8(), R"(["true", "false", null, "TRUE"])"},
      {"isAutoIncrement", arrow::utf8(), R"(["true", "TRUE", null, "false"])"},
      {"ordinalPosition", arrow::int32(), "[0, 1, 2, 3]"},
  });
  // The type code comes from the type name, ignoring parameters such as (10,2); an unknown name
  // gets the fallback code. A columnSize of 3000000000 does not fit and becomes null.
  auto shaped = shape::reshape_columns(*batch, "main");
  ASSERT_TRUE(shaped) << shaped.error().message_text;
  EXPECT_EQ(column_text(*shaped, "TABLE_CAT"), values({"\"main\"", "\"main\"", "\"main\"", "\"main\""}));
  EXPECT_EQ(column_text(*shaped, "DATA_TYPE"), values({"4", "3", "1111", "12"}));
  EXPECT_EQ(column_text(*shaped, "TYPE_NAME"),
            values({"\"INT\"", "\"DECIMAL(10,2)\"", "\"NO_SUCH_TYPE\"", "\"STRING\""}));
  EXPECT_EQ(column_text(*shaped, "COLUMN_SIZE"), values({"10", "null", "null", "5"}));
  // Only the exact texts "true" and "false" are read, giving 1 and 0 with YES and NO. Null and
  // "TRUE" give 2 and "". Auto-increment is YES only for "true"; every other value, null included,
  // is NO.
  EXPECT_EQ(column_text(*shaped, "NULLABLE"), values({"1", "0", "2", "2"}));
  EXPECT_EQ(column_text(*shaped, "IS_NULLABLE"), values({"\"YES\"", "\"NO\"", "\"\"", "\"\""}));
  EXPECT_EQ(column_text(*shaped, "IS_AUTO_INCREMENT"), values({"\"YES\"", "\"NO\"", "\"NO\"", "\"NO\""}));
  // REMARKS holds "" on every row when the server sends no remarks column.
  EXPECT_EQ(column_text(*shaped, "REMARKS"), values({"\"\"", "\"\"", "\"\"", "\"\""}));

  auto boolean = server_batch({{"namespace", arrow::utf8(), R"(["s", "s"])"},
                               {"tableName", arrow::utf8(), R"(["t", "t"])"},
                               {"col_name", arrow::utf8(), R"(["a", "b"])"},
                               {"columnType", arrow::utf8(), R"(["INT", "INT"])"},
                               {"isNullable", arrow::boolean(), "[true, false]"}});
  auto from_bool = shape::reshape_columns(*boolean, std::nullopt);
  // A boolean isNullable column is read directly: true gives 1 and false gives 0.
  EXPECT_EQ(column_text(*from_bool, "NULLABLE"), values({"1", "0"}));
  EXPECT_EQ(column_text(*from_bool, "TABLE_CAT"), values({"null", "null"}));

  auto no_flags = server_batch({{"namespace", arrow::utf8(), R"(["s"])"}, {"tableName", arrow::utf8(), R"(["t"])"},
                                {"col_name", arrow::utf8(), R"(["a"])"}, {"columnType", arrow::utf8(), R"(["INT"])"}});
  auto defaults = shape::reshape_columns(*no_flags, std::nullopt);
  // With no nullability column the answer is 2 with an empty IS_NULLABLE.
  EXPECT_EQ(column_text(*defaults, "NULLABLE"), values({"2"}));
  EXPECT_EQ(column_text(*defaults, "IS_NULLABLE"), values({"\"\""}));

  auto null_type = server_batch({{"namespace", arrow::utf8(), R"(["s"])"}, {"tableName", arrow::utf8(), R"(["t"])"},
                                 {"col_name", arrow::utf8(), R"(["a"])"}, {"columnType", arrow::utf8(), "[null]"}});
  // A null type name fails the whole batch.
  expect_data_loss(shape::reshape_columns(*null_type, std::nullopt), "reshape columns: ");
}

TEST(MetadataShape, Keys) {
  auto primary = server_batch({{"catalogName", arrow::utf8(), R"(["c", "c"])"},
                               {"namespace", arrow::utf8(), R"(["s", "s"])"},
                               {"tableName", arrow::utf8(), R"(["t", "t"])"},
                               {"col_name", arrow::utf8(), R"(["b", "a"])"},
                               {"keySeq", arrow::utf8(), R"(["1", "two"])"}});
  auto keys = shape::reshape_primary_keys(*primary);
  ASSERT_TRUE(keys);
  // Primary keys keep the server's row order with no sort. A keySeq of "two" is not a number and
  // becomes null.
  EXPECT_EQ(column_text(*keys, "COLUMN_NAME"), values({"\"b\"", "\"a\""}));  // the server's order
  EXPECT_EQ(column_text(*keys, "KEY_SEQ"), values({"1", "null"}));
  EXPECT_EQ(column_text(*keys, "PK_NAME"), values({"null", "null"}));

  auto foreign = server_batch({{"parentCatalogName", arrow::utf8(), R"(["c"])"},
                               {"parentNamespace", arrow::utf8(), R"(["s"])"},
                               {"parentTableName", arrow::utf8(), R"(["p"])"},
                               {"parentColName", arrow::utf8(), R"(["id"])"},
                               {"catalogName", arrow::utf8(), R"(["c"])"},
                               {"namespace", arrow::utf8(), R"(["s"])"},
                               {"tableName", arrow::utf8(), R"(["f"])"},
                               {"col_name", arrow::utf8(), R"(["pid"])"},
                               {"keySeq", arrow::int64(), "[1]"},
                               {"constraintName", arrow::utf8(), R"(["fk"])"}});
  // An int64 keySeq is accepted, and FK_NAME comes from constraintName; the name, rule and
  // deferrability fields the server does not send stay null.
  auto cross = shape::reshape_foreign_keys(*foreign);
  ASSERT_TRUE(cross) << cross.error().message_text;
  EXPECT_EQ(column_text(*cross, "FK_NAME"), values({"\"fk\""}));
  for (const char* null_field : {"PK_NAME", "UPDATE_RULE", "DELETE_RULE", "DEFERRABILITY"}) {
    EXPECT_EQ((*cross)->GetColumnByName(null_field)->null_count(), 1) << null_field;
  }
  auto missing_parent = server_batch({{"tableName", arrow::utf8(), R"(["f"])"}, {"col_name", arrow::utf8(), R"(["x"])"}});
  // A batch without the parent columns fails with the reshape foreign_keys prefix.
  expect_data_loss(shape::reshape_foreign_keys(*missing_parent), "reshape foreign_keys: ");
}

TEST(MetadataShape, Routines) {
  auto routines = server_batch({{"routine_catalog", arrow::utf8(), R"(["c", "c"])"},
                                {"routine_schema", arrow::utf8(), R"(["s", "s"])"},
                                {"routine_name", arrow::utf8(), R"(["f", "g"])"},
                                {"comment", arrow::utf8(), R"([null, "note"])"},
                                {"specific_name", arrow::utf8(), R"(["f", "g"])"}});
  auto functions = shape::reshape_functions(*routines);
  ASSERT_TRUE(functions);
  // Every routine gets the same FUNCTION_TYPE or PROCEDURE_TYPE, and a null comment stays a null
  // REMARKS.
  EXPECT_EQ(column_text(*functions, "FUNCTION_TYPE"), values({"1", "1"}));
  EXPECT_EQ(column_text(*functions, "REMARKS"), values({"null", "\"note\""}));
  auto procedures = shape::reshape_procedures(*routines);
  ASSERT_TRUE(procedures);
  EXPECT_EQ(column_text(*procedures, "PROCEDURE_TYPE"), values({"1", "1"}));
  EXPECT_EQ((*procedures)->GetColumnByName("RESERVED2")->null_count(), 2);

  auto parameters = server_batch({
      {"specific_catalog", arrow::utf8(), R"(["c", "c", "c", "c", "c", "c"])"},
      {"specific_schema", arrow::utf8(), R"(["s", "s", "s", "s", "s", "s"])"},
      {"specific_name", arrow::utf8(), R"(["p", "p", "p", "p", "p", "p"])"},
      {"parameter_mode", arrow::utf8(), R"(["OUT", "OUT", "in", "IN", "INOUT", null])"},
      {"is_result", arrow::utf8(), R"(["Yes", "NO", null, null, null, null])"},
      {"data_type", arrow::utf8(), R"j(["decimal(10,2)", "DOUBLE", "NUMERIC", "INT", "STRING", null])j"},
      {"numeric_scale", arrow::int32(), "[2, 70000, null, null, null, null]"},
      {"ordinal_position", arrow::int64(), "[0, 1, 2, 3, 4, 5]"},
  });
  // COLUMN_TYPE comes from the mode and is_result together: OUT with "Yes" gives 5, OUT with "NO"
  // gives 4, IN gives 1 and INOUT gives 2. Lowercase "in" and null both give 0. Type names match
  // regardless of case, so decimal(10,2) and NUMERIC share a code, and a null type gets the
  // fallback. A scale of 70000 becomes null. Every NULLABLE is 2, and COLUMN_NAME is null because
  // no parameter_name column was sent.
  auto columns = shape::reshape_procedure_columns(*parameters);
  ASSERT_TRUE(columns) << columns.error().message_text;
  EXPECT_EQ(column_text(*columns, "COLUMN_TYPE"), values({"5", "4", "0", "1", "2", "0"}));
  EXPECT_EQ(column_text(*columns, "RADIX"), values({"10", "2", "10", "null", "null", "null"}));
  EXPECT_EQ(column_text(*columns, "DATA_TYPE"), values({"3", "8", "3", "4", "12", "1111"}));
  EXPECT_EQ(column_text(*columns, "SCALE"), values({"2", "null", "null", "null", "null", "null"}));
  EXPECT_EQ(column_text(*columns, "NULLABLE"), values({"2", "2", "2", "2", "2", "2"}));
  EXPECT_EQ(column_text(*columns, "IS_NULLABLE"), values({"\"\"", "\"\"", "\"\"", "\"\"", "\"\"", "\"\""}));
  EXPECT_EQ((*columns)->GetColumnByName("COLUMN_NAME")->null_count(), 6);
  // A batch with only specific_name fails with the reshape procedure_columns prefix.
  auto no_ordinal = server_batch({{"specific_name", arrow::utf8(), R"(["p"])"}});
  expect_data_loss(shape::reshape_procedure_columns(*no_ordinal), "reshape procedure_columns: ");
}

// One allocation refused anywhere in reshaping an answer (tables: the type
// and pattern filters and the sort; procedure columns: the widening of
// integers and the texts) ends that read with ResourceExhausted, the process
// going on and nothing held; once memory is there the same answer reads whole.
TEST(MetadataShape, MemoryRefusedWhileReshapingEndsTheReadWithResourceExhausted) {
  using test_support::RefusedMemory;
  // Mixes null catalogs and schemas, types of several spellings and a large_utf8 remarks column,
  // so the type filter, the sort and the text conversion all allocate.
  auto tables = server_batch({
      {"catalogName", arrow::utf8(), R"(["b", null, "a", "a", "b", null])"},
      {"namespace", arrow::utf8(), R"(["s", "s", null, "s", "r", "s"])"},
      {"tableName", arrow::utf8(), R"(["t3", "t1", "u2", "t0", "x5", "t4"])"},
      {"tableType", arrow::utf8(), R"(["VIEW", "TABLE", "TABLE", "view", "SYSTEM", "TABLE"])"},
      {"remarks", arrow::large_utf8(), R"(["x", null, "y", "", "z", null])"},
  });
  // Uses column types that must be converted, such as int64 precision beyond Int32, uint8 scale,
  // numeric texts and an int32 comment, so both the widening and the text paths allocate.
  auto parameters = server_batch({
      {"specific_catalog", arrow::utf8(), R"(["c", "c", "c", "c"])"},
      {"specific_schema", arrow::utf8(), R"(["s", "s", "s", "s"])"},
      {"specific_name", arrow::large_utf8(), R"(["p", "p", "q", "q"])"},
      {"parameter_mode", arrow::utf8(), R"(["IN", "OUT", null, "INOUT"])"},
      {"data_type", arrow::utf8(), R"j(["DECIMAL(10,2)", "DOUBLE", "INT", null])j"},
      {"numeric_precision", arrow::int64(), "[10, 53, 3000000000, null]"},
      {"numeric_scale", arrow::uint8(), "[2, null, 0, 255]"},
      {"character_octet_length", arrow::utf8(), R"(["4", "x", null, "-2"])"},
      {"ordinal_position", arrow::int16(), "[0, 1, 0, 1]"},
      {"comment", arrow::int32(), "[7, null, -1, 0]"},
  });
  struct Case {
    std::string name;
    std::shared_ptr<arrow::RecordBatch> answer;
    std::shared_ptr<arrow::Schema> schema;
    shape::ReshapeFn reshape;
  };
  const Case cases[] = {
      {"tables", tables, shape::GET_TABLES_SCHEMA(),
       [](const arrow::RecordBatch& b) { return shape::reshape_tables(b, "main", std::nullopt); }},
      {"tables of two types", tables, shape::GET_TABLES_SCHEMA(),
       [](const arrow::RecordBatch& b) {
         return shape::reshape_tables(b, std::nullopt, std::vector<std::string>{"table", "VIEW"});
       }},
      {"tables matching a pattern", tables, shape::GET_TABLES_SCHEMA(),
       [](const arrow::RecordBatch& b) -> Result<shape::Batch> {
         KERNEL_ASSIGN_OR_RETURN(auto matching,
                                 shape::keep_matching_rows(b, shape::column_patterns({{"tableName", "t%"}})));
         return shape::reshape_tables(*matching, "main", std::nullopt);
       }},
      {"procedure columns", parameters, shape::GET_PROCEDURE_COLUMNS_SCHEMA(), shape::reshape_procedure_columns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each read builds a fresh reader over the same answer. refuse_one_after lets the given number
    // of allocations through and then refuses one.
    auto read = [&](std::optional<int> refused_after) -> Result<shape::Batch> {
      std::deque<Result<std::shared_ptr<arrow::RecordBatch>>> steps;
      steps.push_back(c.answer);
      shape::ThriftReshapingReader reader(std::make_unique<ScriptedReader>(std::move(steps)), c.schema, c.reshape);
      if (!refused_after) return reader.next_batch();
      RefusedMemory refused(false);
      RefusedMemory::refuse_one_after(*refused_after);
      return reader.next_batch();
    };
    auto whole = read(std::nullopt);
    ASSERT_TRUE(whole && *whole) << whole.error().to_string();
    int failed_reads = 0;
    // Raises the allowance one step at a time until a read sees no refusal at all, so every
    // allocation the reshaping makes is refused once.
    for (int allowed = 0;; ++allowed) {
      SCOPED_TRACE(allowed);
      const auto pool_bytes = arrow::default_memory_pool()->bytes_allocated();
      const auto held = RefusedMemory::held();
      bool refused = false;
      {
        auto got = read(allowed);
        refused = RefusedMemory::refusals() > 0;
        if (got) {
          ASSERT_TRUE(*got && (*got)->Equals(**whole));  // a refusal the reshaping could do without
        } else {
          ++failed_reads;
          EXPECT_EQ(got.error().code, ErrorCode::ResourceExhausted) << got.error().to_string();
        }
      }
      // Pool bytes and RefusedMemory's held count must match the values before the read; a change
      // means the failed read left memory behind.
      EXPECT_EQ(arrow::default_memory_pool()->bytes_allocated(), pool_bytes);
      EXPECT_EQ(RefusedMemory::held(), held);
      if (!refused) break;
    }
    // More than ten failed reads shows that the sweep reached many allocation sites, not just one.
    EXPECT_GT(failed_reads, 10);
  }
}

TEST(MetadataShape, ZeroRowBatchesKeepTheirShape) {
  // The batch has no columns at all, yet each reshape returns zero rows with its full schema
  // instead of the missing-column error a non-empty batch gets.
  auto empty = server_batch({});
  struct Case {
    Result<shape::Batch> got;
    const std::shared_ptr<arrow::Schema>& schema;
  };
  const Case cases[] = {
      {shape::reshape_catalogs(*empty), shape::GET_CATALOGS_SCHEMA()},
      {shape::reshape_schemas(*empty, std::nullopt), shape::GET_SCHEMAS_SCHEMA()},
      {shape::reshape_tables(*empty, std::nullopt, std::nullopt), shape::GET_TABLES_SCHEMA()},
      {shape::reshape_columns(*empty, std::nullopt), shape::GET_COLUMNS_SCHEMA()},
      {shape::reshape_primary_keys(*empty), shape::GET_PRIMARY_KEYS_SCHEMA()},
      {shape::reshape_foreign_keys(*empty), shape::GET_CROSS_REFERENCE_SCHEMA()},
      {shape::reshape_functions(*empty), shape::GET_FUNCTIONS_SCHEMA()},
      {shape::reshape_procedures(*empty), shape::GET_PROCEDURES_SCHEMA()},
      {shape::reshape_procedure_columns(*empty), shape::GET_PROCEDURE_COLUMNS_SCHEMA()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.got.error().message_text;
    EXPECT_EQ((*c.got)->num_rows(), 0);
    EXPECT_TRUE((*c.got)->schema()->Equals(*c.schema));
  }
}

TEST(MetadataStaticData, TypeInfoAndTableTypes) {
  auto reader = metadata::static_data::type_info_reader();
  // The type info comes as one batch of 20 rows and 18 columns, followed by the end of the stream.
  auto batch = *reader->next_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->num_rows(), 20);
  EXPECT_EQ(batch->num_columns(), 18);
  EXPECT_EQ(*reader->next_batch(), nullptr);
  auto row = [&](const char* field, int i) { return (*batch->GetColumnByName(field)->GetScalar(i))->ToString(); };
  // Spot checks single rows by index: null precision and radix for the first type, and a precision
  // of 38 with radix 10 for row 10.
  EXPECT_EQ(row("TYPE_NAME", 0), "VOID");
  EXPECT_EQ(row("DATA_TYPE", 0), "0");
  EXPECT_EQ(row("PRECISION", 0), "null");
  EXPECT_EQ(row("UNSIGNED_ATTRIBUTE", 0), "true");
  EXPECT_EQ(row("NUM_PREC_RADIX", 0), "null");
  EXPECT_EQ(row("TYPE_NAME", 10), "DECIMAL");
  EXPECT_EQ(row("PRECISION", 10), "38");
  EXPECT_EQ(row("UNSIGNED_ATTRIBUTE", 10), "false");
  EXPECT_EQ(row("NUM_PREC_RADIX", 10), "10");
  EXPECT_EQ(row("MAXIMUM_SCALE", 10), "0");
  EXPECT_EQ(row("CASE_SENSITIVE", 2), "true");
  EXPECT_EQ(row("SEARCHABLE", 13), "0");
  EXPECT_EQ(row("DATA_TYPE", 19), "1111");

  // Table types come back in the order given, and an empty list still yields a zero-row batch
  // rather than the end of the stream.
  auto types = metadata::static_data::table_types_reader({"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"});
  auto listed = *types->next_batch();
  EXPECT_EQ(listed->column(0)->ToString(),
            values({"\"SYSTEM TABLE\"", "\"TABLE\"", "\"VIEW\"", "\"METRIC_VIEW\""}));
  auto none = *metadata::static_data::table_types_reader({})->next_batch();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
}

}  // namespace

/*
 * Checks util::arrow_export's export_record_batch and export_schema against Arrow's own C data
 * interface exporter. For each batch in cases(), both exporters fill ArrowArray and ArrowSchema
 * structs, which are compared field by field, with buffers compared by address; our structs are
 * then imported back with Arrow's importer and compared with the source batch. Helpers build the
 * columns from JSON text, including a registered extension type. Exported owns filled structs and
 * releases whatever is still owned at scope exit, while Untouched fills out structs with a byte
 * pattern so a refused export can be shown to have written nothing. Further tests cover extension
 * metadata ordering, a batch whose column length disagrees with its row count, a refused
 * allocation at every successive point via RefusedMemory, and buffer lifetime once the batch is
 * dropped.
 */
#include "util/arrow_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/extension_type.h>
#include <arrow/json/from_string.h>

#include "support/refused_memory.hpp"

namespace {

using util::arrow_export::export_record_batch;
using util::arrow_export::export_schema;

// An extension type of the tests' own, registered so that imports rebuild it.
class LabelType : public arrow::ExtensionType {
 public:
  // Any storage type may be wrapped; a label's only distinguishing state is its storage type.
  explicit LabelType(std::shared_ptr<arrow::DataType> storage) : arrow::ExtensionType(std::move(storage)) {}
  std::string extension_name() const override { return "kernel_test.label"; }
  bool ExtensionEquals(const arrow::ExtensionType& other) const override {
    return other.extension_name() == extension_name() && other.storage_type()->Equals(storage_type());
  }
  std::shared_ptr<arrow::Array> MakeArray(std::shared_ptr<arrow::ArrayData> data) const override {
    return std::make_shared<arrow::ExtensionArray>(std::move(data));
  }
  // The serialized text is ignored and a label is rebuilt on whatever storage the importer found,
  // so one registration serves every storage type used below.
  arrow::Result<std::shared_ptr<arrow::DataType>> Deserialize(std::shared_ptr<arrow::DataType> storage,
                                                              const std::string&) const override {
    return std::make_shared<LabelType>(std::move(storage));
  }
  // This text becomes the extension metadata value of every exported label field.
  std::string Serialize() const override { return "v1"; }
};

std::shared_ptr<arrow::DataType> label(std::shared_ptr<arrow::DataType> storage) {
  // Registration runs once, on the first call, through the function-local static's initializer.
  // Its status is discarded, and the utf8 storage given here only serves to carry the name.
  static const bool registered = [] {
    (void)arrow::RegisterExtensionType(std::make_shared<LabelType>(arrow::utf8()));
    return true;
  }();
  (void)registered;
  return std::make_shared<LabelType>(std::move(storage));
}

// Turns a failed arrow::Result into an exception, so the builders can be used inside initializer
// lists where no status could be returned.
template <typename T>
T value_or_throw(arrow::Result<T> result) {
  if (!result.ok()) throw std::runtime_error(result.status().ToString());
  return std::move(result).ValueUnsafe();
}

std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  // Parses text such as "[1, null, 3]" into an array of the given type, throwing if it does not
  // fit the type.
  return value_or_throw(arrow::json::ArrayFromJSONString(type, text));
}

std::shared_ptr<arrow::Array> labelled(const std::shared_ptr<arrow::DataType>& storage, const std::string& text) {
  // Builds the storage array from the text, then wraps it under the label type for that storage.
  return arrow::ExtensionType::WrapArray(label(storage), json(storage, text));
}

std::shared_ptr<arrow::KeyValueMetadata> metadata(std::vector<std::string> keys, std::vector<std::string> values) {
  return arrow::key_value_metadata(std::move(keys), std::move(values));
}

struct Column {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
};

// Three rows of every type, with nulls, nested and dictionary-encoded data,
// extension types, metadata on fields and on the schema.
std::shared_ptr<arrow::RecordBatch> every_type() {
  using namespace arrow;
  // Fields are nullable and carry no metadata unless told otherwise.
  auto column = [](std::string name, const std::shared_ptr<DataType>& type, const std::string& text,
                   bool nullable = true, std::shared_ptr<KeyValueMetadata> meta = nullptr) {
    return Column{field(std::move(name), type, nullable, std::move(meta)), json(type, text)};
  };
  // Run ends [2, 3] over the values ["run", null] give three logical rows: "run", "run", null.
  auto run_ends = value_or_throw(
      RunEndEncodedArray::Make(3, json(int32(), "[2, 3]"), json(utf8(), R"(["run", null])")));
  // Offsets [0, 2, 2, 3] cut the three dictionary-encoded strings into the lists ["a", "b"], []
  // and ["a"].
  auto dictionary_list = value_or_throw(ListArray::FromArrays(
      *json(int32(), "[0, 2, 2, 3]"), *json(dictionary(int16(), utf8()), R"(["a", "b", "a"])")));
  // Metadata on a nested field shows that each child's metadata is exported as well as the top
  // level's.
  auto struct_type = struct_({field("a", int32()), field("b", utf8(), false, metadata({"k"}, {"v"}))});
  auto union_fields = FieldVector{field("i", int32()), field("s", utf8())};
  // Strings longer than twelve bytes are kept out of line in a view array's data buffers, so the
  // view columns carry data buffers and their sizes as well as inline views.
  auto long_text = std::string(R"(["a text longer than twelve bytes", null, "short"])");
  // The union type codes are not 0 to n-1, and the last columns wrap a union, a view and a
  // dictionary in the label type or the label in a dictionary, so extension handling is tried on
  // each kind of storage.
  std::vector<Column> columns = {
      {field("null", null()), json(null(), "[null, null, null]")},
      column("bool", boolean(), "[true, null, false]"),
      column("int8", int8(), "[1, null, -3]"),
      column("uint8", uint8(), "[1, null, 3]"),
      column("int16", int16(), "[1, null, -3]"),
      column("uint16", uint16(), "[1, null, 3]"),
      column("int32", int32(), "[1, 2, -3]", false, metadata({"unit", "empty"}, {"metre", ""})),
      column("uint32", uint32(), "[1, null, 3]"),
      column("int64", int64(), "[1, null, -3]"),
      column("uint64", uint64(), "[1, null, 3]"),
      column("half", float16(), "[1.5, null, -2]"),
      column("float", float32(), "[1.5, null, -2]"),
      column("double", float64(), "[1.5, null, -2]"),
      column("dec32", decimal32(5, 2), R"(["1.23", null, "-4.56"])"),
      column("dec64", decimal64(15, 3), R"(["1.234", null, "-4.567"])"),
      column("dec128", decimal128(25, 2), R"(["1.23", null, "-4.56"])"),
      column("dec256", decimal256(45, 4), R"(["1.2345", null, "-4.5000"])"),
      column("binary", binary(), R"(["ab", null, ""])"),
      column("large_binary", large_binary(), R"(["ab", null, ""])"),
      column("binary_view", binary_view(), long_text),
      column("string", utf8(), R"(["ab", null, ""])"),
      column("large_string", large_utf8(), R"(["ab", null, ""])"),
      column("string_view", utf8_view(), long_text),
      column("fixed_binary", fixed_size_binary(3), R"(["abc", null, "xyz"])"),
      column("date32", date32(), "[0, null, 19000]"),
      column("date64", date64(), "[0, null, 86400000]"),
      column("time_s", time32(TimeUnit::SECOND), "[1, null, 3]"),
      column("time_ms", time32(TimeUnit::MILLI), "[1, null, 3]"),
      column("time_us", time64(TimeUnit::MICRO), "[1, null, 3]"),
      column("time_ns", time64(TimeUnit::NANO), "[1, null, 3]"),
      column("ts_s", timestamp(TimeUnit::SECOND), "[1, null, 3]"),
      column("ts_ms", timestamp(TimeUnit::MILLI, "UTC"), "[1, null, 3]"),
      column("ts_us", timestamp(TimeUnit::MICRO, "Europe/Paris"), "[1, null, 3]"),
      column("ts_ns", timestamp(TimeUnit::NANO, "+07:30"), "[1, null, 3]"),
      column("dur_s", duration(TimeUnit::SECOND), "[1, null, 3]"),
      column("dur_ms", duration(TimeUnit::MILLI), "[1, null, 3]"),
      column("dur_us", duration(TimeUnit::MICRO), "[1, null, 3]"),
      column("dur_ns", duration(TimeUnit::NANO), "[1, null, 3]"),
      column("months", month_interval(), "[1, null, 3]"),
      column("day_time", day_time_interval(), "[[1, 2], null, [3, 4]]"),
      column("month_day_nano", month_day_nano_interval(), "[[1, 2, 3], null, [4, 5, 6]]"),
      column("list", list(int32()), "[[1, 2], null, []]"),
      column("large_list", large_list(utf8()), R"([["a"], null, ["b", null]])"),
      column("list_view", list_view(int16()), "[[1, 2], null, []]"),
      column("large_list_view", large_list_view(int8()), "[[1], null, [2, 3]]"),
      column("fixed_list", fixed_size_list(int32(), 2), "[[1, 2], null, [3, null]]"),
      column("struct", struct_type, R"([{"a": 1, "b": "x"}, null, {"a": null, "b": "y"}])"),
      column("map", map(utf8(), int32()), R"([[["a", 1]], null, []])"),
      column("sorted_map", map(utf8(), int32(), true), R"([[["a", 1], ["b", null]], null, []])"),
      column("sparse_union", sparse_union(union_fields, {5, 7}), R"([[5, 1], [7, "x"], [5, null]])"),
      column("dense_union", dense_union(union_fields, {0, 9}), R"([[0, 1], [9, "x"], [0, null]])"),
      {field("run_ends", run_ends->type()), run_ends},
      column("dictionary", dictionary(int8(), utf8(), true), R"(["x", null, "y"])"),
      column("dictionary_i64", dictionary(int64(), int64()), "[5, 5, null]"),
      {field("dictionary_list", dictionary_list->type()), dictionary_list},
      {field("label", label(utf8()), true, metadata({"note"}, {"kept"})), labelled(utf8(), R"(["a", null, "b"])")},
      {field("label_view", label(utf8_view())), labelled(utf8_view(), long_text)},
      {field("label_union", label(dense_union(union_fields, {1, 2}))),
       labelled(dense_union(union_fields, {1, 2}), R"([[1, 1], [2, "x"], [1, null]])")},
      {field("label_dictionary", label(dictionary(int32(), utf8()))),
       labelled(dictionary(int32(), utf8()), R"(["a", "a", null])")},
      {field("dictionary_of_labels", dictionary(int8(), label(utf8()))),
       value_or_throw(DictionaryArray::FromArrays(dictionary(int8(), label(utf8())), json(int8(), "[0, null, 1]"),
                                                  labelled(utf8(), R"(["p", "q"])")))},
  };
  // Fields and arrays are split in the same order, so field i of the schema describes array i.
  FieldVector fields;
  ArrayVector arrays;
  for (auto& c : columns) {
    fields.push_back(c.field);
    arrays.push_back(c.array);
  }
  // Like the int32 field's metadata, the schema's metadata has a pair with an empty value, which
  // must survive as a zero-length string.
  return RecordBatch::Make(schema(fields, metadata({"origin", "blank"}, {"test", ""})), 3, arrays);
}

// Empty arrays without any buffers: exported as they are, absent offsets too.
std::shared_ptr<arrow::RecordBatch> without_buffers() {
  using namespace arrow;
  // Length and null count are 0, and every buffer slot is a null pointer.
  auto empty = [](const std::shared_ptr<DataType>& type, std::size_t buffers, ArrayDataVector children = {}) {
    return MakeArray(ArrayData::Make(type, 0, std::vector<std::shared_ptr<Buffer>>(buffers), std::move(children), 0));
  };
  // Lists need a child, itself empty and without buffers.
  auto child = [](const std::shared_ptr<DataType>& type) { return ArrayData::Make(type, 0, {nullptr, nullptr}, 0); };
  // Slot counts follow each layout: three for utf8, large_binary and list_view, and two for
  // utf8_view with no data buffers, list and int64.
  FieldVector fields = {field("s", utf8()), field("b", large_binary()), field("v", utf8_view()),
                        field("l", list(int32())), field("lv", list_view(int32())), field("i", int64())};
  return RecordBatch::Make(schema(fields), 0,
                           {empty(utf8(), 3), empty(large_binary(), 3), empty(utf8_view(), 2),
                            empty(list(int32()), 2, {child(int32())}), empty(list_view(int32()), 3, {child(int32())}),
                            empty(int64(), 2)});
}

// A validity bitmap whose null count is not known yet: the export counts it.
std::shared_ptr<arrow::RecordBatch> uncounted_nulls() {
  auto counted = json(arrow::int32(), "[1, null, 3, null]");
  // The array data is copied, so the null count is cleared on the copy only; the two nulls then
  // have to be found from the bitmap.
  auto data = counted->data()->Copy();
  data->null_count = arrow::kUnknownNullCount;
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::int32())}), 4, {arrow::MakeArray(data)});
}

// The name labels each trace; importable is false only for the batch whose arrays lack offsets
// buffers.
struct Case {
  std::string name;
  std::shared_ptr<arrow::RecordBatch> batch;
  // Arrow's importer refuses an absent offsets buffer even of an empty array,
  // whichever exporter handed it over.
  bool importable = true;
};

std::vector<Case> cases() {
  // Slice(1, 2) gives every column a non-zero offset, Slice(3, 0) an empty batch at the very end,
  // and the column-less batch keeps 7 rows with nothing to export.
  auto all = every_type();
  auto empty_metadata = metadata({}, {});
  // Empty metadata on both field and schema must encode exactly as Arrow's exporter encodes it,
  // since decode tells a null pointer apart from zero pairs.
  auto blank_schema = arrow::schema({arrow::field("x", arrow::int8(), true, empty_metadata)}, empty_metadata);
  return {
      {"every type", all},
      {"every type, sliced", all->Slice(1, 2)},
      {"every type, no rows", all->Slice(3, 0)},
      {"arrays without buffers", without_buffers(), false},
      {"uncounted nulls", uncounted_nulls()},
      {"no columns", arrow::RecordBatch::Make(arrow::schema({}), 7, arrow::ArrayVector{})},
      {"empty metadata", arrow::RecordBatch::Make(blank_schema, 1, {json(arrow::int8(), "[1]")})},
  };
}

using Metadata = std::optional<std::vector<std::pair<std::string, std::string>>>;

// Reads the C data interface metadata encoding in native byte order: an int32 pair count, then for
// each pair an int32 length and bytes for the key, and the same for the value. A null pointer
// gives nullopt, which compares unequal to an empty list.
Metadata decode(const char* encoded) {
  if (encoded == nullptr) return std::nullopt;
  auto next_int = [&encoded] {
    std::int32_t value;
    // memcpy reads the int32 whatever the alignment of the byte stream.
    std::memcpy(&value, encoded, sizeof value);
    encoded += sizeof value;
    return value;
  };
  auto next_text = [&] {
    std::int32_t length = next_int();
    std::string text(encoded, static_cast<std::size_t>(length));
    encoded += length;
    return text;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::int32_t n = next_int(); n > 0; --n) {
    // The key is read in its own statement because the order of two next_text() calls given as
    // arguments would be unspecified.
    std::string key = next_text();
    pairs.emplace_back(key, next_text());
  }
  return pairs;
}

// Walks both schema trees together with the path of field names shown on failure; children and
// dictionary must agree on presence, not only on count.
void expect_same_schema(const ArrowSchema& ours, const ArrowSchema& arrows, const std::string& path) {
  SCOPED_TRACE(path);
  // A null release means the struct was never filled or was already released, so nothing else in
  // it may be read.
  ASSERT_NE(ours.release, nullptr);
  EXPECT_STREQ(ours.format, arrows.format);
  ASSERT_NE(ours.name, nullptr);
  EXPECT_STREQ(ours.name, arrows.name);
  EXPECT_EQ(decode(ours.metadata), decode(arrows.metadata));
  EXPECT_EQ(ours.flags, arrows.flags);
  ASSERT_EQ(ours.n_children, arrows.n_children);
  EXPECT_EQ(ours.children == nullptr, arrows.children == nullptr);
  for (std::int64_t i = 0; i < ours.n_children; ++i)
    expect_same_schema(*ours.children[i], *arrows.children[i], path + "/" + arrows.children[i]->name);
  ASSERT_EQ(ours.dictionary == nullptr, arrows.dictionary == nullptr);
  if (ours.dictionary != nullptr) expect_same_schema(*ours.dictionary, *arrows.dictionary, path + "/dictionary");
}

// Buffers are the same memory, but for the sizes of a view array's data
// buffers, which each exporter keeps in its own private data.
void expect_same_array(const ArrowArray& ours, const ArrowArray& arrows, const ArrowSchema& schema,
                       const std::string& path) {
  SCOPED_TRACE(path);
  ASSERT_NE(ours.release, nullptr);
  EXPECT_EQ(ours.length, arrows.length);
  EXPECT_EQ(ours.null_count, arrows.null_count);
  EXPECT_EQ(ours.offset, arrows.offset);
  ASSERT_EQ(ours.n_buffers, arrows.n_buffers);
  // "vu" and "vz" are the formats of string and binary views; an extension type exports its
  // storage's format, so label_view takes this path too.
  bool view = std::strcmp(schema.format, "vu") == 0 || std::strcmp(schema.format, "vz") == 0;
  for (std::int64_t i = 0; i < ours.n_buffers; ++i) {
    // The last buffer of a view array holds one int64 size per data buffer, which is n_buffers
    // minus the validity, views and sizes buffers; with four buffers there is one size to compare.
    if (view && i == ours.n_buffers - 1) {
      auto sizes = [&](const ArrowArray& array) {
        const auto* begin = static_cast<const std::int64_t*>(array.buffers[i]);
        return std::vector<std::int64_t>(begin, begin + (array.n_buffers - 3));
      };
      EXPECT_EQ(sizes(ours), sizes(arrows));
    } else {
      EXPECT_EQ(ours.buffers[i], arrows.buffers[i]) << "buffer " << i;
    }
  }
  ASSERT_EQ(ours.n_children, arrows.n_children);
  EXPECT_EQ(ours.children == nullptr, arrows.children == nullptr);
  for (std::int64_t i = 0; i < ours.n_children; ++i)
    expect_same_array(*ours.children[i], *arrows.children[i], *schema.children[i],
                      path + "/" + schema.children[i]->name);
  ASSERT_EQ(ours.dictionary == nullptr, arrows.dictionary == nullptr);
  if (ours.dictionary != nullptr)
    expect_same_array(*ours.dictionary, *arrows.dictionary, *schema.dictionary, path + "/dictionary");
}

// Releases on scope exit whatever is still owned.
struct Exported {
  // Zero-initialized, so a null release means nothing is owned. An importer that takes a struct
  // sets its release to null, and the destructor then skips it.
  ArrowArray array{};
  ArrowSchema schema{};
  Exported() = default;
  // Copies are deleted because two copies would call the same release twice.
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;
  ~Exported() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

TEST(UtilArrowExport, MatchesArrowsOwnExporterAndImportsBack) {
  // Each case compares both exports, then a schema exported alone, then a round trip through
  // Arrow's importer. The import takes ownership of our structs, leaving Exported nothing to
  // release.
  for (const auto& [name, batch, importable] : cases()) {
    SCOPED_TRACE(name);
    Exported ours;
    ASSERT_TRUE(export_record_batch(*batch, &ours.array, &ours.schema).ok());
    Exported arrows;
    ASSERT_TRUE(arrow::ExportRecordBatch(*batch, &arrows.array, &arrows.schema).ok());
    expect_same_schema(ours.schema, arrows.schema, "batch");
    expect_same_array(ours.array, arrows.array, ours.schema, "batch");

    Exported schema_only;
    ASSERT_TRUE(export_schema(*batch->schema(), &schema_only.schema).ok());
    expect_same_schema(schema_only.schema, arrows.schema, "schema");
    auto schema = arrow::ImportSchema(&schema_only.schema);
    ASSERT_TRUE(schema.ok()) << schema.status().ToString();
    // With check_metadata true, empty-valued pairs and extension metadata must come back exactly.
    EXPECT_TRUE((*schema)->Equals(*batch->schema(), /*check_metadata=*/true)) << (*schema)->ToString(true);

    // The batch without buffers is only compared, not imported, since Arrow's importer refuses its
    // absent offsets.
    if (!importable) continue;
    auto imported = arrow::ImportRecordBatch(&ours.array, &ours.schema);
    ASSERT_TRUE(imported.ok()) << imported.status().ToString();
    EXPECT_TRUE((*imported)->schema()->Equals(*batch->schema(), /*check_metadata=*/true));
    EXPECT_TRUE((*imported)->Equals(*batch)) << (*imported)->ToString();
  }
}

// The reserved extension keys a field sets itself stand; the ones it leaves
// out are added after its own.
TEST(UtilArrowExport, ExtensionMetadataMatchesArrowsOwnExporter) {
  // Four fields: no metadata, a reserved name among ordinary keys, a reserved metadata key placed
  // first, and both reserved keys with metadata before name. Each must encode to the same pairs in
  // the same order as Arrow's export.
  const std::vector<std::shared_ptr<arrow::KeyValueMetadata>> field_metadata = {
      nullptr,
      metadata({"a", "ARROW:extension:name", "b"}, {"1", "other", "2"}),
      metadata({"ARROW:extension:metadata", "a"}, {"mine", "1"}),
      metadata({"ARROW:extension:metadata", "ARROW:extension:name"}, {"m", "n"}),
  };
  for (const auto& meta : field_metadata) {
    auto schema = arrow::schema({arrow::field("e", label(arrow::int32()), false, meta)});
    SCOPED_TRACE(schema->ToString(true));
    Exported ours;
    ASSERT_TRUE(export_schema(*schema, &ours.schema).ok());
    Exported arrows;
    ASSERT_TRUE(arrow::ExportSchema(*schema, &arrows.schema).ok());
    expect_same_schema(ours.schema, arrows.schema, "schema");
  }
}

// Out structs filled with a pattern, to show that a failed export wrote nothing.
struct Untouched {
  // Both structs are filled byte by byte in the constructor, so intact() can detect any write,
  // even a write of zero.
  ArrowArray array;
  ArrowSchema schema;
  Untouched() {
    std::memset(&array, kPattern, sizeof array);
    std::memset(&schema, kPattern, sizeof schema);
  }
  bool intact() const {
    // One pattern buffer, sized to the larger struct, serves both comparisons.
    const std::vector<unsigned char> pattern(std::max(sizeof array, sizeof schema), kPattern);
    return std::memcmp(&array, pattern.data(), sizeof array) == 0 &&
           std::memcmp(&schema, pattern.data(), sizeof schema) == 0;
  }
  static constexpr unsigned char kPattern = 0x5a;
};

TEST(UtilArrowExport, BatchWhoseColumnsDisagreeWithItsRowsIsRefusedUntouched) {
  // RecordBatch::Make does not check the column's 3 rows against the declared 5. The mismatch
  // therefore reaches the export, which must refuse it with Invalid before writing either out
  // struct.
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("i", arrow::int32())}), 5,
                                        {json(arrow::int32(), "[1, 2, 3]")});
  Untouched out;
  auto status = export_record_batch(*batch, &out.array, &out.schema);
  EXPECT_TRUE(status.IsInvalid()) << status.ToString();
  EXPECT_TRUE(out.intact());
}

// Each allocation in turn is refused until an export gets through: every
// export before it throws std::bad_alloc, writes nothing to its out structs
// and keeps nothing (the sanitizer build's leak check sees the rest).
TEST(UtilArrowExport, MemoryRefusedAtAnyAllocationLeavesNothingBehind) {
  auto batch = every_type();
  enum class What { batch_and_schema, batch_alone, schema };
  // The three ways of exporting are each driven separately, starting from zero allowed
  // allocations.
  for (What what : {What::batch_and_schema, What::batch_alone, What::schema}) {
    SCOPED_TRACE(static_cast<int>(what));
    int failures = 0;
    // allowed is how many allocations succeed before the next one throws. It rises by one until an
    // export completes, so each allocation point is refused once.
    for (int allowed = 0;; ++allowed) {
      // Bounds the loop if refusals never stop the export.
      ASSERT_LT(allowed, 1'000'000) << "no export got through";
      Untouched out;
      arrow::Status status;
      bool refused = false;
      test_support::RefusedMemory::arm_after(allowed);
      try {
        switch (what) {
          case What::batch_and_schema: status = export_record_batch(*batch, &out.array, &out.schema); break;
          case What::batch_alone: status = export_record_batch(*batch, &out.array, nullptr); break;
          case What::schema: status = export_schema(*batch->schema(), &out.schema); break;
        }
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      // Disarmed right after the call, so the test's own checks, imports and messages can allocate
      // normally.
      test_support::RefusedMemory::disarm();
      if (!refused) {
        ASSERT_TRUE(status.ok()) << status.ToString();
        if (what == What::schema) {
          auto schema = arrow::ImportSchema(&out.schema);
          ASSERT_TRUE(schema.ok() && (*schema)->Equals(*batch->schema(), true));
        } else {
          // With a null schema pointer the batch export gave no schema, so one is exported
          // separately. In the other case out.schema is handed to own, which gives it an owner.
          Exported own;  // the schema exported with the batch, or one for the batch alone
          if (what == What::batch_and_schema)
            own.schema = out.schema;
          else
            ASSERT_TRUE(export_schema(*batch->schema(), &own.schema).ok());
          auto imported = arrow::ImportRecordBatch(&out.array, &own.schema);
          ASSERT_TRUE(imported.ok() && (*imported)->Equals(*batch));
        }
        // Stops at the first success; every earlier iteration was a refusal.
        break;
      }
      // A refused export must leave both out structs exactly as they were filled.
      ASSERT_TRUE(out.intact()) << "after " << allowed << " allocations";
      ++failures;
    }
    // Every column took memory of its own on the way.
    EXPECT_GT(failures, batch->num_columns());
  }
}

// The exported data stays alive for the consumer after the batch is gone; a
// child moved out of the export keeps its own data after the rest is released.
TEST(UtilArrowExport, ExportKeepsItsDataAliveWithoutTheBatch) {
  // The first part watches the data buffer (index 2 of a utf8 array, after validity and offsets)
  // through a weak_ptr, so its release can be observed.
  const std::string texts = R"(["kept", null, "alive"])";
  auto schema = arrow::schema({arrow::field("s", arrow::utf8()), arrow::field("i", arrow::int8())});
  std::weak_ptr<arrow::Buffer> values;
  Exported out;
  {
    auto strings = json(arrow::utf8(), texts);
    values = strings->data()->buffers[2];
    auto batch = arrow::RecordBatch::Make(schema, 3, {strings, json(arrow::int8(), "[1, 2, 3]")});
    ASSERT_TRUE(export_record_batch(*batch, &out.array, &out.schema).ok());
  }
  // The batch and its arrays are gone here, so only the export can still be holding the buffer.
  ASSERT_FALSE(values.expired());
  {
    // The import takes ownership from out; when imported leaves scope, the last reference goes and
    // the buffer is freed.
    auto imported = arrow::ImportRecordBatch(&out.array, &out.schema);
    ASSERT_TRUE(imported.ok()) << imported.status().ToString();
    auto expected = arrow::RecordBatch::Make(schema, 3, {json(arrow::utf8(), texts), json(arrow::int8(), "[1, 2, 3]")});
    EXPECT_TRUE((*imported)->Equals(*expected));
  }
  EXPECT_TRUE(values.expired());

  {
    auto batch = arrow::RecordBatch::Make(schema, 3, {json(arrow::utf8(), texts), json(arrow::int8(), "[1, 2, 3]")});
    values = batch->column_data(0)->buffers[2];
    // The import above emptied out.array, so it can take a second export, this time of the array
    // alone.
    ASSERT_TRUE(export_record_batch(*batch, &out.array, nullptr).ok());
  }
  // The child struct is copied out and its slot's release cleared, so the parent's release skips
  // it and the copy becomes the sole owner of the child's data.
  ArrowArray child = *out.array.children[0];
  out.array.children[0]->release = nullptr;  // moved out, as the C data interface allows
  // Releasing the parent frees all but the moved child and must mark the parent itself released.
  out.array.release(&out.array);
  EXPECT_EQ(out.array.release, nullptr);
  ASSERT_FALSE(values.expired());
  {
    // Importing the child takes it over; its buffer is freed once the imported array goes.
    auto imported = arrow::ImportArray(&child, arrow::utf8());
    ASSERT_TRUE(imported.ok()) << imported.status().ToString();
    EXPECT_TRUE((*imported)->Equals(*json(arrow::utf8(), texts)));
  }
  EXPECT_TRUE(values.expired());
}

}  // namespace

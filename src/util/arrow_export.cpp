/*
 * Exports Arrow schemas and record batches through the Arrow C data interface by first building
 * owned trees of private nodes and only then writing the C structs. schema_node and array_node
 * recurse through types and array data, building each child as a complete node and handing it into
 * its parent's child slot at once. If a later step fails, the parent's destructor frees every
 * child already placed. hand_over is the last step for each node: it takes no memory, and after it
 * the C struct's release callback owns the node. export_schema and export_record_batch wrap fields
 * or columns in a top-level struct node.
 */
#include "util/arrow_export.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

namespace util::arrow_export {
namespace {

// One node of an exported schema: the private data of one ArrowSchema. It owns
// its children and dictionary, which are filled in place as soon as they are
// built, so a node dropped halfway frees everything below it.
struct SchemaNode {
  std::string format;
  std::string name;
  std::string metadata;  // encoded; empty for none
  std::int64_t flags = 0;
  // children holds the C structs by value and child_pointers their addresses, the pointer array
  // the C struct's children member needs. Both are sized once before filling, so those addresses
  // never move.
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  // Zero-initialised, so release stays null until a dictionary is handed over. That null is how
  // hand_over and the destructor tell whether a dictionary exists.
  ArrowSchema dictionary{};

  SchemaNode() = default;
  SchemaNode(const SchemaNode&) = delete;
  SchemaNode& operator=(const SchemaNode&) = delete;
  // A consumer may have moved a child out, which marks the slot released.
  ~SchemaNode() {
    for (ArrowSchema& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary.release != nullptr) dictionary.release(&dictionary);
  }
};

// Private data of one exported ArrowArray, with the same ownership as SchemaNode: children and
// dictionary live inside the node and its destructor releases them.
struct ArrayNode {
  std::shared_ptr<arrow::ArrayData> data;  // keeps the buffers alive; none for a batch's top level
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  // Raw pointers into the buffers of data; they stay valid only while data holds its share.
  std::vector<const void*> buffers;
  // Backing storage for the trailing sizes buffer of view arrays. buffers points into it, so it
  // must not grow after that pointer is taken.
  std::vector<std::int64_t> variadic_sizes;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  ArrowArray dictionary{};

  ArrayNode() = default;
  ArrayNode(const ArrayNode&) = delete;
  ArrayNode& operator=(const ArrayNode&) = delete;
  ~ArrayNode() {
    for (ArrowArray& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary.release != nullptr) dictionary.release(&dictionary);
  }
};

// Installed as the release callback. It deletes the node, which through its destructor releases
// every child and dictionary, then marks the struct released so a second call returns at once.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  delete static_cast<SchemaNode*>(schema->private_data);
  schema->release = nullptr;
}

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<ArrayNode*>(array->private_data);
  array->release = nullptr;
}

// Writes the C struct of a fully built node, whose children and dictionary
// are already handed over; takes no memory, cannot fail.
void hand_over(std::unique_ptr<SchemaNode> node, ArrowSchema* out) noexcept {
  *out = ArrowSchema{};
  // The C strings point into the node's own strings. The node stays at the same heap address once
  // private_data takes it, so they stay valid until release.
  out->format = node->format.c_str();
  out->name = node->name.c_str();
  out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
  out->flags = node->flags;
  out->n_children = static_cast<std::int64_t>(node->children.size());
  // A node without children passes null rather than the address of an empty vector's storage.
  out->children = node->children.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = node->dictionary.release != nullptr ? &node->dictionary : nullptr;
  out->release = release_schema;
  out->private_data = node.release();
}

void hand_over(std::unique_ptr<ArrayNode> node, ArrowArray* out) noexcept {
  *out = ArrowArray{};
  out->length = node->length;
  out->null_count = node->null_count;
  out->offset = node->offset;
  out->n_buffers = static_cast<std::int64_t>(node->buffers.size());
  // Passed even when empty, since n_buffers then says there is nothing to read.
  out->buffers = node->buffers.data();
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->children.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = node->dictionary.release != nullptr ? &node->dictionary : nullptr;
  out->release = release_array;
  out->private_data = node.release();
}

// Letter for a time unit in format strings; '?' only for a unit outside the four enumerators.
char unit_letter(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 's';
    case arrow::TimeUnit::MILLI: return 'm';
    case arrow::TimeUnit::MICRO: return 'u';
    case arrow::TimeUnit::NANO: return 'n';
  }
  return '?';
}

// The C format of a type that is neither a dictionary nor an extension; empty
// when it has none.
std::string format_of(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "n";
    case Type::BOOL: return "b";
    case Type::INT8: return "c";
    case Type::UINT8: return "C";
    case Type::INT16: return "s";
    case Type::UINT16: return "S";
    case Type::INT32: return "i";
    case Type::UINT32: return "I";
    case Type::INT64: return "l";
    case Type::UINT64: return "L";
    case Type::HALF_FLOAT: return "e";
    case Type::FLOAT: return "f";
    case Type::DOUBLE: return "g";
    case Type::BINARY: return "z";
    case Type::LARGE_BINARY: return "Z";
    case Type::BINARY_VIEW: return "vz";
    case Type::STRING: return "u";
    case Type::LARGE_STRING: return "U";
    case Type::STRING_VIEW: return "vu";
    case Type::FIXED_SIZE_BINARY:
      // A fixed-size binary of 16 bytes gives "w:16".
      return "w:" + std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const auto& decimal = static_cast<const arrow::DecimalType&>(type);
      // Precision 10 and scale 2 give "d:10,2" at 128 bits and "d:10,2,256" at 256 bits.
      std::string format = "d:" + std::to_string(decimal.precision()) + "," + std::to_string(decimal.scale());
      // 128 bits is the default width and goes unsaid.
      if (decimal.bit_width() != 128) format += "," + std::to_string(decimal.bit_width());
      return format;
    }
    case Type::DATE32: return "tdD";
    case Type::DATE64: return "tdm";
    case Type::TIME32:
    case Type::TIME64: return std::string("tt") + unit_letter(static_cast<const arrow::TimeType&>(type).unit());
    case Type::TIMESTAMP: {
      const auto& timestamp = static_cast<const arrow::TimestampType&>(type);
      // Microseconds at UTC give "tsu:UTC"; with no time zone the text after the colon is empty,
      // as in "tsu:".
      return std::string("ts") + unit_letter(timestamp.unit()) + ":" + timestamp.timezone();
    }
    case Type::DURATION: return std::string("tD") + unit_letter(static_cast<const arrow::DurationType&>(type).unit());
    case Type::INTERVAL_MONTHS: return "tiM";
    case Type::INTERVAL_DAY_TIME: return "tiD";
    case Type::INTERVAL_MONTH_DAY_NANO: return "tin";
    case Type::LIST: return "+l";
    case Type::LARGE_LIST: return "+L";
    case Type::LIST_VIEW: return "+vl";
    case Type::LARGE_LIST_VIEW: return "+vL";
    case Type::FIXED_SIZE_LIST:
      return "+w:" + std::to_string(static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case Type::STRUCT: return "+s";
    case Type::MAP: return "+m";
    case Type::RUN_END_ENCODED: return "+r";
    case Type::SPARSE_UNION:
    case Type::DENSE_UNION: {
      // A sparse union with type codes 0 and 5 gives "+us:0,5".
      std::string format = type.id() == Type::SPARSE_UNION ? "+us:" : "+ud:";
      const auto& codes = static_cast<const arrow::UnionType&>(type).type_codes();
      for (std::size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) format += ',';
        format += std::to_string(codes[i]);
      }
      return format;
    }
    // Any type not listed gives an empty string, which schema_node turns into NotImplemented.
    default: return {};
  }
}

// An extension type's storage type decides its format, buffers and children; any other type is its
// own storage.
const arrow::DataType& storage_of(const arrow::DataType& type) {
  if (type.id() != arrow::Type::EXTENSION) return type;
  return *static_cast<const arrow::ExtensionType&>(type).storage_type();
}

// The C interface's metadata encoding: a count, then each key and value with
// its length, all lengths native 32-bit integers. An extension type adds its
// name and serialized form under the reserved keys a field does not set itself.
arrow::Status encode_metadata(const arrow::KeyValueMetadata* metadata, const arrow::ExtensionType* extension,
                              std::string& out) {
  // The pairs only view the metadata's strings and the two locals below, so those locals must
  // outlive the encoding loop.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  if (metadata != nullptr)
    for (std::int64_t i = 0; i < metadata->size(); ++i) pairs.emplace_back(metadata->key(i), metadata->value(i));
  std::string extension_name;
  std::string extension_metadata;
  if (extension != nullptr) {
    extension_name = extension->extension_name();
    extension_metadata = extension->Serialize();
    // When a field already sets a reserved key, its own value is kept and the extension's is not
    // added, so no key appears twice.
    bool has_name = metadata != nullptr && metadata->FindKey("ARROW:extension:name") >= 0;
    bool has_metadata = metadata != nullptr && metadata->FindKey("ARROW:extension:metadata") >= 0;
    if (!has_name) pairs.emplace_back("ARROW:extension:name", extension_name);
    if (!has_metadata) pairs.emplace_back("ARROW:extension:metadata", extension_metadata);
  }
  out.clear();
  // With no pairs, out stays empty, which hand_over exports as a null metadata pointer.
  if (pairs.empty()) return arrow::Status::OK();
  constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
  auto append_length = [&out](std::size_t length) {
    auto value = static_cast<std::int32_t>(length);
    char bytes[sizeof value];
    // memcpy writes the native byte order the encoding uses, without an unaligned store into the
    // string.
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
  };
  if (pairs.size() > limit) return arrow::Status::Invalid("too many metadata entries to export");
  // One pair with key "k" and value "ab" encodes as count 1, length 1, "k", length 2, "ab":
  // 4+4+1+4+2 = 15 bytes.
  append_length(pairs.size());
  for (const auto& [key, value] : pairs) {
    // A too-long entry returns with out partly written. The caller then drops the node, so no
    // half-encoded metadata is exported.
    if (key.size() > limit || value.size() > limit) return arrow::Status::Invalid("metadata entry too long to export");
    append_length(key.size());
    out.append(key);
    append_length(value.size());
    out.append(value);
  }
  return arrow::Status::OK();
}

// Declared ahead because it and add_children call each other for nested types.
arrow::Result<std::unique_ptr<SchemaNode>> schema_node(const arrow::DataType& type, const std::string& name,
                                                       std::int64_t flags, const arrow::KeyValueMetadata* metadata);

arrow::Status add_children(SchemaNode& node, const arrow::FieldVector& fields) {
  // If a child fails to build, the slots after it stay zeroed with a null release, which the
  // destructor skips.
  node.children.resize(fields.size());
  node.child_pointers.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const arrow::Field& field = *fields[i];
    ARROW_ASSIGN_OR_RAISE(auto child, schema_node(*field.type(), field.name(),
                                                  field.nullable() ? ARROW_FLAG_NULLABLE : 0, field.metadata().get()));
    // Handed over at once, so the parent owns this child before the next sibling is built.
    hand_over(std::move(child), &node.children[i]);
    node.child_pointers[i] = &node.children[i];
  }
  return arrow::Status::OK();
}

arrow::Result<std::unique_ptr<SchemaNode>> schema_node(const arrow::DataType& type, const std::string& name,
                                                       std::int64_t flags, const arrow::KeyValueMetadata* metadata) {
  auto node = std::make_unique<SchemaNode>();
  node->name = name;
  node->flags = flags;
  // Dictionary and map are detected on the storage type, so an extension over a dictionary exports
  // like that dictionary, with extension metadata added below.
  const arrow::DataType& storage = storage_of(type);
  if (storage.id() == arrow::Type::DICTIONARY) {
    // The index type's format; the values are the dictionary's own schema.
    const auto& dictionary = static_cast<const arrow::DictionaryType&>(storage);
    if (dictionary.ordered()) node->flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    node->format = format_of(*dictionary.index_type());
    // Dictionary values get no name, are marked nullable and carry no metadata.
    ARROW_ASSIGN_OR_RAISE(auto values, schema_node(*dictionary.value_type(), "", ARROW_FLAG_NULLABLE, nullptr));
    hand_over(std::move(values), &node->dictionary);
  } else {
    node->format = format_of(storage);
    if (storage.id() == arrow::Type::MAP && static_cast<const arrow::MapType&>(storage).keys_sorted())
      node->flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  }
  // Checked after the dictionary branch, so an index type without a format fails here even though
  // the values were built; the node's destructor releases them.
  if (node->format.empty()) return arrow::Status::NotImplemented("exporting type ", type.ToString(), " to C");
  // Children come from the storage type's fields, so an extension has the children of its storage.
  ARROW_RETURN_NOT_OK(add_children(*node, storage.fields()));
  const auto* extension =
      type.id() == arrow::Type::EXTENSION ? static_cast<const arrow::ExtensionType*>(&type) : nullptr;
  ARROW_RETURN_NOT_OK(encode_metadata(metadata, extension, node->metadata));
  return node;
}

void add_children(ArrayNode& node, const std::vector<std::shared_ptr<arrow::ArrayData>>& children);

std::unique_ptr<ArrayNode> array_node(const std::shared_ptr<arrow::ArrayData>& data) {
  auto node = std::make_unique<ArrayNode>();
  node->length = data->length;
  node->null_count = data->GetNullCount();  // counted now: a consumer may not take "unknown"
  node->offset = data->offset;
  // The buffer layout follows the storage type, as it does for the schema.
  arrow::Type::type id = storage_of(*data->type).id();
  auto first = data->buffers.begin();
  // Unions, run-end encoded and null arrays have no validity buffer in C.
  if (first != data->buffers.end() && !arrow::internal::may_have_validity_bitmap(id)) ++first;
  // Buffers Arrow leaves absent export as null pointers.
  for (auto it = first; it != data->buffers.end(); ++it) node->buffers.push_back(*it ? (*it)->data() : nullptr);
  if (arrow::internal::has_variadic_buffers(id)) {
    // View arrays end with a buffer of the sizes of their data buffers.
    for (std::size_t i = 2; i < data->buffers.size(); ++i)
      node->variadic_sizes.push_back(data->buffers[i] ? data->buffers[i]->size() : 0);
    // The sizes pointer is added only after the vector is complete, so no later push_back moves
    // the storage it points into.
    node->buffers.push_back(node->variadic_sizes.data());
  }
  add_children(*node, data->child_data);
  if (data->dictionary != nullptr) {
    // The dictionary values become a complete array node of their own, owned by this node.
    hand_over(array_node(data->dictionary), &node->dictionary);
  }
  // Holding a share of data keeps every buffer pointer above valid until release.
  node->data = data;
  return node;
}

void add_children(ArrayNode& node, const std::vector<std::shared_ptr<arrow::ArrayData>>& children) {
  node.children.resize(children.size());
  node.child_pointers.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    hand_over(array_node(children[i]), &node.children[i]);
    node.child_pointers[i] = &node.children[i];
  }
}

// The top level of a schema is a struct with no name and no flags, whose children are the fields.
arrow::Result<std::unique_ptr<SchemaNode>> schema_root(const arrow::Schema& schema) {
  auto node = std::make_unique<SchemaNode>();
  node->format = "+s";
  ARROW_RETURN_NOT_OK(add_children(*node, schema.fields()));
  ARROW_RETURN_NOT_OK(encode_metadata(schema.metadata().get(), nullptr, node->metadata));
  return node;
}

}  // namespace

arrow::Status export_schema(const arrow::Schema& schema, ArrowSchema* out) {
  ARROW_ASSIGN_OR_RAISE(auto node, schema_root(schema));
  hand_over(std::move(node), out);
  return arrow::Status::OK();
}

arrow::Status export_record_batch(const arrow::RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  const auto& columns = batch.column_data();
  // Checked before anything is built, so a mismatch leaves both out structs untouched.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i]->length != batch.num_rows())
      return arrow::Status::Invalid("column ", i, " has ", columns[i]->length, " rows, its batch ", batch.num_rows());
  // The schema is built before the array is handed over, so a schema failure cannot leave out
  // already filled.
  std::unique_ptr<SchemaNode> schema;
  if (out_schema != nullptr) {
    ARROW_ASSIGN_OR_RAISE(schema, schema_root(*batch.schema()));
  }
  auto array = std::make_unique<ArrayNode>();
  // The top level holds no data share; the buffers belong to the children's nodes.
  array->length = batch.num_rows();
  array->buffers.push_back(nullptr);  // a struct's validity: every row is valid
  add_children(*array, columns);
  // Both hand_over calls are noexcept and come after every allocation, so out and out_schema are
  // filled together or not at all.
  hand_over(std::move(array), out);
  if (schema != nullptr) hand_over(std::move(schema), out_schema);
  return arrow::Status::OK();
}

}  // namespace util::arrow_export

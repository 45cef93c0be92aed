// The ten C metadata calls: each converts its arguments on the calling
// thread, runs one operation of the metadata facade on the interface's run
// time, and hands the caller an owned result-stream handle.
#include "c_abi/metadata.hpp"

#include <functional>

#include "c_abi/handles.hpp"
#include "c_abi/mod.hpp"
#include "c_abi/result.hpp"
#include "c_abi/session.hpp"
#include "metadata_v0/metadata.hpp"
#include "util/text.hpp"

namespace c_abi::metadata {

namespace {

// The text of a present, non-blank argument, kept alive in `keep`.
Result<std::optional<std::string_view>> non_blank(const char* text, std::string_view name, Kept& keep) {
  // A null text gives no copy; a conversion failure returns here, naming the argument.
  KERNEL_ASSIGN_OR_RETURN(auto copy, c_abi::session::optional_str(text, name));
  // Empty and all-blank texts count as absent, so "" and "  " both mean no filter rather than an
  // empty one.
  if (!copy || util::text::trim_unicode(*copy).empty()) return std::nullopt;
  // The view points into `keep`, which run_metadata holds until the facade call has returned.
  return std::string_view(keep.emplace_back(std::move(*copy)));
}

}  // namespace

// An optional identifier: absent or blank text gives none. Otherwise Identifier::from_opt decides,
// and its failure becomes the call's failure.
Result<std::optional<metadata_v0::Identifier>> opt_ident(const char* text, std::string_view name, Kept& keep) {
  KERNEL_ASSIGN_OR_RETURN(auto value, non_blank(text, name, keep));
  return metadata_v0::Identifier::from_opt(value);
}

// As opt_ident, but the text is handed to LikePattern::from_opt as a pattern.
Result<std::optional<metadata_v0::LikePattern>> opt_pattern(const char* text, std::string_view name, Kept& keep) {
  KERNEL_ASSIGN_OR_RETURN(auto value, non_blank(text, name, keep));
  return metadata_v0::LikePattern::from_opt(value);
}

// A required identifier: required_str refuses a missing text. A blank text is not dropped here and
// goes to Identifier::new_ as it is.
Result<metadata_v0::Identifier> req_ident(const char* text, std::string_view name, Kept& keep) {
  KERNEL_ASSIGN_OR_RETURN(auto copy, c_abi::session::required_str(text, name));
  return metadata_v0::Identifier::new_(keep.emplace_back(std::move(copy)));
}

// Splits on commas, trims each piece and drops the empty ones. " TABLE, ,VIEW," gives {"TABLE",
// "VIEW"}, while ", ," gives nullopt, the same as no filter.
std::optional<std::vector<std::string>> split_table_types_csv(std::string_view text) {
  std::vector<std::string> types;
  while (true) {
    auto comma = text.find(',');
    // With no comma left, substr takes the rest of the text, so the last piece needs no special
    // case.
    auto piece = util::text::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) types.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // Skips the comma itself. A trailing comma leaves an empty last piece, which the check above
    // drops.
    text.remove_prefix(comma + 1);
  }
  if (types.empty()) return std::nullopt;
  return types;
}

}  // namespace c_abi::metadata

namespace {

using kernel_error::Error;
using c_abi::metadata::Kept;
using metadata_v0::Metadata;
using metadata_v0::Stream;
using Operation = std::function<Stream(const Metadata&, std::stop_token)>;

// The frame of every call: null checks, the blocking bridge's own checks,
// the arguments (`convert` gives the facade call), the call on the run time,
// the new handle in `out`.
template <typename Convert>
KernelStatus run_metadata(KernelSession* session, const char* function, KernelResultStream** out, Convert convert) {
  // The checks run in this order: null session, null out, the bridge, the handle, then the
  // arguments. An invalid handle is therefore reported before any argument text is read. catch_ffi
  // turns a failure into a status.
  return c_abi::catch_ffi([&]() -> Status {
    if (session == nullptr) return Err(Error::invalid_argument().message("metadata: session must not be null"));
    if (out == nullptr) return Err(Error::invalid_argument().message("metadata: out must not be null"));
    // The blocking bridge's checks come before the handle lookup, so their error wins over that of
    // a bad handle.
    KERNEL_RETURN_NOT_OK(c_abi::blocking_runtime());
    // The session handle must be live and of the session kind; the export's name goes into the
    // refusal.
    KERNEL_ASSIGN_OR_RETURN(KernelSession * live, c_abi::handles::resolve(session, function));
    Kept keep;  // the argument texts, alive until the call returns
    // `convert` only builds the facade call: any argument error returns here, before anything runs
    // on the run time.
    KERNEL_ASSIGN_OR_RETURN(Operation operation, convert(keep));
    // `operation` is captured by reference, and the views it holds point into `keep`. block_on_ffi
    // returns the stream only once the call is done, so both outlive it. The empty stop token
    // means nothing here stops the operation.
    KERNEL_ASSIGN_OR_RETURN(auto stream, c_abi::block_on_ffi([inner = live->session.inner(), &operation] {
                              return operation(Metadata(inner), {});
                            }));
    // The schema is read before the stream is moved into the handle.
    auto schema = stream.schema();
    *out = c_abi::result::into_raw_result_stream(std::move(stream), std::move(schema));
    return {};
  });
}

using c_abi::metadata::opt_ident;
using c_abi::metadata::opt_pattern;
using c_abi::metadata::req_ident;

}  // namespace

extern "C" {

// No filters, so nothing is kept.
KernelStatus kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_list_catalogs", out, [&](Kept&) -> Result<Operation> {
    return [](const Metadata& m, std::stop_token stop) { return m.list_catalogs(stop); };
  });
}

KernelStatus kernel_metadata_list_schemas(KernelSession* session, const char* catalog, const char* schema_pattern,
                                          KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_list_schemas", out, [&](Kept& keep) -> Result<Operation> {
    // The catalog is an exact identifier, while the schema is a LIKE pattern; a blank text drops
    // its filter.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.list_schemas(c, s, stop); };
  });
}

KernelStatus kernel_metadata_list_tables(KernelSession* session, const char* catalog, const char* schema_pattern,
                                         const char* table_pattern, const char* table_types,
                                         KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_list_tables", out, [&](Kept& keep) -> Result<Operation> {
    // Unlike the other calls, the catalog here is a pattern, not an identifier.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_pattern(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto t, opt_pattern(table_pattern, "table_pattern", keep));
    // table_types is read whole, then split below. A null text leaves `types` at its default
    // value.
    KERNEL_ASSIGN_OR_RETURN(auto types_text, c_abi::session::optional_str(table_types, "table_types"));
    metadata_v0::TableTypes types;
    // A text with no non-blank piece gives nullopt, the same as a null table_types.
    if (types_text) types = c_abi::metadata::split_table_types_csv(*types_text);
    // [=] copies the converted filters into the operation, which outlives this converting lambda.
    return [=](const Metadata& m, std::stop_token stop) { return m.list_tables(c, s, t, types, stop); };
  });
}

KernelStatus kernel_metadata_list_columns(KernelSession* session, const char* catalog, const char* schema_pattern,
                                          const char* table_pattern, const char* column_pattern,
                                          KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_list_columns", out, [&](Kept& keep) -> Result<Operation> {
    // As list_schemas, with table and column patterns added.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto t, opt_pattern(table_pattern, "table_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto col, opt_pattern(column_pattern, "column_pattern", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.list_columns(c, s, t, col, stop); };
  });
}

KernelStatus kernel_metadata_primary_keys(KernelSession* session, const char* catalog, const char* schema,
                                          const char* table, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_primary_keys", out, [&](Kept& keep) -> Result<Operation> {
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_ident(schema, "schema", keep));
    // The table is required, so a null table text fails the call, while the catalog and schema may
    // be absent.
    KERNEL_ASSIGN_OR_RETURN(auto t, req_ident(table, "table", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.primary_keys(c, s, t, stop); };
  });
}

KernelStatus kernel_metadata_foreign_keys(KernelSession* session, const char* parent_catalog,
                                          const char* parent_schema, const char* parent_table,
                                          const char* foreign_catalog, const char* foreign_schema,
                                          const char* foreign_table, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_foreign_keys", out, [&](Kept& keep) -> Result<Operation> {
    // All six names are optional exact identifiers, none of them a pattern.
    KERNEL_ASSIGN_OR_RETURN(auto pc, opt_ident(parent_catalog, "parent_catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto ps, opt_ident(parent_schema, "parent_schema", keep));
    KERNEL_ASSIGN_OR_RETURN(auto pt, opt_ident(parent_table, "parent_table", keep));
    KERNEL_ASSIGN_OR_RETURN(auto fc, opt_ident(foreign_catalog, "foreign_catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto fs, opt_ident(foreign_schema, "foreign_schema", keep));
    KERNEL_ASSIGN_OR_RETURN(auto ft, opt_ident(foreign_table, "foreign_table", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.foreign_keys(pc, ps, pt, fc, fs, ft, stop); };
  });
}

KernelStatus kernel_metadata_functions(KernelSession* session, const char* catalog, const char* schema_pattern,
                                       const char* function_pattern, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_functions", out, [&](Kept& keep) -> Result<Operation> {
    // The catalog is exact, while the schema and function are patterns.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto f, opt_pattern(function_pattern, "function_pattern", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.functions(c, s, f, stop); };
  });
}

KernelStatus kernel_metadata_procedures(KernelSession* session, const char* catalog, const char* schema_pattern,
                                        const char* procedure_pattern, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_procedures", out, [&](Kept& keep) -> Result<Operation> {
    // The catalog is exact, while the schema and procedure are patterns.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto p, opt_pattern(procedure_pattern, "procedure_pattern", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.procedures(c, s, p, stop); };
  });
}

KernelStatus kernel_metadata_procedure_columns(KernelSession* session, const char* catalog,
                                               const char* schema_pattern, const char* procedure_pattern,
                                               const char* column_pattern, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_procedure_columns", out, [&](Kept& keep) -> Result<Operation> {
    // The catalog is exact, while the schema, procedure and column are patterns.
    KERNEL_ASSIGN_OR_RETURN(auto c, opt_ident(catalog, "catalog", keep));
    KERNEL_ASSIGN_OR_RETURN(auto s, opt_pattern(schema_pattern, "schema_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto p, opt_pattern(procedure_pattern, "procedure_pattern", keep));
    KERNEL_ASSIGN_OR_RETURN(auto col, opt_pattern(column_pattern, "column_pattern", keep));
    return [=](const Metadata& m, std::stop_token stop) { return m.procedure_columns(c, s, p, col, stop); };
  });
}

// No arguments, as in list_catalogs.
KernelStatus kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out) {
  return run_metadata(session, "kernel_metadata_list_table_types", out, [&](Kept&) -> Result<Operation> {
    return [](const Metadata& m, std::stop_token stop) { return m.table_types(stop); };
  });
}

}  // extern "C"

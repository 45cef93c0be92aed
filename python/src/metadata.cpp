/*
 * Exposes a kernel session's catalogue queries to Python as the methods of a `Metadata` type that
 * Python code cannot instantiate itself. Each method parses keyword-only arguments into owned
 * strings and hands `run` a lambda. `run` builds a `metadata_v0::Metadata` facade over the session
 * and calls the lambda inside `runtime::block_on`. The lambda checks names and patterns there and
 * then calls the facade. An error from either the checks or the kernel is raised, and a stream
 * becomes a `ResultStream` that keeps its own reference to the run time.
 */
#include "metadata.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "metadata_v0/metadata.hpp"
#include "result_stream.hpp"

namespace python_binding::metadata {
namespace {

using metadata_v0::Identifier;
using metadata_v0::LikePattern;
using metadata_v0::Stream;
using Text = std::optional<std::string>;

// The run time is declared first so that it outlives the session handle.
struct Metadata {
  runtime::RuntimeRef runtime;
  ::session::Session session;
};

// The view points into `text`, so it is valid only while that optional lives. The methods keep
// their `Text` locals alive across `run`, whose lambda runs before `run` returns.
std::optional<std::string_view> view(const Text& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Keyword-only parameters; the optional ones may be left out.
constexpr py::Param optional_kw(const char* name) { return {name, false, true}; }
// Differs from `optional_kw` only in its second field; the parser reports an omitted required one
// as an argument error.
constexpr py::Param required_kw(const char* name) { return {name, true, true}; }

// Validates and runs one call with the interpreter lock released, on a fresh
// facade over the session; a failure is raised as KernelError.
py::Ref run(PyObject* self, const std::function<Stream(const metadata_v0::Metadata&)>& call) {
  // The shared use holds the instance for the whole call. The run-time reference is copied so that
  // a successful call can pass it on to the stream.
  py::SharedUse<Metadata> use(self);
  runtime::RuntimeRef rt = use->runtime;
  // The facade is built inside the blocking call and lives only for the lambda. Argument checks
  // written with KERNEL_ASSIGN_OR_RETURN therefore come back as this stream's error, just like a
  // failure of the service.
  auto stream = runtime::block_on(rt, [&] { return call(metadata_v0::Metadata(use->session.inner())); });
  if (!stream) {
    // The copied run-time reference is given up before the error is raised. The line after the
    // `if` dereferences `stream`, so this branch must not fall through.
    py::drop(rt);
    errors::raise(std::move(stream).error());
  }
  // Moving `rt` into the stream ties the run time's life to the stream's, not to this handle's.
  return result_stream::new_result_stream(std::move(*stream), std::move(rt));
}

// The values of keyword-only parameters, in order.
template <std::size_t N>
std::array<PyObject*, N> parse(const char* name, PyObject* args, PyObject* kwargs, const py::Param (&params)[N]) {
  // Starts with every slot null, so a keyword the caller leaves out stays null for `opt_string`
  // and `opt_string_list`.
  std::array<PyObject*, N> values{};
  py::parse_args(name, args, kwargs, params, values);
  return values;
}

PyObject* list_catalogs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    // Any positional or keyword argument is rejected here, before the service is contacted.
    py::parse_no_args("list_catalogs", args, kwargs);
    return run(self, [](const metadata_v0::Metadata& m) { return m.list_catalogs(); });
  });
}

PyObject* list_schemas(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {optional_kw("catalog"), optional_kw("schema_pattern")};
    auto values = parse("list_schemas", args, kwargs, params);
    Text catalog = py::opt_string(values[0], "catalog");
    Text pattern = py::opt_string(values[1], "schema_pattern");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      // The catalog is an exact name, checked together with the schema pattern. Per the docstring,
      // an empty catalog or pattern matches nothing rather than everything.
      KERNEL_ASSIGN_OR_RETURN(auto checked, metadata_v0::exact_catalog_and_pattern(view(catalog), view(pattern)));
      return m.list_schemas(checked.first, checked.second);
    });
  });
}

PyObject* list_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {optional_kw("catalog"), optional_kw("schema_pattern"),
                                           optional_kw("table_pattern"), optional_kw("table_types")};
    // Unlike `list_schemas`, the catalog here is parsed as a LIKE pattern.
    auto values = parse("list_tables", args, kwargs, params);
    Text catalog = py::opt_string(values[0], "catalog");
    Text schema = py::opt_string(values[1], "schema_pattern");
    Text table = py::opt_string(values[2], "table_pattern");
    // The table types are converted once, outside the blocking call, and are passed through to the
    // kernel without further checks.
    metadata_v0::TableTypes types = py::opt_string_list(values[3], "table_types");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      // Checks run in order: catalog, schema, then table. The first invalid one returns its error,
      // and the later ones are not looked at.
      KERNEL_ASSIGN_OR_RETURN(auto c, LikePattern::from_opt(view(catalog)));
      KERNEL_ASSIGN_OR_RETURN(auto s, LikePattern::from_opt(view(schema)));
      KERNEL_ASSIGN_OR_RETURN(auto t, LikePattern::from_opt(view(table)));
      return m.list_tables(c, s, t, types);
    });
  });
}

PyObject* list_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {optional_kw("catalog"), optional_kw("schema_pattern"),
                                           optional_kw("table_pattern"), optional_kw("column_pattern")};
    auto values = parse("list_columns", args, kwargs, params);
    Text catalog = py::opt_string(values[0], "catalog");
    Text schema = py::opt_string(values[1], "schema_pattern");
    Text table = py::opt_string(values[2], "table_pattern");
    Text column = py::opt_string(values[3], "column_pattern");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      // The catalog and schema are checked as in `list_schemas`, with an exact catalog and a
      // schema pattern. The table and column are checked as patterns.
      KERNEL_ASSIGN_OR_RETURN(auto checked, metadata_v0::exact_catalog_and_pattern(view(catalog), view(schema)));
      KERNEL_ASSIGN_OR_RETURN(auto t, LikePattern::from_opt(view(table)));
      KERNEL_ASSIGN_OR_RETURN(auto col, LikePattern::from_opt(view(column)));
      return m.list_columns(checked.first, checked.second, t, col);
    });
  });
}

PyObject* primary_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    // All three names are required, and each must form an `Identifier`, so no pattern is accepted
    // here.
    static constexpr py::Param params[] = {required_kw("catalog"), required_kw("schema"), required_kw("table")};
    auto values = parse("primary_keys", args, kwargs, params);
    std::string catalog = py::to_string(values[0], "catalog");
    std::string schema = py::to_string(values[1], "schema");
    std::string table = py::to_string(values[2], "table");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      KERNEL_ASSIGN_OR_RETURN(auto c, Identifier::new_(catalog));
      KERNEL_ASSIGN_OR_RETURN(auto s, Identifier::new_(schema));
      KERNEL_ASSIGN_OR_RETURN(auto t, Identifier::new_(table));
      return m.primary_keys(c, s, t);
    });
  });
}

PyObject* foreign_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    // The parent side is optional and the foreign side is required. Parsing keeps this declaration
    // order, so `values[3..5]` are the foreign names.
    static constexpr py::Param params[] = {optional_kw("parent_catalog"),  optional_kw("parent_schema"),
                                           optional_kw("parent_table"),    required_kw("foreign_catalog"),
                                           required_kw("foreign_schema"), required_kw("foreign_table")};
    auto values = parse("foreign_keys", args, kwargs, params);
    Text parent_catalog = py::opt_string(values[0], "parent_catalog");
    Text parent_schema = py::opt_string(values[1], "parent_schema");
    Text parent_table = py::opt_string(values[2], "parent_table");
    std::string foreign_catalog = py::to_string(values[3], "foreign_catalog");
    std::string foreign_schema = py::to_string(values[4], "foreign_schema");
    std::string foreign_table = py::to_string(values[5], "foreign_table");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      // `from_opt` lets an absent parent name through as no filter. The foreign names go through
      // `new_`, so each one must be given and valid.
      KERNEL_ASSIGN_OR_RETURN(auto pc, Identifier::from_opt(view(parent_catalog)));
      KERNEL_ASSIGN_OR_RETURN(auto ps, Identifier::from_opt(view(parent_schema)));
      KERNEL_ASSIGN_OR_RETURN(auto pt, Identifier::from_opt(view(parent_table)));
      KERNEL_ASSIGN_OR_RETURN(auto fc, Identifier::new_(foreign_catalog));
      KERNEL_ASSIGN_OR_RETURN(auto fs, Identifier::new_(foreign_schema));
      KERNEL_ASSIGN_OR_RETURN(auto ft, Identifier::new_(foreign_table));
      return m.foreign_keys(pc, ps, pt, fc, fs, ft);
    });
  });
}

// functions and procedures take the same arguments.
template <Stream (metadata_v0::Metadata::*Operation)(std::optional<Identifier>, std::optional<LikePattern>,
                                                     std::optional<LikePattern>, std::stop_token) const>
PyObject* routines(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  // A single body serves every member function with this signature. The name given by the caller
  // is used only to report argument errors.
  return py::guard([&] {
    static constexpr py::Param params[] = {optional_kw("catalog"), optional_kw("schema_pattern"),
                                           optional_kw("name_pattern")};
    auto values = parse(name, args, kwargs, params);
    Text catalog = py::opt_string(values[0], "catalog");
    Text schema = py::opt_string(values[1], "schema_pattern");
    Text routine = py::opt_string(values[2], "name_pattern");
    return run(self, [&](const metadata_v0::Metadata& m) -> Stream {
      // The catalog is an exact identifier, while the schema and routine name are LIKE patterns.
      KERNEL_ASSIGN_OR_RETURN(auto c, Identifier::from_opt(view(catalog)));
      KERNEL_ASSIGN_OR_RETURN(auto s, LikePattern::from_opt(view(schema)));
      KERNEL_ASSIGN_OR_RETURN(auto r, LikePattern::from_opt(view(routine)));
      // A default-constructed stop_token is passed, which can never request a stop, so the call
      // runs to its end once started.
      return (m.*Operation)(c, s, r, {});
    });
  });
}

// Passes the facade's `functions` member as the template argument, so the shared `routines` body
// runs it.
PyObject* functions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return routines<&metadata_v0::Metadata::functions>("functions", self, args, kwargs);
}

PyObject* procedures(PyObject* self, PyObject* args, PyObject* kwargs) {
  return routines<&metadata_v0::Metadata::procedures>("procedures", self, args, kwargs);
}

PyObject* type_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("type_info", args, kwargs);
    // Per the docstring, the answer is fixed and nothing is sent, yet it still comes back as a
    // ResultStream through `run`.
    return run(self, [](const metadata_v0::Metadata& m) { return m.type_info(); });
  });
}

PyObject* table_types(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("table_types", args, kwargs);
    // Like `type_info`, this returns a fixed list through the same `run` path.
    return run(self, [](const metadata_v0::Metadata& m) { return m.table_types(); });
  });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
  // METH_VARARGS | METH_KEYWORDS makes Python call `F` with both args and kwargs. The cast through
  // `void*` lets the three-argument function fit the PyCFunction slot.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F)), METH_VARARGS | METH_KEYWORDS, doc};
}

// The null entry at the end closes the table for Python. The text before "--" in each docstring
// becomes the method's shown signature.
PyMethodDef methods[] = {
    method<list_catalogs>("list_catalogs", "list_catalogs($self)\n--\n\nThe catalogs (TABLE_CAT)."),
    method<list_schemas>("list_schemas",
                         "list_schemas($self, *, catalog=None, schema_pattern=None)\n--\n\n"
                         "The schemas of one catalog, or of all. catalog is an exact name;\n"
                         "schema_pattern a LIKE pattern. An empty catalog or pattern matches nothing."),
    method<list_tables>("list_tables",
                        "list_tables($self, *, catalog=None, schema_pattern=None, table_pattern=None, "
                        "table_types=None)\n--\n\n"
                        "The tables and views, sorted by type, catalog, schema and name. catalog is a\n"
                        "LIKE pattern too; table_types a sequence of types to keep (\"TABLE\", \"VIEW\")."),
    method<list_columns>("list_columns",
                         "list_columns($self, *, catalog=None, schema_pattern=None, table_pattern=None, "
                         "column_pattern=None)\n--\n\n"
                         "The columns with their type codes, sizes and nullability. An empty catalog or\n"
                         "pattern matches nothing."),
    method<primary_keys>("primary_keys",
                         "primary_keys($self, *, catalog, schema, table)\n--\n\n"
                         "The primary-key columns of one table."),
    method<foreign_keys>("foreign_keys",
                         "foreign_keys($self, *, parent_catalog=None, parent_schema=None, parent_table=None, "
                         "foreign_catalog, foreign_schema, foreign_table)\n--\n\n"
                         "The foreign keys of the foreign table and the columns they reference."),
    method<functions>("functions",
                      "functions($self, *, catalog=None, schema_pattern=None, name_pattern=None)\n--\n\n"
                      "The functions of one catalog (exact name), or of all."),
    method<procedures>("procedures",
                       "procedures($self, *, catalog=None, schema_pattern=None, name_pattern=None)\n--\n\n"
                       "The procedures of one catalog (exact name), or of all."),
    method<type_info>("type_info", "type_info($self)\n--\n\nThe fixed table of the service's types; sends nothing."),
    method<table_types>("table_types", "table_types($self)\n--\n\nThe fixed list of table types; sends nothing."),
    {nullptr, nullptr, 0, nullptr},
};

// Instances are freed through `py::dealloc<Metadata>`, which ends the session before the run time
// as the field order requires.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Python-facing metadata handle.\n\n"
                    "Constructed via `Session.metadata()`; cheap to construct and throw away, the\n"
                    "underlying kernel `metadata_v0::Metadata` being a thin wrapper around the shared\n"
                    "session state. Every method takes keyword arguments only and returns a\n"
                    "`ResultStream` in the call's fixed schema.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Metadata>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python from calling `Metadata()`, so instances are created only by
// `new_metadata`.
PyType_Spec spec = {"Metadata", sizeof(py::Instance<Metadata>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyObject* metadata_type() {
  // The type is created once, on the first call, and each later call returns that same type.
  static py::LazyClass cls(spec);
  return cls.get();
}

py::Ref new_metadata(::session::Session session, runtime::RuntimeRef runtime) {
  // The braced list follows the field order: the run time first, then the session.
  return py::new_instance(metadata_type(), Metadata{std::move(runtime), std::move(session)});
}

}  // namespace python_binding::metadata

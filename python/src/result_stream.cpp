/*
 * Exposes a kernel result stream to Python as ResultStream and turns its batches into pyarrow
 * objects. Each instance keeps an optional Open record of run time, source and stream, which
 * close() empties, next to a fetch backlog and the schema read at construction. The fetch methods
 * take exclusive use of the instance, refuse once it is closed, and read through the fetch helpers
 * on the run time. arrow_schema and repr take shared use and still work after close. Python cannot
 * construct the class, so instances come from new_result_stream.
 */
#include "result_stream.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "errors.hpp"
#include "fetch.hpp"

namespace python_binding::result_stream {
namespace {

// Names the class in the closed-object error raised by the fetch methods.
constexpr const char* kClassName = "ResultStream";

// The run time is declared first so that it outlives the stream and its
// source, whose release may schedule a close of the server statement on it.
// The source goes after the stream: no read follows the close.
struct Open {
  runtime::RuntimeRef runtime;
  std::shared_ptr<const void> source;
  ::result_stream::ResultStream stream;
};

struct ResultStream {
  std::optional<Open> open;  // empty once closed
  // Handed to every fetch call, it carries what an interrupted read already took, so the next
  // fetch_next_batch or fetch_all_arrow goes on from there.
  fetch::Backlog reading;
  // Held outside Open, so close() leaves it in place and arrow_schema keeps answering.
  std::shared_ptr<arrow::Schema> schema;  // kept after close
};

PyObject* arrow_schema(PyObject* self, PyObject*) {
  return py::guard([&] {
    py::SharedUse<ResultStream> use(self);
    return fetch::schema_to_pyarrow(use->schema);
  });
}

PyObject* fetch_next_batch(PyObject* self, PyObject*) {
  return py::guard([&] {
    // Exclusive, because a read moves both the stream and the backlog forward.
    py::ExclusiveUse<ResultStream> use(self);
    if (!use->open) errors::raise_closed(kClassName);
    Open& open = *use->open;
    // The first callable asks the stream through fetch::ready_batch; the second waits through
    // fetch::next_batch with the stop token that fetch::next_to_pyarrow supplies.
    return fetch::next_to_pyarrow(
        open.runtime, use->reading, [&] { return fetch::ready_batch(open.stream); },
        [&](std::stop_token stop) { return fetch::next_batch(open.stream, stop); });
  });
}

PyObject* fetch_all_arrow(PyObject* self, PyObject*) {
  return py::guard([&] {
    py::ExclusiveUse<ResultStream> use(self);
    if (!use->open) errors::raise_closed(kClassName);
    Open& open = *use->open;
    // The kept schema gives the table its columns even when no batch is left to read.
    return fetch::all_to_pyarrow(open.runtime, use->reading, use->schema,
                                 [&](std::stop_token stop) { return fetch::next_batch(open.stream, stop); });
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return py::guard([&] {
    if (py::inherited<ResultStream>(self)) return py::none();  // the parent's: left as it is
    py::ExclusiveUse<ResultStream> use(self);
    // Emptied before the release runs, so the instance counts as closed from here on, and a second
    // close() finds nothing and returns None at once.
    std::optional<Open> open = std::exchange(use->open, std::nullopt);
    if (!open) return py::none();
    // Releasing the reader, its telemetry and the last run-time reference may
    // wait for worker threads that need the interpreter lock to log.
    py::allow_threads([&] {
      // The stream is closed before the record goes; the reset then drops the source and, last,
      // the run time, the reverse of Open's declaration order.
      std::move(open->stream).close();
      open.reset();
    });
    return py::none();
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&] {
    py::SharedUse<ResultStream> use(self);
    return py::str(use->open ? "ResultStream(state=open)" : "ResultStream(state=closed)");
  });
}

PyMethodDef methods[] = {
    {"arrow_schema", arrow_schema, METH_NOARGS,
     "arrow_schema($self)\n--\n\n"
     "The result's schema as a new `pyarrow.Schema`. Also works after `close()`."},
    {"fetch_next_batch", fetch_next_batch, METH_NOARGS,
     "fetch_next_batch($self)\n--\n\n"
     "The next batch of the result as a `pyarrow.RecordBatch`, or None at the end.\n"
     "Once the end was reached, later calls return None without asking the kernel.\n"
     "Python signal handlers (Ctrl-C) interrupt the wait: the call then raises their\n"
     "exception and hands out nothing, and the next read goes on from the last row\n"
     "handed out."},
    {"fetch_all_arrow", fetch_all_arrow, METH_NOARGS,
     "fetch_all_arrow($self)\n--\n\n"
     "Every batch not fetched yet, collected into a `pyarrow.Table` with the\n"
     "result's schema (an empty table when none is left). An interrupted call\n"
     "(see `fetch_next_batch`) keeps what it read for the next read."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Release the stream. Idempotent; `arrow_schema()` keeps working, the fetch\n"
     "methods raise `KernelError`."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("Python-facing borrowed result stream.")},
                       {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ResultStream>)},
                       {Py_tp_methods, methods},
                       {Py_tp_repr, reinterpret_cast<void*>(repr)},
                       {0, nullptr}};
// Py_TPFLAGS_DISALLOW_INSTANTIATION, with no Py_tp_new slot, leaves new_result_stream as the way
// to make an instance.
PyType_Spec spec = {"ResultStream", sizeof(py::Instance<ResultStream>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyObject* result_stream_type() {
  // Built on the first call; later calls hand back the same class object.
  static py::LazyClass cls(spec);
  return cls.get();
}

py::Ref new_result_stream(::result_stream::ResultStream stream, runtime::RuntimeRef runtime,
                          std::shared_ptr<const void> source) {
  // Read before the stream is moved into Open below.
  std::shared_ptr<arrow::Schema> schema = stream.schema();
  Open open{std::move(runtime), std::move(source), std::move(stream)};
  return py::new_instance(result_stream_type(), ResultStream{std::move(open), {}, std::move(schema)});
}

}  // namespace python_binding::result_stream

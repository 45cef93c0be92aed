/*
 * Wraps a kernel handle of a statement run without waiting as the Python class
 * ExecutedAsyncStatement. new_executed_async puts the handle and the Statement that submitted it
 * in one shared allocation and stores it, with the run time, as the instance's Open state. Every
 * method except close takes shared use and refuses once Open is gone. close takes exclusive use,
 * empties Open first and then asks the kernel to close the server statement. Result streams from
 * await_result and fetch_result receive the same shared handle and run time, so both stay alive as
 * long as any stream holds them.
 */
#include "executed_async.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "errors.hpp"
#include "result_stream.hpp"
#include "util/text.hpp"

namespace python_binding::executed_async {
namespace {

using Kind = ::statement::executed_async::StatementStatus::Kind;

// Used in the "ExecutedAsyncStatement is closed" message of a refused call.
constexpr const char* kClassName = "ExecutedAsyncStatement";

using KernelHandle = ::statement::executed_async::ExecutedAsyncStatement;

// The kernel handle with the Statement that submitted it, whose release would
// invalidate the handle: whoever holds the handle (this object, the result
// streams it made) keeps the Statement too.
struct Held {
  // Declared before `handle`, so members are destroyed in reverse order and the Statement goes
  // after the handle.
  std::shared_ptr<const ::statement::mutable_::Statement> statement;  // released after the handle
  KernelHandle handle;
};

// The run time is declared first so that it outlives the handle, whose
// release may schedule a close of the server statement on it.
struct Open {
  runtime::RuntimeRef runtime;
  std::shared_ptr<const KernelHandle> handle;  // shares ownership of a Held
};

struct ExecutedAsyncStatement {
  std::string statement_id;  // kept after close
  std::optional<Open> open;  // empty once closed
};

// Gives the strings documented for status(); Kind::Canceled is spelt "Cancelled". "Unknown" covers
// a value outside the listed cases.
const char* state_name(Kind kind) {
  switch (kind) {
    case Kind::Pending: return "Pending";
    case Kind::Running: return "Running";
    case Kind::Succeeded: return "Succeeded";
    case Kind::Failed: return "Failed";
    case Kind::Canceled: return "Cancelled";
    case Kind::Closed: return "Closed";
  }
  return "Unknown";
}

// Calls `body` with the open kernel handle under shared use; a closed
// object refuses. Kernel calls inside run through runtime::block_on.
template <typename Body>
py::Ref with_open(PyObject* self, Body&& body) {
  // `use` is held for the whole of `body`; close empties `open` only under ExclusiveUse.
  py::SharedUse<ExecutedAsyncStatement> use(self);
  if (!use->open) errors::raise_closed(kClassName);
  return body(*use->open);
}

PyObject* get_statement_id(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedUse<ExecutedAsyncStatement> use(self);
    // The id lives outside Open, so it stays readable after close.
    return py::str(use->statement_id);
  });
}

PyObject* status(PyObject* self, PyObject*) {
  return py::guard([&] {
    return with_open(self, [](Open& open) {
      auto state = errors::unwrap(runtime::block_on(open.runtime, [&] { return open.handle->status(); }));
      // The failure is converted and returned, not raised. Any other state, or Failed without an
      // error, gives None, e.g. ("Succeeded", None).
      py::Ref failure = state.kind == Kind::Failed && state.error ? errors::to_py_err(*state.error) : py::none();
      return py::tuple({py::str(state_name(state.kind)), failure});
    });
  });
}

PyObject* await_result(PyObject* self, PyObject*) {
  return py::guard([&] {
    return with_open(self, [](Open& open) {
      // The interruptible form hands the kernel a stop token, so a wait that may last until the
      // statement ends can be stopped early.
      auto stream = errors::unwrap(runtime::block_on_interruptible(
          open.runtime, [&](std::stop_token stop) { return open.handle->await_result(stop); }));
      // The stream gets the shared handle and run time, keeping the Held alive for as long as the
      // stream exists.
      return result_stream::new_result_stream(std::move(stream), open.runtime, open.handle);
    });
  });
}

PyObject* fetch_result(PyObject* self, PyObject*) {
  return py::guard([&] {
    return with_open(self, [](Open& open) {
      // No stop token: this read does not wait for the statement to end.
      auto stream = errors::unwrap(runtime::block_on(open.runtime, [&] { return open.handle->fetch_result(); }));
      return result_stream::new_result_stream(std::move(stream), open.runtime, open.handle);
    });
  });
}

PyObject* cancel(PyObject* self, PyObject*) {
  return py::guard([&] {
    return with_open(self, [](Open& open) {
      errors::unwrap(runtime::block_on(open.runtime, [&] { return open.handle->cancel(); }));
      return py::none();
    });
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return py::guard([&] {
    if (py::inherited<ExecutedAsyncStatement>(self)) return py::none();  // the parent's: left as it is
    py::ExclusiveUse<ExecutedAsyncStatement> use(self);
    // Closed from here on, whatever the outcome.
    std::optional<Open> open = std::exchange(use->open, std::nullopt);
    if (!open) return py::none();
    // The outcome is kept and raised only after py::drop releases this object's share of the
    // handle and run time.
    auto closed = runtime::block_on(open->runtime, [&] { return open->handle->close(); });
    py::drop(open);
    errors::unwrap(std::move(closed));
    return py::none();
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&] {
    py::SharedUse<ExecutedAsyncStatement> use(self);
    // The state shows only whether Open remains, not the server's state.
    return py::str("ExecutedAsyncStatement(statement_id=" + util::text::debug_quote(use->statement_id) +
                   ", state=" + (use->open ? "open" : "closed") + ")");
  });
}

PyGetSetDef getters[] = {
    {"statement_id", get_statement_id, nullptr, "The server statement id; also after close().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef methods[] = {
    {"status", status, METH_NOARGS,
     "status($self)\n--\n\n"
     "Ask the service once for the statement's state. Returns a tuple (state, error):\n"
     "state is \"Pending\", \"Running\", \"Succeeded\", \"Failed\", \"Cancelled\" or\n"
     "\"Closed\"; error is the failure as a `KernelError` (returned, not raised) for\n"
     "\"Failed\", else None."},
    {"await_result", await_result, METH_NOARGS,
     "await_result($self)\n--\n\n"
     "Block until the statement ends and return its result as a new `ResultStream`.\n"
     "A failed statement raises its failure, a cancelled one `KernelError` with code\n"
     "\"Cancelled\", the polling limit one with code \"Timeout\", one closed on the service\n"
     "before its result was read one with code \"InvalidStatementHandle\"."},
    {"fetch_result", fetch_result, METH_NOARGS,
     "fetch_result($self)\n--\n\n"
     "Return the result of a statement that has already ended as a new\n"
     "`ResultStream`, without waiting. A statement still pending or running raises\n"
     "`KernelError` with code \"InvalidArgument\"; one closed on the service before its\n"
     "result was read, code \"InvalidStatementHandle\"."},
    {"cancel", cancel, METH_NOARGS,
     "cancel($self)\n--\n\n"
     "Ask the service to cancel the statement. A handle obtained through\n"
     "`Session.attach_async_statement` may not cancel and raises `KernelError`."},
    {"close", close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the server statement and release the handle. Idempotent; the handle is\n"
     "closed even when closing the server statement fails (that failure is raised)."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(
                                      "A statement submitted without waiting for its result (`Statement.submit()`,\n"
                                      "`Session.attach_async_statement()`).\n\n"
                                      "Ask its state with `status()`, wait for its result with `await_result()`, or\n"
                                      "take the result of one that has ended with `fetch_result()`.")},
                       {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ExecutedAsyncStatement>)},
                       {Py_tp_methods, methods},
                       {Py_tp_getset, getters},
                       {Py_tp_repr, reinterpret_cast<void*>(repr)},
                       {0, nullptr}};
// Python code cannot instantiate the class; instances come only from new_executed_async.
PyType_Spec spec = {"ExecutedAsyncStatement", sizeof(py::Instance<ExecutedAsyncStatement>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyObject* executed_async_statement_type() {
  // The class is built from `spec` on the first call, and the same object is returned on later
  // calls.
  static py::LazyClass cls(spec);
  return cls.get();
}

py::Ref new_executed_async(KernelHandle handle, runtime::RuntimeRef runtime,
                           std::shared_ptr<const ::statement::mutable_::Statement> statement) {
  // Copied before the handle is moved into Held.
  std::string statement_id = handle.statement_id();
  auto held = std::make_shared<const Held>(Held{std::move(statement), std::move(handle)});
  // Aliasing constructor: points at the handle but shares ownership of the whole Held, so anyone
  // holding the handle also keeps the Statement.
  std::shared_ptr<const KernelHandle> shared(held, &held->handle);
  return py::new_instance(executed_async_statement_type(),
                          ExecutedAsyncStatement{std::move(statement_id), Open{std::move(runtime), std::move(shared)}});
}

}  // namespace python_binding::executed_async

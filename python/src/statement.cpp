/*
 * Provides the Python types Statement, StatementCanceller and ExecutedStatement over the kernel's
 * mutable and executed statements. A Statement shares its kernel statement through a shared_ptr
 * with any execution task and with the results it produced, and keeps a reference to the run time.
 * Its setters and binds edit the statement's spec only after settled() has waited for any
 * execution left running by an interrupted execute(). execute() spawns one blocking task and waits
 * for it in slices with the interpreter lock released, checking Python signals between slices. A
 * closed object is one whose inner optional is empty; both close methods take it out first and
 * then close the kernel object on the run time.
 */
#include "statement.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "executed_async.hpp"
#include "fetch.hpp"
#include "logging.hpp"
#include "statement/params_codec.hpp"
#include "statement/statement.hpp"
#include "util/text.hpp"

namespace python_binding::statement {
namespace {

using KernelStatement = ::statement::mutable_::Statement;
using KernelExecuted = ::statement::executed::ExecutedStatement;

// Waits up to one slice for the task with the interpreter lock released; true once it is done.
template <typename T>
bool wait_one_slice(const util::runtime::JoinHandle<T>& task) {
  // A return of false means the slice ran out, and the caller then checks signals before waiting
  // again; other Python threads run during the wait.
  return py::allow_threads([&] { return task.wait_for(runtime::kSignalCheckInterval); });
}

// ---------------------------------------------------------------- payloads

struct StatementInner {
  StatementInner(runtime::RuntimeRef rt, std::shared_ptr<KernelStatement> kernel_statement)
      : runtime(std::move(rt)), statement(std::move(kernel_statement)) {}
  StatementInner(StatementInner&&) noexcept = default;
  StatementInner& operator=(StatementInner&&) noexcept = default;
  // An interrupted execution ends first (it was told to stop, so at once): the
  // clean-up it leaves, and the session's, then start on the run time before
  // that may shut down.
  ~StatementInner() {
    // valid() is false when no execution was interrupted or when settled() already cleared it.
    // Otherwise this blocks until the stopping task ends, before the members below are released.
    if (interrupted.valid()) interrupted.wait();
  }

  // First, so that it is released last: the kernel objects below may still
  // spawn background work on it when they go.
  runtime::RuntimeRef runtime;
  // Shared with an execution running on the run time, which may outlive an
  // interrupted execute() call.
  std::shared_ptr<KernelStatement> statement;
  // An execution abandoned by a signal, stopping in the background. It still
  // uses the kernel statement, so nothing else touches that until it ended.
  util::runtime::JoinHandle<Result<KernelExecuted>> interrupted;
};

// Empty `inner` means closed.
struct Statement {
  std::optional<StatementInner> inner;
};

// Holds only a run-time reference and the kernel canceller, with no link to the Python Statement
// object.
struct StatementCanceller {
  runtime::RuntimeRef runtime;
  ::statement::mutable_::StatementCanceller canceller;
};

// Members are destroyed in reverse order: executed first, then the statement it depends on, then
// the run time.
struct ExecutedInner {
  runtime::RuntimeRef runtime;  // first: released last
  // The Statement that ran it, whose release would invalidate the result: held
  // while the caller holds this result. Released after it.
  std::shared_ptr<const KernelStatement> statement;
  KernelExecuted executed;
};

// statement_id, num_modified_rows and schema are copied out when the object is made. They live
// outside inner, so they stay readable after close.
struct ExecutedStatement {
  std::optional<std::int64_t> num_modified_rows;
  std::optional<ExecutedInner> inner;  // empty: closed
  fetch::Backlog reading;
  std::string statement_id;
  std::shared_ptr<arrow::Schema> schema;
};

// The class names passed to raise_closed for the "is closed" message.
constexpr const char* kStatement = "Statement";
constexpr const char* kExecuted = "ExecutedStatement";

// The kernel statement, once an interrupted execution has finished stopping.
KernelStatement& settled(StatementInner& inner) {
  if (inner.interrupted.valid()) {
    // The is_finished test skips releasing the interpreter lock when the task has already ended.
    if (!inner.interrupted.is_finished()) py::allow_threads([&] { inner.interrupted.wait(); });
    // Its outcome goes too: a result that won the race closes its statement in the background.
    py::allow_threads([&] { inner.interrupted = {}; });
  }
  // interrupted is now invalid, so later calls and the destructor do not wait again.
  return *inner.statement;
}

// The open Statement's state; KernelError "Statement is closed" otherwise, or
// the error of an inherited object in a forked child.
StatementInner& open_statement(Statement& statement) {
  // The closed test comes before the ownership test, so a closed object reports being closed even
  // in a forked child.
  if (!statement.inner) errors::raise_closed(kStatement);
  errors::unwrap(statement.inner->runtime->handle().check_owned("this Statement"));
  return *statement.inner;
}

// ---------------------------------------------------------------- Statement

PyObject* set_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {{"sql"}};
    PyObject* values[1];
    py::parse_args("set_sql", args, kwargs, params, values);
    py::ExclusiveUse<Statement> use(self);
    auto sql = py::to_string(values[0], "sql");
    settled(open_statement(*use)).spec.sql(std::move(sql));
    return py::none();
  });
}

PyObject* set_row_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {{"row_limit"}};
    PyObject* values[1];
    py::parse_args("set_row_limit", args, kwargs, params, values);
    py::ExclusiveUse<Statement> use(self);
    std::optional<std::int64_t> row_limit;
    // An absent value leaves row_limit empty, which clears any limit set before.
    if (!py::is_absent(values[0])) row_limit = py::to_i64(values[0], "row_limit");
    settled(open_statement(*use)).spec.row_limit = row_limit;
    return py::none();
  });
}

PyObject* set_query_tags(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {{"tags"}};
    PyObject* values[1];
    py::parse_args("set_query_tags", args, kwargs, params, values);
    py::ExclusiveUse<Statement> use(self);
    auto given = py::to_str_opt_dict(values[0], "tags");
    ::statement::spec::QueryTagMap tags(std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
    // The kernel may refuse the tags; unwrap raises that refusal as KernelError.
    errors::unwrap(settled(open_statement(*use)).spec.query_tags(std::move(tags)));
    return py::none();
  });
}

// The parsed value of a bind; KernelError when the type name or the literal is refused.
::statement::spec::TypedValue typed_value(const std::string& sql_type, const std::optional<std::string>& value_str) {
  // value views the string held by value_str, which outlives the parse call.
  std::optional<std::string_view> value;
  if (value_str) value = *value_str;
  return errors::unwrap(::statement::params_codec::parse_typed_value(sql_type, value));
}

PyObject* bind_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {{"ordinal"}, {"value_str"}, {"sql_type"}};
    PyObject* values[3];
    py::parse_args("bind_param", args, kwargs, params, values);
    py::ExclusiveUse<Statement> use(self);
    auto ordinal = py::to_i64(values[0], "ordinal");
    auto value_str = py::opt_string(values[1], "value_str");
    auto sql_type = py::to_string(values[2], "sql_type");
    // The statement is fetched before the ordinal is checked, so a closed Statement reports being
    // closed even when the ordinal is also bad.
    KernelStatement& statement = settled(open_statement(*use));
    // Checked before the cast below, where -1 would otherwise become 2^64−1.
    if (ordinal < 1)
      errors::raise(
          kernel_error::Error::invalid_argument().message("positional parameter ordinal must be >= 1 (1-based)"));
    // The kernel's ordinal check runs before the literal is parsed, so a bad ordinal is reported
    // ahead of a bad value.
    errors::unwrap(::statement::spec::check_ordinal(static_cast<std::uint64_t>(ordinal)));
    auto value = typed_value(sql_type, value_str);
    errors::unwrap(statement.spec.param(static_cast<std::uint64_t>(ordinal), std::move(value)));
    return py::none();
  });
}

PyObject* bind_named_param(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    static constexpr py::Param params[] = {{"name"}, {"value_str"}, {"sql_type"}};
    PyObject* values[3];
    py::parse_args("bind_named_param", args, kwargs, params, values);
    py::ExclusiveUse<Statement> use(self);
    auto name = py::to_string(values[0], "name");
    auto value_str = py::opt_string(values[1], "value_str");
    auto sql_type = py::to_string(values[2], "sql_type");
    KernelStatement& statement = settled(open_statement(*use));
    // The value is parsed before anything is stored, so a refused literal leaves the existing
    // binds as they are.
    auto value = typed_value(sql_type, value_str);
    errors::unwrap(statement.spec.param_named(std::move(name), std::move(value)));
    return py::none();
  });
}

PyObject* canceller(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("canceller", args, kwargs);
    py::SharedUse<Statement> use(self);
    // Takes shared use and skips settled(), so it does not wait for an interrupted execution to
    // stop.
    StatementInner& inner = open_statement(*use);
    // Only the statement's fixed session and slot are read: safe beside an interrupted execution.
    return py::new_instance(statement_canceller_type(),
                            StatementCanceller{inner.runtime, inner.statement->canceller()});
  });
}

// The outcome of a finished execution task.
Result<KernelExecuted> joined(util::runtime::JoinResult<Result<KernelExecuted>> outcome) {
  // Three outcomes: the execution's own result, a C++ exception thrown inside the task rethrown
  // here, or a task that never ran, which becomes an error.
  if (outcome) return runtime::seen_by_caller(std::move(*outcome));
  if (outcome.error().is_fault()) std::rethrow_exception(outcome.error().fault);
  return Err(util::runtime::unrun_error(outcome.error(), "the statement execution was dropped by its run time"));
}

PyObject* execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("execute", args, kwargs);
    py::ExclusiveUse<Statement> use(self);
    StatementInner& inner = open_statement(*use);
    // A previously interrupted execution must end before a new one touches the kernel statement.
    settled(inner);
    // No new task is spawned once exit has started; the exiting error is raised instead.
    if (util::runtime::exit_started()) errors::raise(util::runtime::exiting_error());
    logging::hostbind_debug("Statement.execute: running statement synchronously (GIL released, interruptible)");
    // One execution for all slices; it holds the kernel statement itself, so
    // an interrupted execute() may return while it stops.
    auto task = inner.runtime->handle().spawn_blocking(
        [statement = inner.statement](std::stop_token stop) { return statement->execute(stop); });
    // The loop ends only when the task is done or when a signal handler raised.
    while (!wait_one_slice(task)) {
      // PyErr_CheckSignals runs the pending Python handlers and returns a negative value when one
      // of them raised.
      if (PyErr_CheckSignals() < 0) {
        // The stopped execution cancels its server statement in the background once it knows the id.
        task.request_stop();
        // Stored rather than dropped: settled(), close and the destructor then wait for it, and
        // the task keeps the kernel statement alive through its captured shared_ptr.
        inner.interrupted = std::move(task);
        // Raises the exception the signal handler left set.
        py::throw_error_set();
      }
    }
    // The task is finished here, so get() does not block.
    auto executed = errors::unwrap(joined(task.get()));
    // The shared statement is passed along so the result keeps it alive while the caller holds the
    // result.
    return new_executed_statement(std::move(executed), inner.runtime, inner.statement);
  });
}

PyObject* submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("submit", args, kwargs);
    py::ExclusiveUse<Statement> use(self);
    StatementInner& inner = open_statement(*use);
    KernelStatement& statement = settled(inner);
    logging::hostbind_debug("Statement.submit: submitting statement async (GIL released)");
    // Unlike execute(), this waits through block_on and does not use the signal-checking slice
    // loop.
    auto submitted = errors::unwrap(runtime::block_on(inner.runtime, [&] { return statement.submit(); }));
    return executed_async::new_executed_async(std::move(submitted), inner.runtime, inner.statement);
  });
}

PyObject* close_statement(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("close", args, kwargs);
    // An object inherited across a fork is returned without touching the parent's statement.
    if (py::inherited<Statement>(self)) return py::none();  // the parent's: left as it is
    py::ExclusiveUse<Statement> use(self);
    // inner is taken out first, so the object counts as closed even if the close below fails.
    std::optional<StatementInner> inner = std::exchange(use->inner, std::nullopt);
    if (!inner) return py::none();
    // Any interrupted execution is waited for before the statement is closed under it.
    KernelStatement& statement = settled(*inner);
    auto closed = runtime::block_on(inner->runtime, [&] { statement.close(); });
    // The run-time reference and kernel objects are released before a close error is raised.
    py::drop(inner);
    errors::unwrap(std::move(closed));
    return py::none();
  });
}

// The "name($self, ...)\n--\n\n" prefix of each docstring is CPython's text-signature form, which
// gives inspect the call signature.
PyMethodDef statement_methods[] = {
    {"set_sql", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(set_sql)), METH_VARARGS | METH_KEYWORDS,
     "set_sql($self, sql)\n--\n\nReplace the SQL text. Clears every bound parameter; the row limit and query tags "
     "stay."},
    {"set_row_limit", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(set_row_limit)),
     METH_VARARGS | METH_KEYWORDS,
     "set_row_limit($self, row_limit)\n--\n\nSet the largest number of rows the service returns; None clears the "
     "limit."},
    {"set_query_tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(set_query_tags)),
     METH_VARARGS | METH_KEYWORDS,
     "set_query_tags($self, tags)\n--\n\nAttach query tags (a dict of str to str or None) to the statement. An empty "
     "dict changes nothing; tags can be set only once per statement."},
    {"bind_param", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(bind_param)), METH_VARARGS | METH_KEYWORDS,
     "bind_param($self, ordinal, value_str, sql_type)\n--\n\nBind the positional parameter `ordinal` (1-based) to "
     "the literal `value_str` of SQL type `sql_type`; None binds SQL NULL. Positions below it that are not bound yet "
     "become NULL."},
    {"bind_named_param", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(bind_named_param)),
     METH_VARARGS | METH_KEYWORDS,
     "bind_named_param($self, name, value_str, sql_type)\n--\n\nBind the named parameter `name` (without the "
     "colon) to the literal `value_str` of SQL type `sql_type`; None binds SQL NULL."},
    {"canceller", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(canceller)), METH_VARARGS | METH_KEYWORDS,
     "canceller($self)\n--\n\nA `StatementCanceller` for this statement's executions. Get it before `execute()` to "
     "cancel from another thread."},
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(execute)), METH_VARARGS | METH_KEYWORDS,
     "execute($self)\n--\n\nRun the statement and wait for its result (an `ExecutedStatement`). Other threads run "
     "meanwhile, and Python signal handlers (Ctrl-C) interrupt the wait: the exception they raise is raised here "
     "and the statement is cancelled on the service. A statement closed on the service before its result was read "
     "raises `KernelError` with code \"InvalidStatementHandle\". A cancel through a `StatementCanceller` ends it "
     "as `StatementCanceller.cancel` says. A new execution invalidates the previous `ExecutedStatement`."},
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(submit)), METH_VARARGS | METH_KEYWORDS,
     "submit($self)\n--\n\nSubmit the statement without waiting for its result; returns an "
     "`ExecutedAsyncStatement`."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(close_statement)), METH_VARARGS | METH_KEYWORDS,
     "close($self)\n--\n\nClose the statement: the result of its last execution is invalidated and closed on the "
     "service. Idempotent; other methods then raise `KernelError`."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot statement_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing mutable statement.\n\nChange it through its `set_*` and `bind_*` "
                                  "methods, then run it with `execute()` or `submit()`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Statement>)},
    {Py_tp_methods, statement_methods},
    {0, nullptr}};
// Instantiation from Python is refused; instances come only from new_statement.
PyType_Spec statement_spec = {"Statement", sizeof(py::Instance<Statement>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, statement_slots};

// ---------------------------------------------------------------- StatementCanceller

PyObject* canceller_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("cancel", args, kwargs);
    py::SharedUse<StatementCanceller> use(self);
    // Waits on the run time for the kernel cancel, and raises its error as KernelError.
    errors::unwrap(runtime::block_on(use->runtime, [&] { return use->canceller.cancel(); }));
    return py::none();
  });
}

PyObject* canceller_statement_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("statement_id", args, kwargs);
    py::SharedUse<StatementCanceller> use(self);
    return py::optional_str(use->canceller.statement_id());
  });
}

PyMethodDef canceller_methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(canceller_cancel)), METH_VARARGS | METH_KEYWORDS,
     "cancel($self)\n--\n\nCancel the statement's execution on the service. Before the service has named the "
     "statement, the cancel is kept, and sent when the service's answer names the statement if that answer reports "
     "it still running. The execution ends within about 5 s of this call: with the outcome the service reports by "
     "then for a statement that had already finished (its result, every row of it, or its error; a data change it "
     "made stays made), else `execute()` raises `KernelError` with code \"Cancelled\"."},
    {"statement_id", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(canceller_statement_id)),
     METH_VARARGS | METH_KEYWORDS,
     "statement_id($self)\n--\n\nThe id of the server statement in flight, or None before the service issued one."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot canceller_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Detached canceller for the statement in flight on a [`Statement`].\n\nObtain it from "
                       "`Statement.canceller()` before the blocking `execute()`, so that a second Python thread can "
                       "cancel a running synchronous query (the cancel-from-another-thread pattern of PEP 249 "
                       "cursors). It holds no borrow on the `Statement` and may be called concurrently with the "
                       "`execute()` it targets.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<StatementCanceller>)},
    {Py_tp_methods, canceller_methods},
    {0, nullptr}};
PyType_Spec canceller_spec = {"StatementCanceller", sizeof(py::Instance<StatementCanceller>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, canceller_slots};

// ---------------------------------------------------------------- ExecutedStatement

ExecutedInner& open_executed(ExecutedStatement& executed) {
  // Unlike open_statement, no forked-child ownership check is made here.
  if (!executed.inner) errors::raise_closed(kExecuted);
  return *executed.inner;
}

PyObject* executed_statement_id(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedUse<ExecutedStatement> use(self);
    return py::str(use->statement_id);
  });
}

PyObject* executed_num_modified_rows(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedUse<ExecutedStatement> use(self);
    // A missing count becomes None; a present one becomes a Python int.
    return py::optional(use->num_modified_rows, py::integer);
  });
}

PyObject* executed_arrow_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("arrow_schema", args, kwargs);
    py::SharedUse<ExecutedStatement> use(self);
    // Reads the stored schema, so it works after close too.
    return fetch::schema_to_pyarrow(use->schema);
  });
}

PyObject* executed_fetch_next_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("fetch_next_batch", args, kwargs);
    py::ExclusiveUse<ExecutedStatement> use(self);
    ExecutedInner& inner = open_executed(*use);
    // Also for batches kept from an interrupted read: a new execution of the
    // statement ends this result.
    errors::unwrap(inner.executed.validity().check());
    // The reads share use->reading, which keeps the batches from an interrupted read for the next
    // call.
    return fetch::next_to_pyarrow(
        inner.runtime, use->reading, [&] { return fetch::ready_batch_exec(inner.executed); },
        [&](std::stop_token stop) { return fetch::next_batch_exec(inner.executed, stop); });
  });
}

PyObject* executed_fetch_all_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("fetch_all_arrow", args, kwargs);
    py::ExclusiveUse<ExecutedStatement> use(self);
    ExecutedInner& inner = open_executed(*use);
    return fetch::all_to_pyarrow(inner.runtime, use->reading, use->schema, [&](std::stop_token stop) {
      return fetch::next_batch_exec(inner.executed, stop);
    });
  });
}

PyObject* executed_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("cancel", args, kwargs);
    py::ExclusiveUse<ExecutedStatement> use(self);
    ExecutedInner& inner = open_executed(*use);
    // Once the result was read to its end, no cancel is sent.
    if (use->reading.ended) return py::none();
    errors::unwrap(runtime::block_on(inner.runtime, [&] { return inner.executed.cancel(); }));
    return py::none();
  });
}

PyObject* executed_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    py::parse_no_args("close", args, kwargs);
    if (py::inherited<ExecutedStatement>(self)) return py::none();  // the parent's: left as it is
    py::ExclusiveUse<ExecutedStatement> use(self);
    std::optional<ExecutedInner> inner = std::exchange(use->inner, std::nullopt);
    if (!inner) return py::none();
    // As with the Statement, the close outcome is kept, the objects are dropped, and only then is
    // an error raised.
    auto closed = runtime::block_on(inner->runtime, [&] { return inner->executed.close(); });
    py::drop(inner);
    errors::unwrap(std::move(closed));
    return py::none();
  });
}

PyObject* executed_repr(PyObject* self) {
  return py::guard([&] {
    py::SharedUse<ExecutedStatement> use(self);
    // The state comes from whether inner is still present, and the id is quoted for display.
    return py::str("ExecutedStatement(statement_id=" + util::text::debug_quote(use->statement_id) +
                   ", state=" + (use->inner ? "open" : "closed") + ")");
  });
}

PyGetSetDef executed_getters[] = {
    {"statement_id", executed_statement_id, nullptr, "The server statement id (also after close).", nullptr},
    {"num_modified_rows", executed_num_modified_rows, nullptr,
     "The count of rows a DML statement modified; None for other results (also after close).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef executed_methods[] = {
    {"arrow_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(executed_arrow_schema)),
     METH_VARARGS | METH_KEYWORDS,
     "arrow_schema($self)\n--\n\nThe result's schema as a `pyarrow.Schema` (also after close)."},
    {"fetch_next_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(executed_fetch_next_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "fetch_next_batch($self)\n--\n\nThe next `pyarrow.RecordBatch` of the result, or None at its end (and on every "
     "call after it). Python signal handlers (Ctrl-C) interrupt the wait: the call then raises their exception and "
     "hands out nothing, and the next read goes on from the last row handed out."},
    {"fetch_all_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(executed_fetch_all_arrow)),
     METH_VARARGS | METH_KEYWORDS,
     "fetch_all_arrow($self)\n--\n\nEvery batch not fetched yet, as one `pyarrow.Table` with the result's schema. "
     "An interrupted call (see `fetch_next_batch`) keeps what it read for the next read."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(executed_cancel)), METH_VARARGS | METH_KEYWORDS,
     "cancel($self)\n--\n\nCancel the statement on the service; does nothing once the result was read to its end."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(executed_close)), METH_VARARGS | METH_KEYWORDS,
     "close($self)\n--\n\nClose the statement on the service. Idempotent; the object counts as closed even when "
     "the service's close fails."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot executed_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-facing executed statement handle. Owns the kernel\n`ExecutedStatement` and "
                                  "serves the result stream lazily.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<ExecutedStatement>)},
    {Py_tp_methods, executed_methods},
    {Py_tp_getset, executed_getters},
    {Py_tp_repr, reinterpret_cast<void*>(executed_repr)},
    {0, nullptr}};
PyType_Spec executed_spec = {"ExecutedStatement", sizeof(py::Instance<ExecutedStatement>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, executed_slots};

}  // namespace

// The class is built on the first call, and the function-local static holds it for every later
// call.
PyObject* statement_type() {
  static py::LazyClass cls(statement_spec);
  return cls.get();
}

PyObject* statement_canceller_type() {
  static py::LazyClass cls(canceller_spec);
  return cls.get();
}

PyObject* executed_statement_type() {
  static py::LazyClass cls(executed_spec);
  return cls.get();
}

py::Ref new_statement(const ::session::Session& session, runtime::RuntimeRef runtime) {
  // Made shared so that execution tasks and results can keep the kernel statement alive after the
  // Python Statement is closed.
  auto statement = std::make_shared<KernelStatement>(session);
  return py::new_instance(statement_type(), Statement{StatementInner(std::move(runtime), std::move(statement))});
}

py::Ref new_executed_statement(::statement::executed::ExecutedStatement executed, runtime::RuntimeRef runtime,
                               std::shared_ptr<const ::statement::mutable_::Statement> statement) {
  ExecutedStatement value;
  // The status, id and schema are read while executed is still here; it is moved into inner below.
  value.num_modified_rows = executed.status().num_modified_rows;
  value.statement_id = executed.statement_id();
  value.schema = executed.stream().schema();
  value.inner.emplace(ExecutedInner{std::move(runtime), std::move(statement), std::move(executed)});
  return py::new_instance(executed_statement_type(), std::move(value));
}

}  // namespace python_binding::statement

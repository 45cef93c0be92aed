#pragma once
// The Python classes Statement, StatementCanceller and ExecutedStatement.
#include <memory>

#include "binding/py.hpp"
#include "runtime.hpp"
#include "session/session.hpp"
#include "statement/executed.hpp"
#include "statement/statement.hpp"

namespace python_binding::statement {

// The class objects (borrowed), built once per process.
PyObject* statement_type();
PyObject* statement_canceller_type();
PyObject* executed_statement_type();

// A new open Statement over a new kernel statement on `session`; sends nothing.
py::Ref new_statement(const ::session::Session& session, runtime::RuntimeRef runtime);
// An ExecutedStatement owning the kernel's executed statement and holding the
// kernel Statement that ran it.
py::Ref new_executed_statement(::statement::executed::ExecutedStatement executed, runtime::RuntimeRef runtime,
                               std::shared_ptr<const ::statement::mutable_::Statement> statement);

}  // namespace python_binding::statement

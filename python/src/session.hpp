#pragma once
// The Python class Session: construction from keyword arguments, the session
// id, the factories of statements and asynchronous handles, and close.
#include <optional>

#include "binding/py.hpp"
#include "runtime.hpp"
#include "session/session.hpp"

namespace python_binding::session {

struct SessionInner {
  ::session::Session session;
  runtime::RuntimeRef runtime;
};

// Empty `inner` means closed.
struct Session {
  std::optional<SessionInner> inner;
};

// The class object (borrowed), built once per process.
PyObject* session_type();

}  // namespace python_binding::session

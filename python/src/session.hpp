#pragma once
// The Python class Session: construction from keyword arguments, the session
// id, the factories of statements and asynchronous handles, and close.
#include <optional>
#include <utility>

#include "binding/py.hpp"
#include "runtime.hpp"
#include "session/session.hpp"

namespace python_binding::session {

struct SessionInner {
  SessionInner(::session::Session session, runtime::RuntimeRef runtime)
      : session(std::move(session)), runtime(std::move(runtime)) {}
  SessionInner(SessionInner&&) noexcept = default;
  SessionInner& operator=(SessionInner&&) noexcept = default;
  // The kernel session goes first: when it is the last holder, its background
  // delete is started on the run time before that may shut down.
  ~SessionInner() { [[maybe_unused]] auto released = std::move(session); }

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

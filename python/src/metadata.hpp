#pragma once
// The Python class Metadata: the catalog calls of one session.
#include "binding/py.hpp"
#include "runtime.hpp"
#include "session/session.hpp"

namespace python_binding::metadata {

// The class object (borrowed), built once per process.
PyObject* metadata_type();

// A new Metadata over the session; sends nothing.
py::Ref new_metadata(::session::Session session, runtime::RuntimeRef runtime);

}  // namespace python_binding::metadata

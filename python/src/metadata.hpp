#pragma once
// The Python class Metadata.
#include "binding/py.hpp"

namespace python_binding::metadata {

// The class object (borrowed), built once per process.
PyObject* metadata_type();

}  // namespace python_binding::metadata

#pragma once
// The Python class ResultStream over an owned kernel result stream.
#include "binding/py.hpp"
#include "result_stream/result_stream.hpp"
#include "runtime.hpp"

namespace python_binding::result_stream {

// The class object (borrowed), built once per process.
PyObject* result_stream_type();

// A new open ResultStream; takes the stream's cached schema.
py::Ref new_result_stream(::result_stream::ResultStream stream, runtime::RuntimeRef runtime);

}  // namespace python_binding::result_stream

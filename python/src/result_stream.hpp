#pragma once
// The Python class ResultStream over an owned kernel result stream.
#include <memory>

#include "binding/py.hpp"
#include "result_stream/result_stream.hpp"
#include "runtime.hpp"

namespace python_binding::result_stream {

// The class object (borrowed), built once per process.
PyObject* result_stream_type();

// A new open ResultStream; takes the stream's cached schema. `source`: what
// the stream reads from (the handle that made it), held until the stream is
// closed or released, so that the caller's release of it ends nothing.
py::Ref new_result_stream(::result_stream::ResultStream stream, runtime::RuntimeRef runtime,
                          std::shared_ptr<const void> source = nullptr);

}  // namespace python_binding::result_stream

#include "metadata.hpp"

namespace python_binding::metadata {
namespace {

struct Metadata {};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Python-facing metadata handle.\n\n"
                    "Constructed via `Session.metadata()`; cheap to construct and throw away, the\n"
                    "underlying kernel `metadata_v0::Metadata` being a thin wrapper around the shared\n"
                    "session state.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Metadata>)},
    {0, nullptr},
};

PyType_Spec spec = {"Metadata", sizeof(py::Instance<Metadata>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyObject* metadata_type() {
  static py::LazyClass cls(spec);
  return cls.get();
}

}  // namespace python_binding::metadata

/*
 * Turns kernel errors into instances of the Python class KernelError. to_py_err redacts the error,
 * logs it, builds an instance through the lazily made class and sets the error's fields on it with
 * attach_attrs. When setting them fails, the pending Python exception is taken and becomes the
 * __cause__ of a second KernelError, so a half-filled instance is never returned. raise,
 * raise_closed and set_out_of_memory_error set the Python error from these instances, and
 * closed_err builds the error of a closed handle.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "runtime/fault.hpp"
#include "util/catch_all.hpp"
#include "util/redact.hpp"

namespace python_binding::errors {
namespace {

// 65536 bytes is 64 KiB; the text of the truncation marker is added after this many bytes, so the
// kept text can end a little past it.
constexpr std::size_t kMaxErrorDetailsBytes = 65536;

// UTF-8 continuation bytes have the form 10xxxxxx: masking the top two bits and comparing with
// 0x80 finds them, and a cut must not start on one.
bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The text of a new reference to a str, "?" when there is none.
std::string utf8(PyObject* new_text) {
  // Stealing releases the reference on every path; a null argument means the call that made it
  // failed with an error set, which is cleared below so "?" stands in without leaving that error
  // pending.
  py::Ref text = py::Ref::steal(new_text);
  const char* chars = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (chars == nullptr) {
    PyErr_Clear();
    return "?";
  }
  // The characters belong to `text`; the returned std::string is built from them before `text` is
  // released.
  return chars;
}

// The class name and text of an exception instance, "RuntimeError: text".
std::string describe(PyObject* exception) {
  std::string name = utf8(PyType_GetName(Py_TYPE(exception)));
  return name + ": " + utf8(PyObject_Str(exception));
}

// Takes the pending Python exception as a normalised instance.
py::Ref take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetch may give a class and a raw value rather than an instance; normalising makes `value` an
  // instance, and the traceback is moved onto it because only `value` is returned.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return py::Ref::steal(value);
}

// The class is the caller's to change (its __new__ too): what it gives is
// used as an exception only once checked to be one.
py::Ref new_kernel_error(std::string_view message) {
  // The message is the only argument; since the class may be replaced, the result is checked to be
  // an exception instance before it is used.
  py::Ref made = py::call(kernel_error_type(), {py::str(message)});
  if (PyExceptionInstance_Check(made.get())) return made;
  py::raise(PyExc_TypeError, fmt::format("KernelError() gave {} instead of an exception; the kernel error: {}",
                                         utf8(PyType_GetName(Py_TYPE(made.get()))), message));
}

void set_attr(PyObject* instance, const char* name, const py::Ref& value) {
  py::check(PyObject_SetAttrString(instance, name, value.get()));
}

}  // namespace

constexpr const char* kKernelErrorDoc =
    "A failure of the kernel, raised by every call that fails.\n\n"
    "Attributes: `code`, the kind (\"SqlError\", \"Unauthenticated\", \"NetworkError\", ...);\n"
    "`message`; `retryable`, whether trying again may help; `sql_state`, `error_code`,\n"
    "`vendor_code`, `http_status`, `query_id`, `display_message`, `diagnostic_info` and\n"
    "`error_details_json`, each None when the failure does not carry it.";

PyObject* kernel_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // release() gives the reference to the static, so the class lives for the process and later
    // calls return the same borrowed pointer.
    type = py::check(PyErr_NewExceptionWithDoc("selvandrix_sql_kernel.KernelError", kKernelErrorDoc,
                                               PyExc_Exception, nullptr))
               .release();
  }
  return type;
}

// Example: a 70000-byte text is cut at 65536; if bytes 65536 and 65535 are continuation bytes the
// cut moves back to 65534, and "[truncated 4466 bytes]" is appended.
std::string cut_error_details(std::string text) {
  if (text.size() <= kMaxErrorDetailsBytes) return text;
  std::size_t cut = kMaxErrorDetailsBytes;
  // Never split a character: it has at most four bytes.
  for (int step = 0; step < 3 && cut > 0 && is_utf8_continuation(text[cut]); ++step) --cut;
  // Counted before resize shrinks the text.
  std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += fmt::format("\u2026[truncated {} bytes]", left_out);
  return text;
}

void attach_attrs(PyObject* instance, const kernel_error::Error& error) {
  // Set in the documented order through py::check, so the first failure throws and leaves the
  // later attributes unset; absent optional fields become None.
  set_attr(instance, "code", py::str(kernel_error::error_code_name(error.code)));
  set_attr(instance, "message", py::str(error.message_text));
  set_attr(instance, "sql_state", py::optional_str(error.sql_state));
  set_attr(instance, "error_code", py::optional_str(error.error_code));
  set_attr(instance, "vendor_code", error.vendor_code ? py::integer(*error.vendor_code) : py::none());
  set_attr(instance, "http_status", error.http_status ? py::integer(*error.http_status) : py::none());
  set_attr(instance, "retryable", py::boolean(error.retryable));
  set_attr(instance, "query_id", py::optional_str(error.query_id));
  set_attr(instance, "display_message", py::optional_str(error.display_message));
  set_attr(instance, "diagnostic_info", py::optional_str(error.diagnostic_info));
  set_attr(instance, "error_details_json",
           error.error_details_json ? py::str(cut_error_details(*error.error_details_json)) : py::none());
}

py::Ref to_py_err(kernel_error::Error error) {
  // Redacted first, so the log line and every text that reaches Python carry the redacted message.
  error = util::redact::redact_userinfo(std::move(error));
  logging::hostbind_debug(fmt::format("mapping kernel error to KernelError: {}", error.message_text),
                          {::logging::Field::debug("code", kernel_error::error_code_name(error.code)),
                           {"retryable", error.retryable}});
  py::Ref instance = new_kernel_error(error.message_text);
  // Only a Python error is caught, and it stays pending for take_pending_exception below; any
  // other exception propagates.
  try {
    attach_attrs(instance.get(), error);
    return instance;
  } catch (const py::ErrorAlreadySet&) {
  }
  // A half-filled instance would mislead: replace it by one that names the
  // failure and carries it as its cause.
  py::Ref failure = take_pending_exception();
  // Example message: "failed to attach kernel error attributes (original kernel error: X):
  // TypeError: ...". If this call throws, `failure` is released by its destructor.
  py::Ref replacement = new_kernel_error(fmt::format("failed to attach kernel error attributes (original kernel error: {}): {}",
                                                     error.message_text, describe(failure.get())));
  PyException_SetCause(replacement.get(), failure.release());  // steals
  return replacement;
}

py::Ref closed_err(std::string_view class_name) {
  std::string message = fmt::format("{} is closed", class_name);
  py::Ref instance = new_kernel_error(message);
  // The error is built with the same message, so the `message` attribute matches the instance's
  // text and `code` reads "InvalidStatementHandle".
  attach_attrs(instance.get(), kernel_error::Error(kernel_error::ErrorCode::InvalidStatementHandle).message(message));
  return instance;
}

void raise(kernel_error::Error error) { py::raise_instance(to_py_err(std::move(error))); }

void set_out_of_memory_error() noexcept {
  try {
    // Success also ends in py::ErrorAlreadySet, with the KernelError left set; any other exception
    // means nothing usable was built.
    raise(util::runtime::out_of_memory("serving the call"));
  } catch (const py::ErrorAlreadySet&) {
  } KERNEL_CATCH_ALL {
    PyErr_Clear();  // half made: the caller's MemoryError says it
  }
}

void raise_closed(std::string_view class_name) { py::raise_instance(closed_err(class_name)); }

}  // namespace python_binding::errors

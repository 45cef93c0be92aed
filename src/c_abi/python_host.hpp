#pragma once
// A Python interpreter that hosts this library without its module (ctypes,
// cffi): see python_host.cpp.

namespace c_abi {

// When a Python interpreter runs in this process, has it stop the kernel's
// work and its log sink at the start of its own exit (an atexit callback),
// once per process; elsewhere does nothing.
void arrange_python_host_exit();

// Run by every export on its way back to its caller. Once a Python host's exit
// callback has begun the kernel's exit, a Python thread (ctypes or cffi in a
// daemon thread) is held (see util::runtime::hold_caller_at_exit): back in
// Python it could be ended holding a lock that the finalising interpreter
// needs (sys.stderr's), which aborts the process. Other threads return at once.
void hold_python_caller_at_exit() noexcept;

}  // namespace c_abi

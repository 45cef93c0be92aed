#pragma once
// A Python interpreter that hosts this library without its module (ctypes,
// cffi): see python_host.cpp.

namespace c_abi {

// When a Python interpreter runs in this process, has it stop the kernel's
// work and its log sink at the start of its own exit (an atexit callback),
// once per process; elsewhere does nothing.
void arrange_python_host_exit();

}  // namespace c_abi

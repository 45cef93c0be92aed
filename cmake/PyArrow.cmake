# Arrow C++ comes from the pinned pyarrow wheel so that a Python process never
# loads a second libarrow beside pyarrow's.
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pyarrow_out
  RESULT_VARIABLE _pyarrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable with ${Python3_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _pyarrow_out "${_pyarrow_out}")
list(GET _pyarrow_out 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_out 1 PYARROW_LIBRARY_DIR)

foreach(_lib arrow arrow_compute)
  find_library(PYARROW_${_lib}_LIBRARY NAMES ${_lib} PATHS "${PYARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)
  add_library(pyarrow::${_lib} SHARED IMPORTED)
  set_target_properties(pyarrow::${_lib} PROPERTIES
    IMPORTED_LOCATION "${PYARROW_${_lib}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endforeach()

# The wheel's C++ ABI (std::string layout) must match this compiler's: a
# mismatch shows up as an unresolved std::string symbol when linking this probe.
set(_abi_probe "${CMAKE_BINARY_DIR}/pyarrow_abi_probe.cpp")
file(WRITE "${_abi_probe}" [=[
#include <arrow/config.h>
#include <string>
int main() { std::string v = arrow::GetBuildInfo().version_string; return v.empty() ? 1 : 0; }
]=])
try_run(_abi_run_rc _abi_compile_ok
  SOURCES "${_abi_probe}"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PYARROW_INCLUDE_DIR}"
  LINK_LIBRARIES "${PYARROW_arrow_LIBRARY}"
  LINK_OPTIONS "-Wl,-rpath,${PYARROW_LIBRARY_DIR}"
  CXX_STANDARD 23
  COMPILE_OUTPUT_VARIABLE _abi_log)
if(NOT _abi_compile_ok OR NOT _abi_run_rc EQUAL 0)
  message(FATAL_ERROR "the pyarrow wheel's C++ ABI does not match ${CMAKE_CXX_COMPILER}:\n${_abi_log}")
endif()
message(STATUS "Arrow C++ from pyarrow: ${PYARROW_LIBRARY_DIR}")

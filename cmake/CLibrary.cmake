# The C library for drivers outside Python: exports only the kernel_* functions.
# Installed with its header, the Arrow libraries it needs beside it (found
# through $ORIGIN), a pkg-config file and a CMake package configuration.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KERNEL_EXPORT_MAP "${CMAKE_SOURCE_DIR}/src/c_abi/exports.map")
add_library(selvandrix_sql_kernel SHARED "${CMAKE_SOURCE_DIR}/src/c_abi/library_entry.c")
target_link_libraries(selvandrix_sql_kernel PRIVATE
  -Wl,--whole-archive kernel_core -Wl,--no-whole-archive
  -Wl,--version-script=${KERNEL_EXPORT_MAP})
target_link_libraries(selvandrix_sql_kernel PRIVATE
  pyarrow::arrow pyarrow::arrow_compute CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  fmt::fmt "${LZ4_LIBRARY}" Threads::Threads)
target_include_directories(selvandrix_sql_kernel INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include;${CMAKE_BINARY_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
kernel_warnings(selvandrix_sql_kernel)
# Never unloaded: from its load on, the library has an exit handler, and once
# called, threads and process-wide state that must outlive any dlclose.
target_link_options(selvandrix_sql_kernel PRIVATE -Wl,-z,nodelete)
set_target_properties(selvandrix_sql_kernel PROPERTIES
  VERSION "${PROJECT_VERSION}"
  SOVERSION "${PROJECT_VERSION_MAJOR}"
  LINK_DEPENDS "${KERNEL_EXPORT_MAP}"
  BUILD_RPATH "${PYARROW_LIBRARY_DIR}"
  INSTALL_RPATH "$ORIGIN")

install(TARGETS selvandrix_sql_kernel EXPORT selvandrix_sql_kernel_targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT c_library)
install(FILES "${CMAKE_SOURCE_DIR}/include/selvandrix_sql_kernel.h"
  "${CMAKE_BINARY_DIR}/include/selvandrix_sql_kernel_version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT c_library)
# The Arrow libraries under the names the library asks for (their sonames).
foreach(_lib arrow arrow_compute)
  file(REAL_PATH "${PYARROW_${_lib}_LIBRARY}" _soname_file)
  install(FILES "${_soname_file}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT c_library)
endforeach()

# pkg-config: paths relative to the .pc file, so that the installed tree can move.
file(RELATIVE_PATH _pc_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" _pc_prefix "${_pc_prefix}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/selvandrix_sql_kernel.pc.in"
  "${CMAKE_BINARY_DIR}/selvandrix_sql_kernel.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/selvandrix_sql_kernel.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT c_library)

# find_package(selvandrix_sql_kernel) gives the target selvandrix_sql_kernel::selvandrix_sql_kernel.
set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/selvandrix_sql_kernel")
install(EXPORT selvandrix_sql_kernel_targets NAMESPACE selvandrix_sql_kernel::
  FILE selvandrix_sql_kernelTargets.cmake DESTINATION "${_cmake_dir}" COMPONENT c_library)
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/selvandrix_sql_kernelConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/selvandrix_sql_kernelConfig.cmake" INSTALL_DESTINATION "${_cmake_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/selvandrix_sql_kernelConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/selvandrix_sql_kernelConfig.cmake"
  "${CMAKE_BINARY_DIR}/selvandrix_sql_kernelConfigVersion.cmake"
  DESTINATION "${_cmake_dir}" COMPONENT c_library)

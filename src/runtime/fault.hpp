#pragma once
// Failures of the kernel's own work that come as exceptions: the system
// refusing memory (std::bad_alloc) above all. Each becomes an error value of
// the calls it concerns; and a test seam makes chosen points of that work
// throw as if memory had been refused there.
#include <exception>
#include <string_view>

#include "kernel_error/error.hpp"

namespace util::runtime {

// True when `fault` is a refused allocation.
bool is_out_of_memory(const std::exception_ptr& fault) noexcept;

// ResourceExhausted "out of memory while {doing}".
kernel_error::Error out_of_memory(std::string_view doing);

// The error for an exception caught while `doing` something: ResourceExhausted
// "out of memory while {doing}" for a refused allocation, else Internal
// "{doing} failed: {what}".
kernel_error::Error fault_error(const std::exception_ptr& fault, std::string_view doing);

// Test seam: the points of the kernel's own work that a test may make throw
// std::bad_alloc. A test process arms them from outside through the
// environment when the library loads: SELVANDRIX_SQL_KERNEL_FAULT_POINTS=
// "batch_kept=1,task_start=2" (names as below, each with its count).
// Only builds with the tests have them (KERNEL_FAULT_POINTS): in any other
// build no point fails and the environment is not read.
namespace fault_points {
enum class Point {
  TaskStart,      // task_start: a task beginning on its thread, before its work
  DownloadSpawn,  // download_spawn: an external-link result spawning a chunk's download
  ReaderBuild,    // reader_build: an external-link reader being built
  ThreadStart,    // thread_start: a run-time thread being started (refused as EAGAIN, not thrown)
  AnswerBody,     // answer_body: the HTTP client taking a piece of an answer's body
  InlineFetch,    // inline_fetch: an inline result fetching one of its further chunks
  ThreadSetUp,    // thread_set_up: a new kernel thread setting up its thread-local state (refused as ENOMEM)
  BatchKept,      // batch_kept: the Python door keeping a batch it took from the kernel
  DecoderMemory,  // decoder_memory: the chunk decoder's LZ4 taking memory (refused as by its allocator, not thrown)
  CurlHandle,     // curl_handle: libcurl creating a handle: the HTTP client's or a transfer's (it gives none)
  CurlTransfer,   // curl_transfer: libcurl running a transfer (it ends with CURLE_OUT_OF_MEMORY, nothing sent)
  CurlOption,     // curl_option: libcurl copying a transfer's option (it answers CURLE_OUT_OF_MEMORY)
};
inline constexpr const char* FAULT_POINTS_ENV = "SELVANDRIX_SQL_KERNEL_FAULT_POINTS";
#ifdef KERNEL_FAULT_POINTS
// The next `count` passes of `point` fail, once `after` more have passed.
void arm(Point point, int count = 1, int after = 0);
void disarm_all();
// True, taking one from its count, when `point` is armed.
bool take(Point point) noexcept;
#else
constexpr bool take(Point) noexcept { return false; }
#endif
// Throws std::bad_alloc when `point` is armed.
inline void pass(Point point) {
  if (take(point)) throw std::bad_alloc();
}
}  // namespace fault_points

}  // namespace util::runtime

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
// std::bad_alloc.
namespace fault_points {
enum class Point {
  TaskStart,      // a task beginning on its thread, before its work
  DownloadSpawn,  // an external-link result spawning a chunk's download
  ReaderBuild,    // an external-link reader being built
  ThreadStart,    // a run-time thread being started (refused as EAGAIN, not thrown)
  AnswerBody,     // the HTTP client taking a piece of an answer's body
  InlineFetch,    // an inline result fetching one of its further chunks
  ThreadSetUp,    // a new run-time thread setting up its thread-local state (refused as ENOMEM)
};
// The next `count` passes of `point` fail.
void arm(Point point, int count = 1);
void disarm_all();
// True, taking one from its count, when `point` is armed.
bool take(Point point) noexcept;
// Throws std::bad_alloc when `point` is armed.
inline void pass(Point point) {
  if (take(point)) throw std::bad_alloc();
}
}  // namespace fault_points

}  // namespace util::runtime

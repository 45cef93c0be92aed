#pragma once
// A stop token that fires when either of two does: a task's own token (the
// run time shutting down) and the result's cancellation.
#include <stop_token>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace reader::morvelkast {

class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Stop{&source_}), b_(std::move(b), Stop{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // declared first: the callbacks may fire while being built
  std::stop_callback<Stop> a_, b_;
};

// A failure after a stop request was caused by the stop (a closed or released
// result, a run time shutting down): it is logged at debug, others at ERROR.
inline void log_failure(const std::stop_token& stop, std::string message) {
  if (stop.stop_requested()) logging::debug(std::move(message));
  else logging::error(std::move(message));
}

}  // namespace reader::morvelkast

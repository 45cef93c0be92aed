#pragma once
// A stop token that fires when either of two does: a task's own token (the
// run time shutting down) and the result's cancellation.
#include <stop_token>
#include <utility>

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

}  // namespace reader::morvelkast

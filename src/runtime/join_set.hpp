#pragma once
// A set of tasks joined in the order they finish.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace util::runtime {

// Owned by one thread at a time. Dropping the set requests stop on the tasks
// still in it, without waiting for them.
template <typename T>
class JoinSet {
 public:
  JoinSet() = default;
  ~JoinSet() { abort_all(); }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  template <typename F>
  void spawn(const Handle& handle, F&& fn) {
    static_assert(std::is_same_v<typename detail::TaskResultOf<std::decay_t<F>>::type, T>);
    std::uint64_t id = next_id_++;
    {
      // Room for every task's id, so that a finishing task never allocates.
      std::lock_guard lock(finished_->mutex);
      finished_->ids.reserve(tasks_.size() + 1);
    }
    auto on_done = [finished = finished_, id] {
      std::lock_guard lock(finished->mutex);
      finished->ids.push_back(id);
      finished->changed.notify_all();
    };
    auto slot = tasks_.emplace(id, JoinHandle<T>()).first;  // before the task: it may finish at once
    try {
      slot->second = detail::spawn_on(*handle.core(), false, std::forward<F>(fn), std::move(on_done));
    } catch (...) {
      tasks_.erase(slot);
      throw;
    }
  }

  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

  // The outcome of the next task to finish. Nothing when the set is empty or
  // `stop` was requested first. On a run-time thread, tasks still queued get threads at once.
  std::optional<JoinResult<T>> join_next(std::stop_token stop = {}) {
    if (tasks_.empty()) return std::nullopt;
    for (auto& [id, task] : tasks_) task.expedite();  // see TaskStateBase::expedite
    std::uint64_t id;
    {
      std::unique_lock lock(finished_->mutex);
      if (!condition_wait(finished_->changed, lock, std::move(stop), [&] { return !finished_->ids.empty(); }))
        return std::nullopt;
      id = finished_->ids.front();
      finished_->ids.erase(finished_->ids.begin());
    }
    auto node = tasks_.extract(id);
    return node.mapped().get();
  }

  // Requests stop on every task still in the set; they stay in it until joined.
  void abort_all() {
    for (auto& [id, task] : tasks_) task.request_stop();
  }

 private:
  struct Finished {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::uint64_t> ids;  // finished, not joined yet
  };

  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  std::unordered_map<std::uint64_t, JoinHandle<T>> tasks_;
  std::uint64_t next_id_ = 0;
};

}  // namespace util::runtime

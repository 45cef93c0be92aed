#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing.hpp"
#include "runtime/channel.hpp"
#include "runtime/fork.hpp"
#include "runtime/join_set.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/single_flight.hpp"
#include "support/eventually.hpp"
#include "support/fork_child.hpp"
#include "support/refused_memory.hpp"
#include "support/thread_info.hpp"

using namespace std::chrono_literals;
using namespace util::runtime;

namespace {

using test_support::eventually;

// Bounds for "at once" and "finishes at all": far above what a loaded CI machine needs.
constexpr auto kPrompt = 10s;
constexpr auto kLongSleep = 120s;

std::shared_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto runtime = Runtime::create(std::move(options));
  EXPECT_TRUE(runtime.has_value()) << runtime.error().to_string();
  return runtime.value_or(nullptr);
}

std::shared_ptr<Runtime> multi_thread(std::size_t workers) {
  return make_runtime({.thread_name = "rt-test", .worker_threads = workers});
}

std::shared_ptr<Runtime> current_thread() {
  return make_runtime({.thread_name = "rt-current", .flavor = RuntimeFlavor::CurrentThread});
}

using test_support::thread_name;
using test_support::thread_stack_size;

using test_support::count_threads_named;

// A gate that tasks wait on until the test opens it (a cancellable, worker-freeing wait).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    return condition_wait(cv_, lock, std::move(stop), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace

TEST(RuntimeTasks, ValuesVoidAndStopTokenTasks) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  auto value = handle.spawn([] { return 42; });
  std::atomic<bool> ran = false;
  auto nothing = handle.spawn([&] { ran = true; });
  auto stoppable = handle.spawn([](std::stop_token stop) { return stop.stop_possible(); });
  auto blocking = handle.spawn_blocking([] { return std::string("pool"); });

  EXPECT_EQ(value.get(), 42);
  EXPECT_TRUE(nothing.get().has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(stoppable.get(), true);
  EXPECT_EQ(blocking.get(), "pool");
}

TEST(RuntimeTasks, FaultIsCapturedAndTheWorkerLivesOn) {
  auto rt = multi_thread(1);
  auto faulty = rt->handle().spawn([]() -> int { throw std::runtime_error("boom"); });
  auto outcome = faulty.get();
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is_fault());
  try {
    std::rethrow_exception(outcome.error().fault);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(rt->handle().spawn([] { return 7; }).get(), 7);
}

// Arms a point of the allocation-failure seam for the scope's lifetime.
class Armed {
 public:
  explicit Armed(fault_points::Point point, int count = 1) { fault_points::arm(point, count); }
  ~Armed() { fault_points::disarm_all(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

TEST(RuntimeRefusals, MemoryRefusedAsATaskStartsIsItsOutcomeAndTheThreadGoesOn) {
  auto rt = multi_thread(1);
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> ran = false;
  std::atomic<bool> hook_ran = false;
  JoinResult<int> outcome = 0;
  {
    Armed armed(fault_points::Point::TaskStart);
    auto task = rt->handle().spawn([&ran, owned = std::move(owned)] { return ran = true, *owned; },
                                   [&hook_ran] { hook_ran = true; });
    outcome = task.get();
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(eventually([&] { return hook_ran.load(); }));  // run after the outcome is stored
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is_fault());
  auto error = unrun_error(outcome.error(), "dropped");
  EXPECT_EQ(error.code, kernel_error::ErrorCode::ResourceExhausted);
  EXPECT_EQ(error.message_text, "out of memory while running a task");
  EXPECT_EQ(rt->handle().spawn([] { return 7; }).get(), 7);
}

TEST(RuntimeRefusals, ATaskWaitedForThatGetsNoThreadIsRefusedAndTheNextOneRuns) {
  // The only worker runs the waiter, so the task it waits for needs a thread of its own.
  auto rt = make_runtime({.thread_name = "rt-refused", .worker_threads = 1});
  auto handle = rt->handle();
  auto waiter = handle.spawn([handle] {
    std::optional<Armed> armed(std::in_place, fault_points::Point::ThreadStart, 1000);
    auto refused = handle.spawn([] { return 1; });
    refused.wait();
    armed.reset();
    auto outcome = refused.get();
    auto later = handle.spawn([] { return 2; });
    return std::make_pair(std::move(outcome), later.get());
  });
  auto [refused, later] = waiter.get().value();
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is_refused());
  auto error = unrun_error(refused.error(), "dropped");
  EXPECT_EQ(error.code, kernel_error::ErrorCode::ResourceExhausted);
  EXPECT_EQ(error.message_text, "failed to start thread \"rt-refused\": Resource temporarily unavailable");
  EXPECT_EQ(later, 2);
}

// A thread that cannot set up its thread-local state gives up before it takes
// work: its start fails as one the system refused, and the next start works.
TEST(RuntimeRefusals, AThreadRefusedItsThreadLocalStateFailsItsStart) {
  const std::string refused = "failed to start thread \"rt-set-up\": Cannot allocate memory";
  {
    Armed armed(fault_points::Point::ThreadSetUp);
    auto rt = Runtime::create({.thread_name = "rt-set-up", .worker_threads = 1});
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().code, kernel_error::ErrorCode::ResourceExhausted);
    EXPECT_EQ(rt.error().message_text, refused);
  }
  auto rt = make_runtime({.thread_name = "rt-set-up", .worker_threads = 1});
  JoinResult<int> outcome = 0;
  {
    Armed armed(fault_points::Point::ThreadSetUp);
    outcome = rt->handle().spawn_blocking([] { return 1; }).get();  // the blocking pool's first thread
  }
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is_refused());
  EXPECT_EQ(unrun_error(outcome.error(), "dropped").message_text, refused);
  EXPECT_EQ(rt->handle().spawn_blocking([] { return 2; }).get(), 2);
  EXPECT_EQ(rt->handle().spawn([] { return 3; }).get(), 3);
}

// Any kernel thread: refused its set-up, it runs nothing and has ended when
// its start returns; set up, it runs its body under its name.
TEST(RuntimeRefusals, AThreadRunsItsBodyOnlyOnceSetUp) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  std::string ran_as = "not run";
  auto body = [](void* ran_as) -> void* {
    *static_cast<std::string*>(ran_as) = test_support::thread_name();
    return nullptr;
  };
  pthread_t thread;
  {
    Armed armed(fault_points::Point::ThreadSetUp);
    EXPECT_EQ(start_thread(thread, attr, "rt-own-start", body, &ran_as), ENOMEM);
  }
  EXPECT_EQ(ran_as, "not run");
  EXPECT_EQ(test_support::count_threads_named("rt-own-start"), 0);
  ASSERT_EQ(start_thread(thread, attr, "rt-own-start", body, &ran_as), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ran_as, "rt-own-start");
}

TEST(RuntimeTasks, DetachedTaskRunsAndReleasesWhatItOwns) {
  auto rt = multi_thread(2);
  std::promise<void> done;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  rt->handle().spawn([&done, owned = std::move(owned)] { done.set_value(); });  // handle dropped
  ASSERT_EQ(done.get_future().wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(RuntimeTasks, OutcomeIsSeenOnlyAfterTheCallableIsGone) {
  auto rt = multi_thread(1);
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto task = rt->handle().spawn([owned = std::move(owned)] { return *owned; });
  EXPECT_EQ(task.get(), 1);
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTasks, TasksWaitingOnLaterTasksDoNotDeadlockWhenEveryWorkerIsBusy) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  // Four tasks on two workers, each waiting for a task that is spawned only after all of them.
  std::vector<Sender<JoinHandle<int>>> senders;
  std::vector<JoinHandle<int>> outer;
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = channel<JoinHandle<int>>(1);
    senders.push_back(std::move(tx));
    outer.push_back(handle.spawn([rx = std::move(rx)]() mutable {
      auto inner = rx.recv();
      return inner ? *inner->get() * 10 : -1;
    }));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(senders[i].send(handle.spawn([i] { return i; })));
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(outer[i].wait_for(kPrompt)) << "task " << i << " is stuck";
    EXPECT_EQ(outer[i].get(), i * 10);
  }

  // The same through plain waits on tasks spawned from inside.
  std::vector<JoinHandle<int>> nested;
  for (int i = 0; i < 6; ++i)
    nested.push_back(handle.spawn([handle, i] { return *handle.spawn([i] { return i; }).get() + 1; }));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(nested[i].wait_for(kPrompt));
    EXPECT_EQ(nested[i].get(), i + 1);
  }
}

// Every thread a pool may have waits for a task queued behind further waiters:
// the awaited tasks still run, while the waiters beyond the cap wait their turn.
TEST(RuntimeTasks, TasksWaitingOnTasksOfTheirOwnFullPoolDoNotDeadlock) {
  struct Case {
    const char* name;
    bool blocking;  // else the workers
    bool joined_as_set;
  };
  for (auto c : {Case{"blocking pool", true, false}, Case{"workers", false, false},
                 Case{"workers joining a set", false, true}}) {
    SCOPED_TRACE(c.name);
    // Two threads at most in either pool: one worker and one extra, or two blocking ones.
    auto rt = make_runtime({.thread_name = "rt-full", .worker_threads = 1, .max_blocking_threads = c.blocking ? 2u : 1u});
    auto handle = rt->handle();
    auto spawn = [&](auto fn) { return c.blocking ? handle.spawn_blocking(std::move(fn)) : handle.spawn(std::move(fn)); };
    std::atomic<int> waiting = 0;
    std::atomic<int> peak = 0;
    std::vector<JoinHandle<int>> outer;
    for (int i = 0; i < 6; ++i) {
      outer.push_back(spawn([&, i] {
        int now = ++waiting;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
        int value = -1;
        if (c.joined_as_set) {
          JoinSet<int> set;
          set.spawn(handle, [i] { return i; });
          if (auto joined = set.join_next(); joined && *joined) value = **joined + 1;
        } else {
          value = *spawn([i] { return i; }).get() + 1;
        }
        --waiting;
        return value;
      }));
    }
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(outer[i].wait_for(kPrompt)) << "task " << i << " is stuck";
      EXPECT_EQ(outer[i].get(), i + 1);
    }
    EXPECT_LE(peak.load(), 2);
  }
}

TEST(RuntimeTasks, AtMostWorkerCountTasksRunUnblocked) {
  auto rt = multi_thread(2);
  std::atomic<int> active = 0;
  std::atomic<int> peak = 0;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt->handle().spawn([&] {
      int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      auto until = Clock::now() + 20ms;
      while (Clock::now() < until) {}  // busy, not blocked: holds its worker
      --active;
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.get().has_value());
  EXPECT_LE(peak.load(), 2);
}

TEST(RuntimeThreads, WorkersCarryTheirNameAndStackSize) {
  struct Case {
    std::string name;
    std::string expected_name;
    std::size_t stack;
  };
  for (const Case& c : {Case{"kernel-c-abi", "kernel-c-abi", 2u << 20},
                        Case{"qvx-sql-kernel", "qvx-sql-kernel", 16u << 20},
                        Case{"a-name-beyond-fifteen-bytes", "a-name-beyond-f", 0}}) {
    auto rt = make_runtime({.thread_name = c.name, .worker_threads = 2, .stack_size = c.stack});
    auto probe = [] { return std::pair(thread_name(), thread_stack_size()); };
    std::vector<JoinHandle<std::pair<std::string, std::size_t>>> probes;
    probes.push_back(rt->handle().spawn(probe));
    probes.push_back(rt->handle().spawn_blocking(probe));
    for (auto& task : probes) {
      auto [name, stack] = *task.get();
      EXPECT_EQ(name, c.expected_name);
      EXPECT_GE(stack, c.stack) << c.name;
    }
  }

  auto too_small = Runtime::create({.thread_name = "rt-tiny", .stack_size = 1});
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().code, kernel_error::ErrorCode::Internal);
}

TEST(RuntimeThreads, DefaultWorkersFollowTheProcessorsTheThreadMayUse) {
  // A thread restricted like a process under taskset or a container limit.
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  for (int allowed : {1, 2}) {
    if (allowed > CPU_COUNT(&own)) continue;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu = 0; CPU_COUNT(&mask) < allowed; ++cpu)
      if (CPU_ISSET(cpu, &own)) CPU_SET(cpu, &mask);
    std::size_t seen = 0;
    int workers = 0;
    std::thread restricted([&] {
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof mask, &mask), 0);
      seen = usable_processors();
      auto rt = make_runtime({.thread_name = "rt-affine"});
      EXPECT_TRUE(eventually([&] { return count_threads_named("rt-affine") == allowed; }));
      workers = count_threads_named("rt-affine");
    });
    restricted.join();
    EXPECT_EQ(seen, static_cast<std::size_t>(allowed));
    EXPECT_EQ(workers, allowed);
  }
}

TEST(RuntimeThreads, ExtraThreadsRetireWhenIdle) {
  auto rt = make_runtime({.thread_name = "rt-retire", .worker_threads = 1,
                          .thread_keep_alive = 50ms});
  auto handle = rt->handle();
  Gate gate;
  std::vector<JoinHandle<bool>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(handle.spawn([&] { return gate.wait(); }));
  EXPECT_TRUE(eventually([&] { return count_threads_named("rt-retire") >= 4; }));
  gate.open();
  for (auto& task : waiting) EXPECT_EQ(task.get(), true);
  EXPECT_TRUE(eventually([&] { return count_threads_named("rt-retire") == 1; }));
}

// A host may end a kernel thread from inside a task (an interpreter ends a
// thread that asks for its lock while it finalises): that thread ends alone.
// Its task reads as cancelled once what it owned is released; each pool goes
// on with another thread, and the shutdown finds every thread ended.
TEST(RuntimeThreads, AThreadItsHostEndsInsideATaskEndsAlone) {
  auto rt = multi_thread(1);
  auto handle = rt->handle();
  for (bool blocking : {false, true}) {
    auto owned = std::make_shared<int>(0);
    auto ended = blocking ? handle.spawn_blocking([owned] { pthread_exit(nullptr); })
                          : handle.spawn([owned] { pthread_exit(nullptr); });
    ASSERT_TRUE(ended.wait_for(kPrompt)) << "blocking pool: " << blocking;
    auto outcome = ended.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_EQ(owned.use_count(), 1);
    auto next = blocking ? handle.spawn_blocking([] { return 7; }) : handle.spawn([] { return 7; });
    ASSERT_TRUE(next.wait_for(kPrompt)) << "blocking pool: " << blocking;
    EXPECT_EQ(next.get(), 7);
  }
  EXPECT_TRUE(eventually([&] { return handle.tasks_in_flight() == 0; }));
  EXPECT_TRUE(rt->shutdown_timeout(kPrompt));
}

TEST(RuntimeThreads, CurrentRuntimeIsKnownOnItsThreadsOnly) {
  auto rt = multi_thread(1);
  EXPECT_FALSE(is_inside_runtime());
  auto none = Handle::try_current();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, kernel_error::ErrorCode::Internal);

  auto probe = [expected = rt->handle()] {
    auto current = Handle::try_current();
    return is_inside_runtime() && current && *current == expected;
  };
  EXPECT_EQ(rt->handle().spawn(probe).get(), true);
  EXPECT_EQ(rt->handle().spawn_blocking(probe).get(), true);
}

TEST(RuntimeCancellation, StopRequestEndsASleepingTaskAtOnce) {
  auto rt = multi_thread(2);
  std::latch started(1);
  auto sleeper = rt->handle().spawn([&](std::stop_token stop) {
    started.count_down();
    return sleep_for(kLongSleep, stop);
  });
  started.wait();
  auto start = Clock::now();
  sleeper.request_stop();
  ASSERT_TRUE(sleeper.wait_for(kPrompt));
  EXPECT_EQ(sleeper.get(), false);
  EXPECT_LT(Clock::now() - start, kPrompt);

  std::stop_source unstopped;
  EXPECT_TRUE(sleep_for(1ms, unstopped.get_token()));
}

TEST(RuntimeCancellation, StopBeforeStartCancelsWithoutRunning) {
  auto rt = current_thread();
  Gate gate;
  auto busy = rt->handle().spawn([&] { gate.wait(); });
  std::atomic<bool> ran = false;
  auto queued = rt->handle().spawn([&] { ran = true; });
  queued.request_stop();
  ASSERT_TRUE(queued.is_finished());  // without waiting for the busy thread
  auto outcome = queued.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  gate.open();
  EXPECT_TRUE(busy.get().has_value());
  EXPECT_FALSE(ran);
}

TEST(RuntimeCancellation, WaitsEndOnStopOrTimeoutWithoutTheOutcome) {
  auto rt = multi_thread(1);
  Gate gate;
  auto task = rt->handle().spawn([&] { gate.wait(); });
  EXPECT_FALSE(task.wait_for(20ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(task.wait(stop.get_token()));
  EXPECT_FALSE(task.is_finished());
  gate.open();
  EXPECT_TRUE(task.wait_for(kPrompt));
}

// Every length a caller may hand a wait: a short one runs out after at least
// its length; one that reaches past the clock's end never runs out, so only
// the stop request ends it (a deadline that wrapped into the past ended it at once).
TEST(RuntimeCancellation, WaitsTakeEveryLength) {
  struct Case {
    Clock::duration length;
    bool runs_out;
  };
  const Case cases[] = {{0ns, true},
                        {1ns, true},
                        {1ms, true},
                        {Clock::duration::max() - 1ns, false},
                        {Clock::duration::max(), false}};
  auto rt = multi_thread(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length.count() << " ns");
    Gate gate;
    auto task = rt->handle().spawn([&] { gate.wait(); });
    std::stop_source stop;
    // Each wait on its own thread: what it returned, and how long it took.
    auto timed = [&](auto wait) {
      return std::async(std::launch::async, [&, wait] {
        const auto start = Clock::now();
        bool result = wait();
        return std::pair(result, Clock::now() - start);
      });
    };
    auto slept = timed([&] { return sleep_for(c.length, stop.get_token()); });
    auto waited = timed([&] { return task.wait_for(c.length, stop.get_token()); });
    if (!c.runs_out) {
      // Room for a wait that ends at once to show itself; a right one cannot end in any time.
      EXPECT_EQ(slept.wait_for(100ms), std::future_status::timeout);
      EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
      stop.request_stop();
    }
    auto [slept_through, slept_for] = slept.get();
    auto [finished, waited_for] = waited.get();
    EXPECT_EQ(slept_through, c.runs_out);  // false: stopped
    EXPECT_FALSE(finished);
    if (c.runs_out) {
      EXPECT_GE(slept_for, c.length);
      EXPECT_GE(waited_for, c.length);
    }
    gate.open();
    EXPECT_TRUE(task.wait_for(kPrompt));
  }
}

TEST(RuntimeIdle, CountsQueuedRunningAndNestedTasksUntilTheirWorkIsDone) {
  auto rt = current_thread();
  auto handle = rt->handle();
  EXPECT_EQ(handle.tasks_in_flight(), 0u);
  EXPECT_TRUE(handle.wait_idle(Clock::now()));

  Gate release_parent, release_child;
  std::atomic<bool> child_done = false;
  auto parent = handle.spawn([&] {
    release_parent.wait();
    // Detached: only the run time knows it is still going.
    handle.spawn_blocking([&] {
      release_child.wait();
      child_done = true;
    });
  });
  auto queued = handle.spawn([] {});  // behind the parent on the only thread
  auto dropped = handle.spawn([] {});
  EXPECT_EQ(handle.tasks_in_flight(), 3u);
  dropped.request_stop();  // leaves the count when the worker reaches it, without running

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(handle.wait_idle(Clock::now() + kLongSleep, stop.get_token()));
  EXPECT_FALSE(handle.wait_idle(Clock::now()));
  // On its own thread the run time would wait for the waiting task itself.
  auto inside = handle.spawn_blocking([&] { return handle.wait_idle(Clock::now() + kLongSleep); });
  ASSERT_TRUE(inside.wait_for(kPrompt));
  EXPECT_EQ(inside.get(), false);

  release_parent.open();
  ASSERT_TRUE(parent.get().has_value());
  ASSERT_TRUE(queued.get().has_value());
  EXPECT_FALSE(handle.wait_idle(Clock::now()));  // the child still waits
  release_child.open();
  ASSERT_TRUE(handle.wait_idle(Clock::now() + kPrompt));
  EXPECT_TRUE(child_done);  // idle only once the work itself has ended
  EXPECT_EQ(handle.tasks_in_flight(), 0u);
}

TEST(RuntimeShutdown, StopsSleepersCancelsQueuedAndRefusesNewTasks) {
  auto rt = current_thread();
  auto handle = rt->handle();
  std::latch started(2);
  auto sleep_long = [&](std::stop_token stop) {
    started.count_down();
    return sleep_for(kLongSleep, stop);
  };
  auto sleeper = handle.spawn(sleep_long);
  auto blocking_sleeper = handle.spawn_blocking(sleep_long);
  auto queued = handle.spawn([] { return 1; });  // behind the sleeper on the only thread
  started.wait();

  auto start = Clock::now();
  EXPECT_TRUE(rt->shutdown_timeout(kPrompt));
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(sleeper.get(), false);
  EXPECT_EQ(blocking_sleeper.get(), false);
  auto cancelled = queued.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());

  EXPECT_TRUE(handle.is_shutdown());
  auto late = handle.spawn([] { return 2; });
  ASSERT_TRUE(late.is_finished());
  EXPECT_TRUE(late.get().error().is_cancelled());
}

TEST(RuntimeShutdown, BoundedWaitLeavesAHungTaskBehind) {
  auto rt = multi_thread(1);
  auto gate = std::make_shared<Gate>();
  std::latch started(1);
  auto hung = rt->handle().spawn([gate, &started] {
    started.count_down();
    gate->wait();  // ignores stop requests
  });
  started.wait();
  auto start = Clock::now();
  EXPECT_FALSE(rt->shutdown_timeout(100ms));
  EXPECT_LT(Clock::now() - start, kPrompt);
  gate->open();
  EXPECT_TRUE(hung.wait_for(kPrompt));
  EXPECT_TRUE(rt->shutdown_timeout(kPrompt));
}

// A thread's end runs the clean-up of what libraries keep for it (here a
// key's destructor, as OpenSSL's); a shutdown that waited for the threads
// waited for that too, so the libraries may be torn down after it.
TEST(RuntimeShutdown, WaitsUntilItsThreadsThreadExitCleanUpIsOver) {
  static std::atomic<int> cleaned_up{0};
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, [](void*) {
              std::this_thread::sleep_for(200ms);
              ++cleaned_up;
            }), 0);
  int before = cleaned_up.load();
  auto rt = multi_thread(2);
  std::latch both(2);  // one task on each worker
  auto use = [&] {
    pthread_setspecific(key, &key);
    both.arrive_and_wait();
  };
  auto first = rt->handle().spawn(use);
  auto second = rt->handle().spawn(use);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(rt->shutdown_timeout(kPrompt));
  EXPECT_EQ(cleaned_up.load() - before, 2);
  pthread_key_delete(key);
}

TEST(RuntimeShutdown, ReleaseOnItsOwnThreadDoesNotWaitForItself) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  // The task holds the last owner and releases it on a worker thread.
  auto last = handle.spawn([owner = std::move(rt)]() mutable {
    owner.reset();
    return is_inside_runtime();
  });
  ASSERT_TRUE(last.wait_for(kPrompt));
  EXPECT_EQ(last.get(), true);
  EXPECT_TRUE(handle.is_shutdown());
}

// Clean-up work (a close, a delete) under way when the last owner goes, or
// when the process ends, is let finish; other work is stopped.
TEST(RuntimeShutdown, CleanupUnderWayGetsItsGraceOtherWorkIsStopped) {
  auto rt = multi_thread(2);
  std::atomic<int> cleanups_done{0};
  std::atomic<bool> plain_done{false};
  std::latch started(2);
  rt->handle().spawn_cleanup([&](std::stop_token stop) {
    started.count_down();
    if (sleep_for(200ms, stop)) ++cleanups_done;
  });
  rt->handle().spawn([&](std::stop_token stop) {
    started.count_down();
    plain_done = sleep_for(kLongSleep, stop);
  });
  started.wait();
  rt.reset();
  EXPECT_EQ(cleanups_done.load(), 1);
  EXPECT_FALSE(plain_done.load());

  auto other = multi_thread(1);
  other->handle().spawn_cleanup([&](std::stop_token stop) {
    if (sleep_for(200ms, stop)) ++cleanups_done;
  });
  EXPECT_TRUE(wait_for_cleanups(kPrompt));
  EXPECT_EQ(cleanups_done.load(), 2);
  // A dropped clean-up task counts no more.
  other->shutdown();
  other->handle().spawn_cleanup([](std::stop_token) {});
  EXPECT_TRUE(wait_for_cleanups(0s));
}

TEST(RuntimeBlockOn, FromAPlainThreadRunsHereWithTheHandleCurrent) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  auto caller = std::this_thread::get_id();
  auto value = block_on_in_runtime(handle, [&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(is_inside_runtime());
    EXPECT_TRUE(sleep_for(5ms, {}));
    return *Handle::try_current()->spawn([] { return 20; }).get() + 1;
  });
  EXPECT_FALSE(is_inside_runtime());
  EXPECT_EQ(value, 21);

  // A Result is passed through unwrapped; void becomes Status.
  Result<int> failed = block_on_in_runtime(handle, []() -> Result<int> {
    return Err(kernel_error::Error::timeout().message("slow"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message_text, "slow");
  Status done = block_on_in_runtime(handle, [] {});
  EXPECT_TRUE(done.has_value());
}

TEST(RuntimeBlockOn, FromEveryWorkerWaitingOnTasksOfTheSameRuntime) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  std::vector<JoinHandle<Result<int>>> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(handle.spawn([handle, i] {
      return block_on_in_runtime(handle, [&] {
        // A nested call runs directly.
        return block_on_current_runtime([&] { return *handle.spawn([i] { return i; }).get() * 2; });
      });
    }));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(blockers[i].wait_for(kPrompt)) << "blocked worker " << i << " never finished";
    EXPECT_EQ(**blockers[i].get(), i * 2);
  }
}

TEST(RuntimeBlockOn, RefusedOnACurrentThreadRuntime) {
  auto rt = current_thread();
  std::atomic<bool> ran = false;
  auto refused = rt->handle().spawn([&] { return block_on_current_runtime([&] { ran = true; }); });
  auto outcome = refused.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code, kernel_error::ErrorCode::Internal);
  EXPECT_EQ(outcome->error().message_text, "can call blocking only when running on the multi-threaded runtime");
  EXPECT_FALSE(ran);

  // From a plain thread a current-thread handle serves; without a handle there is nothing to run on.
  EXPECT_EQ(block_on_in_runtime(rt->handle(), [] { return 3; }), 3);
  EXPECT_FALSE(block_on_current_runtime([] { return 1; }).has_value());
}

TEST(RuntimeSync, SemaphorePermitsComeBackWhenReleased) {
  auto rt = multi_thread(2);
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available_permits(), 0u);

  auto waiter = rt->handle().spawn([semaphore] { return semaphore.acquire().has_value(); });
  EXPECT_FALSE(waiter.wait_for(20ms));
  first.reset();
  EXPECT_EQ(waiter.get(), true);
  EXPECT_EQ(semaphore.available_permits(), 1u);  // the task's permit went with it

  auto moved = std::move(*second);  // a moved permit is given back once
  second.reset();
  EXPECT_EQ(semaphore.available_permits(), 1u);

  auto held = semaphore.try_acquire();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(semaphore.acquire(stop.get_token()).has_value());
}

TEST(RuntimeSync, BoundedChannelHandsOverInOrderAndReportsClosing) {
  auto rt = multi_thread(2);
  {
    auto [tx, rx] = channel<int>(1);
    auto producer = rt->handle().spawn([tx = std::move(tx)]() mutable {
      return tx.send(1) && tx.send(2) && tx.send(3);
    });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(producer.get(), true);
    EXPECT_EQ(rx.recv(), std::nullopt);  // the only sender went with the task
  }
  {
    auto [tx, rx] = channel<std::string>(1);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(tx.send("a"));
    EXPECT_FALSE(tx.send("b", stopped.get_token()));  // full
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(stopped.get_token()), std::nullopt);  // empty, sender alive
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("c"));
  }
  {
    // A task dropped before it ran closes the channel it was to send on.
    auto single = current_thread();
    Gate gate;
    auto busy = single->handle().spawn([&] { gate.wait(); });
    auto [tx, rx] = channel<int>(1);
    single->handle().spawn([tx = std::move(tx)]() mutable { tx.send(1); });
    single->shutdown_timeout(0s);
    gate.open();
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

TEST(RuntimeSync, JoinSetYieldsTasksInTheOrderTheyFinish) {
  auto rt = multi_thread(2);
  auto handle = rt->handle();
  JoinSet<int> set;
  Gate gate_a, gate_b;
  set.spawn(handle, [&] { return gate_a.wait() ? 0 : -1; });
  set.spawn(handle, [&] { return gate_b.wait() ? 1 : -1; });
  set.spawn(handle, []() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(set.size(), 3u);

  auto fault = set.join_next();
  ASSERT_TRUE(fault && !fault->has_value());
  EXPECT_TRUE(fault->error().is_fault());
  gate_b.open();
  EXPECT_EQ(set.join_next(), 1);
  gate_a.open();
  EXPECT_EQ(set.join_next(), 0);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(RuntimeSync, DroppingAJoinSetStopsItsTasks) {
  auto rt = multi_thread(2);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    JoinSet<bool> set;
    for (int i = 0; i < 4; ++i)
      set.spawn(rt->handle(), [alive](std::stop_token stop) { return sleep_for(kLongSleep, stop); });
    alive.reset();
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(set.join_next(stopped.get_token()).has_value());
    EXPECT_EQ(set.size(), 4u);
  }
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));  // every task ended or was cancelled
}

TEST(RuntimeSync, SingleFlightLetsOneLeadAndWakesEveryWaiterWhenItLands) {
  auto rt = multi_thread(2);
  SingleFlight flight;
  auto guard = flight.try_start();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(flight.in_flight());
  EXPECT_FALSE(flight.try_start());  // copies share the flight
  EXPECT_FALSE(SingleFlight(flight).try_start());

  std::vector<JoinHandle<bool>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(rt->handle().spawn([flight] { return flight.wait_landed() && !flight.in_flight(); }));
  // The guard lands the flight from wherever it went, here a blocking task.
  auto lander = rt->handle().spawn_blocking([guard = std::move(*guard)] {});
  guard.reset();
  ASSERT_TRUE(lander.get());
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), true);
  EXPECT_TRUE(flight.wait_landed());
  EXPECT_TRUE(flight.try_start());  // a new flight once the last one landed
}

TEST(RuntimeSync, SingleFlightWaitEndsOnStopOrDeadline) {
  SingleFlight flight;
  auto guard = flight.try_start();
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(flight.wait_landed(stop.get_token()));
  EXPECT_FALSE(flight.wait_landed({}, Clock::now()));
  EXPECT_TRUE(flight.in_flight());
}

TEST(RuntimeSpans, TasksCarryTheSpansOfTheirSpawner) {
  auto rt = multi_thread(1);
  auto capture = logging::testing::capture();
  logging::Span span(logging::Level::Info, logging::KERNEL_TARGET, "statement", {{"query_id", "q-1"}});
  JoinHandle<void> task;
  {
    logging::SpanGuard entered(span);
    task = rt->handle().spawn([] { logging::info("inside the task"); });
  }
  logging::info("outside");
  ASSERT_TRUE(task.get().has_value());

  std::vector<std::string> inside, outside;
  for (const auto& event : capture.events()) {
    bool has_span = std::ranges::any_of(event.fields, [](const logging::Field& f) {
      return f.name == "query_id" && f.text == "q-1";
    });
    (has_span ? inside : outside).push_back(event.message);
  }
  EXPECT_THAT(inside, testing::ElementsAre("inside the task"));
  EXPECT_THAT(outside, testing::ElementsAre("outside"));
}

namespace {

// The exit stops the run times from an exit handler, where a throw ends the
// process: that stop needs no memory.
void finish_the_exit_without_memory() {
  auto runtime = Runtime::create({.thread_name = "exit-test", .worker_threads = 2});
  if (!runtime) _exit(2);
  // The process's clean-up count is made before memory is refused.
  (*runtime)->handle().spawn_cleanup([](std::stop_token) {});
  if (!wait_for_cleanups(std::chrono::seconds(20))) _exit(5);
  bool finished = false;
  {
    test_support::RefusedMemory refused;
    try {
      finished = finish_at_exit();
    } catch (...) {
      _exit(3);
    }
  }
  _exit(finished ? 0 : 4);
}

TEST(RuntimeExitDeathTest, TheExitStopsTheRunTimesWithoutMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(finish_the_exit_without_memory(), ::testing::ExitedWithCode(0), "");
}

// In a fresh process, the first critical section is entered with memory
// refused, as from a destructor (a throw there ends the process); sections and
// a fork after it work as usual.
void first_critical_section_without_memory() {
  alarm(20);  // a hang ends the child with SIGALRM
  try {
    test_support::RefusedMemory refused;
    util::runtime::fork::CriticalSection section;
  } catch (...) {
    _exit(2);
  }
  util::runtime::fork::CriticalSection outer;
  { util::runtime::fork::CriticalSection nested; }
  _exit(test_support::forked_child_exits_cleanly([] { util::runtime::fork::CriticalSection in_child; }) ? 0 : 3);
}

TEST(ForkGateDeathTest, TheFirstSectionNeedsNoMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_critical_section_without_memory(), ::testing::ExitedWithCode(0), "");
}

struct ForkProbe {
  int value = 0;
};

std::atomic<bool> g_refuse_in_forked_child{false};

// Memory refused in the child from its first fork handler on (the libraries'
// own handlers registered before run as usual): the child lives and has a
// fresh object without asking for memory; the parent keeps its own.
TEST(PerProcessTest, AForkedChildHasAFreshOneWithoutAskingForMemory) {
  static const bool refusing_handler = pthread_atfork(nullptr, nullptr, [] {
    if (g_refuse_in_forked_child) test_support::RefusedMemory::arm();
  }) == 0;
  ASSERT_TRUE(refusing_handler);
  util::runtime::fork::per_process<ForkProbe>().value = 7;
  g_refuse_in_forked_child = true;
  const pid_t child = ::fork();
  g_refuse_in_forked_child = false;
  if (child == 0) {
    try {
      _exit(util::runtime::fork::per_process<ForkProbe>().value == 0 ? 0 : 3);
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(util::runtime::fork::per_process<ForkProbe>().value, 7);
}

}  // namespace

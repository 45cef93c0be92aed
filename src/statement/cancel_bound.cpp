/*
 * Bounds a wait on a statement after a cancel is asked for. CancelBound's token stops with the
 * outer stop, or once a grace has passed after the cancel request, through a blocking timer task
 * on the run time. warn_unconfirmed and close_unconfirmed log an expired bound, and the second
 * closes the statement in the background. State lives in a shared State so the callbacks and the
 * timer outlive nothing they use.
 */
#include "statement/cancel_bound.hpp"

#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "session/session.hpp"
#include "statement/executed.hpp"
#include "util/catch_all.hpp"

namespace statement::cancel_bound {

CancelBound::CancelBound(const util::runtime::Handle& runtime, std::stop_token cancel_requested,
                         std::chrono::nanoseconds grace, std::stop_token stop)
    : runtime_(runtime), grace_(grace) {
  // The outer stop is forwarded first; the callbacks capture the shared State, not `this`.
  forward_stop_.emplace(std::move(stop), [state = state_] { state->wait.request_stop(); });
  // If the cancel was already requested, the stop_callback runs start_timer at once, inside this
  // constructor.
  on_cancel_requested_.emplace(std::move(cancel_requested), [this] { start_timer(); });
}

CancelBound::CancelBound(const session::SessionInner& session, std::stop_token cancel_requested, std::stop_token stop)
    : CancelBound(session.runtime, std::move(cancel_requested), session.transport->poll_config().cancel_grace,
                  std::move(stop)) {}

CancelBound::~CancelBound() {
  // Destroying a stop_callback blocks while its callback runs on another thread, so `timer_` is
  // settled before the lock is taken.
  on_cancel_requested_.reset();  // waits for a start_timer under way
  std::lock_guard lock(timer_mutex_);
  if (timer_) {
    timer_->request_stop();
    // The timer is asked to stop and then joined, so it never runs after this object is gone.
    timer_->wait();
  }
}

void CancelBound::start_timer() {
  // Without a timer nothing would end the wait: it ends at once, unconfirmed.
  auto expire = [state = state_] {
    state->expired.store(true);
    state->wait.request_stop();
  };
  // Runs on the thread that asks for the cancel; nothing may escape it.
  try {
    std::lock_guard lock(timer_mutex_);
    timer_ = runtime_.spawn_blocking(
        [unless_run = util::runtime::UnlessRun(expire), expire, grace = grace_](std::stop_token done) mutable {
          unless_run.ran();
          // Expires only when the sleep reports that the full grace passed; a stop from the
          // destructor skips it.
          if (util::runtime::sleep_for(grace, done)) expire();
        });
    timer_->expedite();  // the wait it bounds depends on it
  } KERNEL_CATCH_ALL {
    expire();
  }
}

void warn_unconfirmed(const std::string& statement_id) {
  logging::warn("the service did not confirm the cancel in time; the wait ends and the statement is closed in the "
                "background",
                {{"statement_id", statement_id}});
}

void close_unconfirmed(const session::SessionInner& session, const std::string& statement_id) {
  warn_unconfirmed(statement_id);
  executed::spawn_close_statement(session, statement_id,
                                  "background close of a statement whose cancel was not confirmed failed; "
                                  "server-side resource reclaimed when the session closes");
}

}  // namespace statement::cancel_bound

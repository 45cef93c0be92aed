#pragma once
// The per-provider holder of an OAuth token: hands out fresh tokens, renews a
// stale one in the background and an expired or missing one while the caller
// waits, with at most one refresh of a store in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "auth/oauth/token.hpp"
#include "runtime/single_flight.hpp"
#include "util/result.hpp"

namespace auth::oauth::token_store {

// Obtains a new token; may block. It owns copies of everything it needs, since
// a stale token's renewal runs it on another thread.
using RefreshStep = std::move_only_function<Result<token::OAuthToken>()>;

// Clears the `refreshing` flag when released, however the refresh ended, and
// wakes the callers waiting for it.
using RefreshGuard = util::runtime::FlightGuard;

// After a background renewal fails, the stale token serves this long before
// another renewal starts, so that callers do not send the identity provider
// one token request each while it refuses them.
inline constexpr std::chrono::seconds kRenewalRetryDelay{30};

class TokenStore {
 public:
  // An empty store. `clock` gives the time that freshness is judged against.
  explicit TokenStore(token::UtcClock clock = token::utc_now);

  // A copy of a usable token. Fresh: at once. Stale: at once, after starting a
  // renewal on the blocking pool of the run time current on this thread (when
  // none is current, the token is renewed once it has expired; within
  // kRenewalRetryDelay of a failed renewal, none starts). Expired or
  // empty: refreshed on this thread, or, while another refresh runs, whatever
  // that refresh left. A wait for another refresh ends early, with a
  // Cancelled error, when `stop` is requested.
  Result<token::OAuthToken> get_or_refresh(RefreshStep refresh, std::stop_token stop = {});
  // The same, but a stale token is renewed with `renew`, so `renew` starts
  // only while the token held is still valid and `refresh` only when none is.
  Result<token::OAuthToken> get_or_refresh(RefreshStep refresh, RefreshStep renew, std::stop_token stop = {});

  // Waits until no refresh runs, then gives the token held, whatever its age.
  // Cancelled when `stop` is requested first.
  Result<token::OAuthToken> wait_for_refresh(std::stop_token stop = {}) const;

  // The token held, whatever its age, without waiting for a refresh.
  std::optional<token::OAuthToken> current() const;

  // "TokenStore { token: ..., refreshing: ... }" with the token redacted.
  std::string debug_string() const;

 private:
  struct Slot {
    static constexpr std::int64_t kAnyTime = std::numeric_limits<std::int64_t>::min();

    mutable std::shared_mutex mutex;
    std::optional<token::OAuthToken> token;
    // No background renewal starts before this instant (nanoseconds since the
    // epoch); set when one fails, cleared when a token is stored.
    std::atomic<std::int64_t> renew_not_before{kAnyTime};

    void store(token::OAuthToken renewed);
    bool may_renew(token::UtcTime now) const;
  };

  Result<token::OAuthToken> refresh_now(RefreshStep& refresh, RefreshGuard guard);
  void renew_in_background(RefreshStep refresh, RefreshGuard guard);

  std::shared_ptr<Slot> token_ = std::make_shared<Slot>();
  util::runtime::SingleFlight refreshing_;
  token::UtcClock clock_;
};

}  // namespace auth::oauth::token_store

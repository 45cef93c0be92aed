#include "auth/oauth/token_store.hpp"

#include <fmt/format.h>

#include "client/http/error.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace auth::oauth::token_store {

using token::OAuthToken;

TokenStore::TokenStore(token::UtcClock clock) : clock_(std::move(clock)) {}

void TokenStore::Slot::store(OAuthToken renewed) {
  std::unique_lock lock(mutex);
  token = std::move(renewed);
  renew_not_before = kAnyTime;
}

bool TokenStore::Slot::may_renew(token::UtcTime now) const {
  return now.time_since_epoch().count() >= renew_not_before.load();
}

std::optional<OAuthToken> TokenStore::current() const {
  std::shared_lock lock(token_->mutex);
  return token_->token;
}

Result<OAuthToken> TokenStore::get_or_refresh(RefreshStep refresh, std::stop_token stop) {
  return get_or_refresh(std::move(refresh), nullptr, std::move(stop));
}

Result<OAuthToken> TokenStore::get_or_refresh(RefreshStep refresh, RefreshStep renew, std::stop_token stop) {
  auto held = current();
  auto now = clock_();
  auto fresh = [&] { return held && !held->is_expired(now) && !held->is_stale(now); };
  auto usable = [&] { return held && !held->is_expired(now); };
  if (fresh()) return *held;
  // Stale, but a renewal failed a short while ago: no new one yet.
  if (usable() && !token_->may_renew(now)) return *held;

  auto flight = refreshing_.try_start();
  if (!flight) {
    if (usable()) return *held;  // stale: the running refresh renews it
    return wait_for_refresh(std::move(stop));
  }
  RefreshGuard guard = std::move(*flight);
  // A refresh that ended since the first look may have stored a new token, or failed.
  held = current();
  now = clock_();
  if (fresh()) return *held;
  if (usable()) {
    if (token_->may_renew(now))
      renew_in_background(renew ? std::move(renew) : std::move(refresh), std::move(guard));
    return *held;
  }
  return refresh_now(refresh, std::move(guard));
}

Result<OAuthToken> TokenStore::refresh_now(RefreshStep& refresh, [[maybe_unused]] RefreshGuard guard) {
  auto renewed = refresh();
  if (!renewed) return Err(std::move(renewed).error());
  token_->store(*renewed);
  return renewed;
}

void TokenStore::renew_in_background(RefreshStep refresh, RefreshGuard guard) {
  auto runtime = util::runtime::Handle::try_current();
  if (!runtime) return;  // the guard clears the flag; the token is renewed once it expires
  // The task holds the slot weakly: once the store is gone, nothing is fetched
  // or kept for it. The guard travels with the task, so even a task cancelled
  // before it ran clears the flag.
  runtime->spawn_blocking([slot = std::weak_ptr<Slot>(token_), refresh = std::move(refresh), clock = clock_,
                           guard = std::move(guard)]() mutable {
    if (slot.expired()) return;
    auto renewed = refresh();
    auto live = slot.lock();
    if (!live) return;
    if (renewed) {
      live->store(std::move(*renewed));
      return;
    }
    // The stale token stays until it expires; the next renewal waits a while.
    live->renew_not_before = (clock() + kRenewalRetryDelay).time_since_epoch().count();
  });
}

Result<OAuthToken> TokenStore::wait_for_refresh(std::stop_token stop) const {
  if (!refreshing_.wait_landed(std::move(stop))) return Err(client::http::request_cancelled());
  auto held = current();
  if (!held)
    return Err(kernel_error::Error::invalid_argument().message("token refresh failed: no token available after refresh"));
  return std::move(*held);
}

std::string TokenStore::debug_string() const {
  auto held = current();
  return fmt::format("TokenStore {{ token: {}, refreshing: {} }}",
                     util::text::debug_optional(held, [](const auto& token) { return token.debug_string(); }),
                     refreshing_.in_flight());
}

}  // namespace auth::oauth::token_store

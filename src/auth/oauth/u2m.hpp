#pragma once
// The browser login (user to machine): the OAuth 2.0 authorization-code grant
// with PKCE (S256) and a random state, through the user's browser and the
// loopback callback listener; tokens are renewed with the refresh token kept
// in the encrypted token cache, or else with the one of the current login.
// A public client: a client id, no secret.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oauth/token.hpp"
#include "auth/oauth/token_store.hpp"
#include "auth/provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/single_flight.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::u2m {

// What one login or refresh needs; every refresh step owns a copy.
struct LoginSettings {
  std::string host;  // the workspace URL; part of the token-cache key
  std::string client_id;
  std::string token_endpoint;  // also kept in the cache record: its refresh token goes nowhere else
  std::string auth_endpoint;
  std::vector<std::string> scopes;
  std::vector<std::uint16_t> callback_ports;
  std::chrono::nanoseconds callback_timeout{};
  bool open_browser = true;
  std::optional<std::string> cache_passphrase;  // secret; absent: no token cache
};

struct Pkce {
  std::string verifier;   // 32 random bytes, unpadded base64url (43 characters); secret
  std::string challenge;  // unpadded base64url SHA-256 of the verifier
};

Result<Pkce> make_pkce();
std::string s256_challenge(std::string_view verifier);

// The endpoint with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri and scope (left out when there are no
// scopes) appended to any query it has, form-encoded (a space as '+').
std::string authorization_url(std::string_view auth_endpoint, std::string_view client_id, std::string_view state,
                              std::string_view code_challenge, std::string_view redirect_uri,
                              const std::vector<std::string>& scopes);

// The desktop's URL opener, started with the URL as its only argument (never
// through a shell), standard input, output and error on /dev/null and no other
// descriptor of the process. Nobody waits for it: ended() looks without
// waiting, and one still running when its owner goes is reaped in the
// background once it ends.
class BrowserLauncher {
 public:
  // The failure's description when it cannot be started.
  static std::expected<BrowserLauncher, std::string> start(const std::string& url);

  BrowserLauncher(BrowserLauncher&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)) {}
  BrowserLauncher& operator=(BrowserLauncher&&) = delete;
  ~BrowserLauncher();

  // Nothing while it runs. Once it has ended (it is reaped then): nothing
  // wrong, or the failure's description when it did not exit successfully.
  std::optional<std::expected<void, std::string>> ended();

 private:
  BrowserLauncher(pid_t pid, util::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t pid_ = 0;         // 0 once reaped
  util::UniqueFd pidfd_;  // names this very process, where the system has pidfds
};

// Refresh tokens the identity provider refused for good (the OAuth error
// "invalid_grant"), remembered so that none is sent again; shared by one
// provider's refresh steps. Only their digests are kept.
class RefusedRefreshTokens {
 public:
  // The description of the token's refusal, when it was refused.
  std::optional<std::string> refusal(std::string_view refresh_token) const;
  void add(std::string_view refresh_token, std::string description);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> refused_;
};

// Whether the description of a refused token request names the OAuth error
// "invalid_grant": the grant itself is void, and sending it again cannot help.
bool names_invalid_grant(std::string_view description);

// What the Sessions of one login (host, client id, scopes and token endpoint)
// share in this process: one renewal at a time, and what the last one gave.
class SharedLogin {
 public:
  // The process's record of this login, made at first use; it lives while a
  // provider of the login holds it.
  static std::shared_ptr<SharedLogin> of(const LoginSettings& settings);

  // Held around a renewal; the others wait for it to land.
  util::runtime::SingleFlight flight;

  // How many renewals have succeeded so far.
  std::uint64_t renewals() const;
  // The token of the latest renewal, when one succeeded after `renewals()`
  // gave `seen`.
  std::optional<token::OAuthToken> renewed_since(std::uint64_t seen) const;
  // The refresh token to renew with instead of `held`, when a renewal in
  // this process has already spent `held` and was answered a new one.
  std::optional<std::string> successor(std::string_view held) const;
  void renewed(std::string_view spent_refresh_token, const token::OAuthToken& token);
  // True the first time only: a lock that cannot be made is reported once.
  bool first_lock_warning();

 private:
  mutable std::mutex mutex_;
  std::uint64_t renewals_ = 0;
  std::optional<token::OAuthToken> latest_;
  std::deque<std::array<std::uint8_t, 32>> spent_;  // digests, the newest last
  bool lock_warned_ = false;
};

// Writes the token to the cache when there is a pass phrase.
void save_to_cache(const std::optional<std::string>& passphrase, const LoginSettings& settings,
                   const token::OAuthToken& token);

// One refresh step. With a refresh token held, it waits for a renewal of the
// same login in this process that runs, and takes its token. Else, with the
// cache, it locks the cache file (waiting at most the request timeout) and
// reads it again: a token there that is not stale is used as it is, and its
// refresh token is the one to renew with. Otherwise the refresh token is
// `held_refresh_token`, that of the current token (or the one that replaced
// it in this process). A refusal with invalid_grant reads the cache once
// more: a still valid token, or another refresh token, there means another
// program renewed first. Without a refresh token, or when the held one fails,
// an `interactive` step logs in through the browser (holding no lock) and any
// other fails: a renewal while the token is still valid never opens the
// browser. A refresh token in `refused` is not sent: it fails at once as it
// failed before.
Result<token::OAuthToken> authorize_or_refresh(const LoginSettings& settings,
                                               const client::http::SelvandrixHttpClient& http_client,
                                               const std::optional<std::string>& held_refresh_token,
                                               bool interactive, RefusedRefreshTokens& refused,
                                               SharedLogin& shared, std::stop_token stop = {});

class AuthorizationCodeProvider final : public AuthProvider {
  struct Private {};

 public:
  // Discovers the endpoints (always: the authorization endpoint is only known
  // from there; a given `token_endpoint` replaces the discovered one) and
  // seeds the token store from the cache. Opens no browser.
  static Result<std::shared_ptr<AuthorizationCodeProvider>> new_with_full_config(
      std::string_view workspace_url, std::string client_id, std::vector<std::string> scopes,
      std::vector<std::uint16_t> callback_ports, std::chrono::nanoseconds callback_timeout,
      std::optional<std::string> token_endpoint, bool open_browser, std::optional<std::string> cache_passphrase,
      const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop = {});

  // Keeps the run time current on the calling thread for its logins and only
  // a weak reference to the HTTP client, which owns this provider.
  AuthorizationCodeProvider(Private, LoginSettings settings,
                            std::weak_ptr<client::http::SelvandrixHttpClient> http_client);

  // Neither the token nor the pass phrase is shown.
  std::string debug_description() const override;
  // "Bearer " and the access token; may run a login or refresh first.
  Result<std::string> get_auth_header() override;

  const LoginSettings& settings() const { return *settings_; }

 private:
  std::shared_ptr<const LoginSettings> settings_;  // shared with the refresh steps
  std::shared_ptr<token_store::TokenStore> token_store_ = std::make_shared<token_store::TokenStore>();
  std::shared_ptr<RefusedRefreshTokens> refused_ = std::make_shared<RefusedRefreshTokens>();
  std::shared_ptr<SharedLogin> shared_;
  std::weak_ptr<client::http::SelvandrixHttpClient> http_client_;
  std::optional<util::runtime::Handle> runtime_handle_;
};

}  // namespace auth::oauth::u2m

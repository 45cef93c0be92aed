#pragma once
// The provider every session installs: it wraps the configured provider and
// exchanges a bearer JWT issued by another identity provider for a token of
// the workspace, remembering the last exchange. An exchange fails a request
// only when memory was refused to it; whatever else goes wrong, the original
// token is sent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/oauth/token.hpp"
#include "auth/provider.hpp"
#include "util/json/reader.hpp"
#include "util/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/single_flight.hpp"

namespace client::http { class SelvandrixHttpClient; }

namespace auth::oauth::jwt {

// The part of a JWT payload the federation layer reads.
struct Claims {
  std::optional<std::string> iss;
};

// The unverified "iss" claim of a JWT: none when the text is not a JWT whose
// payload is base64url (no padding) JSON with a non-empty string issuer. The
// signature is never checked; the issuer only steers the choice to exchange.
std::optional<std::string> issuer(std::string_view token);

}  // namespace auth::oauth::jwt

namespace auth::oauth::federation {

// The lower-cased host of a URL text ("https://" is assumed when it has no
// "://"); nothing when it has none. Refused memory is ResourceExhausted.
Result<std::optional<std::string>> host_of(std::string_view text);

std::string default_token_type();

// The answer of the token-exchange endpoint.
struct ExchangeResponse {
  std::string access_token;
  std::string token_type;  // "Bearer" when absent
  std::int64_t expires_in = 3600;
};

struct CacheEntry {
  std::string foreign_token;  // exactly as it followed "Bearer "
  token::OAuthToken exchanged_token;
};

class FederationProvider final : public AuthProvider {
  struct Private {};

 public:
  // Keeps the run time current on the calling thread for the exchanges, and
  // only a weak reference to the HTTP client, which owns this provider.
  // `clock` judges how long cached tokens remain valid.
  static std::shared_ptr<FederationProvider> new_(std::shared_ptr<AuthProvider> inner, std::string_view workspace_url,
                                                  std::optional<std::string> identity_federation_client_id,
                                                  std::weak_ptr<client::http::SelvandrixHttpClient> http_client,
                                                  token::UtcClock clock = token::utc_now);

  FederationProvider(Private, std::shared_ptr<AuthProvider> inner, std::string_view workspace_url,
                     std::optional<std::string> identity_federation_client_id,
                     std::weak_ptr<client::http::SelvandrixHttpClient> http_client, token::UtcClock clock);

  // Neither the inner provider nor the cache is shown.
  std::string debug_description() const override;
  // The inner provider's value, or "Bearer " and the exchanged token. Errors:
  // the inner provider's, and ResourceExhausted for an exchange refused memory
  // (nothing is remembered of it).
  Result<std::string> get_auth_header() override;
  // The inner provider's, unchanged.
  Result<HeaderList> extra_headers() override;

 private:
  Result<std::string> exchanged_or_original(const std::string& token);
  Result<std::string> lead_exchange(const std::string& token, util::runtime::FlightGuard flight);
  std::string follow_exchange(const std::string& token) const;
  Result<token::OAuthToken> exchange(const std::string& token) const;
  std::optional<std::string> cached_for(std::string_view token) const;
  void store(const std::string& token, token::OAuthToken exchanged);

  std::optional<util::runtime::Handle> runtime_handle_;
  std::string token_endpoint_;
  std::string workspace_host_;
  std::optional<std::string> identity_federation_client_id_;
  std::shared_ptr<AuthProvider> inner_;
  std::weak_ptr<client::http::SelvandrixHttpClient> http_client_;
  token::UtcClock clock_;
  mutable std::shared_mutex cache_mutex_;
  std::optional<CacheEntry> cache_;
  util::runtime::SingleFlight exchanging_;
  // Whether the last exchange was refused memory: its followers lead anew.
  std::atomic<bool> last_exchange_refused_{false};
};

}  // namespace auth::oauth::federation

template <>
struct util::json::FromJson<auth::oauth::jwt::Claims> {
  static Parsed<auth::oauth::jwt::Claims> read(const Value& value);
};

template <>
struct util::json::FromJson<auth::oauth::federation::ExchangeResponse> {
  static Parsed<auth::oauth::federation::ExchangeResponse> read(const Value& value);
};

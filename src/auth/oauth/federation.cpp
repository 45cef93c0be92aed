/*
 * Swaps a bearer JWT from another identity provider for a workspace token, and reads the small
 * JSON records this needs. get_auth_header reads the unverified issuer of the inner provider's
 * token. When that issuer's host is not the workspace host, it uses the one cached entry or runs a
 * jwt-bearer exchange at the workspace's token endpoint. Concurrent callers share one exchange
 * through `exchanging_`: one caller leads and blocks on the captured run time while the others
 * wait for it to land and then read the cache. A failed exchange caches the original token for 100
 * s. A refusal of memory caches nothing, so the waiting callers loop and lead a new exchange.
 */
#include "auth/oauth/federation.hpp"

#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/oauth/token_request.hpp"
#include "client/http/client.hpp"
#include "client/http/url.hpp"
#include "logging/log.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace auth::oauth::jwt {

// The payload is the text between the first and second '.'. For "h.p.s" that is "p", and for "h.p"
// it is everything after the first '.'.
std::optional<std::string> issuer(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = util::encoding::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = util::json::read<Claims>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // An absent, non-string or empty "iss" all count as no issuer, so the header is sent unchanged.
  if (!claims || !claims->iss || claims->iss->empty()) return std::nullopt;
  return std::move(claims->iss);
}

}  // namespace auth::oauth::jwt

namespace auth::oauth::federation {

namespace {

using std::chrono::steady_clock;
using token::OAuthToken;

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// A failed exchange is remembered this long, so the original token is sent
// without new attempts until fewer than 40 s of it remain.
constexpr std::int64_t kFallbackLifetimeSeconds = 100;
// A follower that has waited this long stops waiting and sends the original token.
constexpr auto kFollowerWaitLimit = std::chrono::seconds(60);

}  // namespace

Result<std::optional<std::string>> host_of(std::string_view text) {
  std::string url = text.find("://") == std::string_view::npos ? "https://" + std::string(text) : std::string(text);
  auto parsed = client::http::parse_url(url, "a token issuer's URL");
  // Only refused memory is an error. Every other parse failure means "no host".
  if (!parsed && parsed.error().code == kernel_error::ErrorCode::ResourceExhausted)
    return Err(std::move(parsed).error());
  if (!parsed || parsed->host.empty()) return std::optional<std::string>();
  return std::optional<std::string>(util::text::to_ascii_lower(parsed->host));
}

namespace {

// The workspace's host; a process short of memory fails the provider's making.
std::string workspace_host(std::string_view workspace_url) {
  // host_of fails only with ResourceExhausted, so that failure is rethrown as bad_alloc out of the
  // constructor. An unparsable workspace URL leaves the host empty. Issuer hosts are never empty,
  // so every issuer then counts as foreign.
  auto host = host_of(util::text::trim_trailing_slashes(workspace_url));
  if (!host) throw std::bad_alloc();
  return host->value_or("");
}

}  // namespace

std::string default_token_type() { return "Bearer"; }

// The Private tag keeps construction inside new_, so every provider is owned by a shared_ptr.
std::shared_ptr<FederationProvider> FederationProvider::new_(
    std::shared_ptr<AuthProvider> inner, std::string_view workspace_url,
    std::optional<std::string> identity_federation_client_id,
    std::weak_ptr<client::http::SelvandrixHttpClient> http_client, token::UtcClock clock) {
  return std::make_shared<FederationProvider>(Private{}, std::move(inner), workspace_url,
                                              std::move(identity_federation_client_id), std::move(http_client),
                                              std::move(clock));
}

FederationProvider::FederationProvider(Private, std::shared_ptr<AuthProvider> inner, std::string_view workspace_url,
                                       std::optional<std::string> identity_federation_client_id,
                                       std::weak_ptr<client::http::SelvandrixHttpClient> http_client,
                                       token::UtcClock clock)
    : token_endpoint_(std::string(util::text::trim_trailing_slashes(workspace_url)) + "/oidc/v1/token"),
      workspace_host_(workspace_host(workspace_url)),
      identity_federation_client_id_(std::move(identity_federation_client_id)),
      inner_(std::move(inner)),
      http_client_(std::move(http_client)),
      clock_(std::move(clock)) {
  // With no current run time, the handle stays empty and every exchange is skipped in favour of
  // the original token.
  if (auto current = util::runtime::Handle::try_current()) runtime_handle_ = *current;
}

std::string FederationProvider::debug_description() const {
  return fmt::format(
      "FederationProvider {{ inner: \"<redacted>\", token_endpoint: {}, workspace_host: {}, "
      "identity_federation_client_id: {}, http_client: <weak>, cache: <redacted>, exchanging: {} }}",
      util::text::debug_quote(token_endpoint_), util::text::debug_quote(workspace_host_),
      util::text::debug_optional(identity_federation_client_id_, util::text::debug_quote),
      exchanging_.in_flight());
}

Result<HeaderList> FederationProvider::extra_headers() { return inner_->extra_headers(); }

// Headers that are not Bearer, tokens that are not JWTs, issuers without a host and
// workspace-issued tokens all pass through unchanged. Only a foreign issuer reaches the cache or
// the exchange.
Result<std::string> FederationProvider::get_auth_header() {
  KERNEL_ASSIGN_OR_RETURN(std::string header, inner_->get_auth_header());
  if (!header.starts_with(kBearerPrefix)) return header;
  std::string token = header.substr(kBearerPrefix.size());
  auto issuer = jwt::issuer(token);
  if (!issuer) return header;
  // Refused memory while parsing the issuer fails the request.
  KERNEL_ASSIGN_OR_RETURN(auto issuer_host, host_of(*issuer));
  if (!issuer_host) return header;
  // Issued by the workspace itself.
  if (util::text::equals_ignore_ascii_case(*issuer_host, workspace_host_)) return header;
  // A cache hit needs no flight at all.
  if (auto cached = cached_for(token)) return std::string(kBearerPrefix) + *cached;
  KERNEL_ASSIGN_OR_RETURN(std::string sent, exchanged_or_original(token));
  return std::string(kBearerPrefix) + sent;
}

// The exchange blocks the calling thread on the run time, so it runs only on a multi-thread run
// time. In every other case the original token is sent without an exchange.
Result<std::string> FederationProvider::exchanged_or_original(const std::string& token) {
  if (!runtime_handle_) {
    logging::warn("Token federation: no runtime available for the exchange; using original token");
    return token;
  }
  if (runtime_handle_->flavor() != util::runtime::RuntimeFlavor::MultiThread) {
    logging::warn(
        "Token federation: skipping exchange on a current-thread runtime (cannot block safely); using original "
        "token");
    return token;
  }
  // Each pass either leads a new flight or waits on the current one. A follower tries again only
  // when that flight was refused memory and left no entry for this token.
  for (;;) {
    if (auto flight = exchanging_.try_start()) return lead_exchange(token, std::move(*flight));
    std::string followed = follow_exchange(token);
    // A flight refused memory left nothing behind: this call leads one.
    if (!last_exchange_refused_.load(std::memory_order_acquire) || cached_for(token)) return followed;
  }
}

// The flight guard is held until this call returns, so followers wake only after
// `last_exchange_refused_` and the cache have been written.
Result<std::string> FederationProvider::lead_exchange(const std::string& token,
                                                      [[maybe_unused]] util::runtime::FlightGuard flight) {
  // Another leader may have finished in between.
  if (auto cached = cached_for(token)) return *cached;
  // This blocks the calling thread until the asynchronous exchange finishes on the captured run
  // time.
  auto exchanged = util::runtime::block_on_in_runtime(*runtime_handle_, [&] { return exchange(token); });
  const bool refused = !exchanged && exchanged.error().code == kernel_error::ErrorCode::ResourceExhausted;
  last_exchange_refused_.store(refused, std::memory_order_release);
  if (exchanged) {
    // The access token is copied out before the token is moved into the cache.
    std::string access_token = exchanged->access_token;
    store(token, std::move(*exchanged));
    logging::debug("Token federation: exchanged foreign-issuer token for in-house token");
    return access_token;
  }
  // Refused memory says nothing of the token: no fallback is remembered.
  if (refused) return Err(std::move(exchanged).error());
  logging::warn(fmt::format("Token federation: exchange failed, falling back to original token: {}",
                            exchanged.error().to_string()));
  // A failed exchange caches the original token, typed Bearer, as if it were the exchanged one.
  // Later calls with the same token then send it from the cache without another attempt until that
  // entry expires.
  store(token, OAuthToken::new_(token, default_token_type(), kFallbackLifetimeSeconds, std::nullopt, {}, clock_()));
  return token;
}

// The follower waits until the leader lands, the run time shuts down or 60 s pass. If the leader
// handled a different token, the cache does not match this one and the original token is sent.
std::string FederationProvider::follow_exchange(const std::string& token) const {
  // Ends early, with the original token, when the run time shuts down.
  if (!exchanging_.wait_landed(runtime_handle_->shutdown_token(), steady_clock::now() + kFollowerWaitLimit)) {
    if (!runtime_handle_->is_shutdown())
      logging::warn("Token federation: timed out waiting for in-flight exchange; using original token");
    return token;
  }
  return cached_for(token).value_or(token);
}

// A client that is already gone is reported as InvalidArgument. lead_exchange turns that into the
// cached fallback.
Result<OAuthToken> FederationProvider::exchange(const std::string& token) const {
  auto client = http_client_.lock();
  if (!client)
    return Err(kernel_error::Error::invalid_argument().message("Token federation HTTP client is no longer available"));

  std::vector<token_request::FormField> fields = {
      {"grant_type", kJwtBearerGrant}, {"assertion", token}, {"scope", "sql"}};
  // Without a client id, the endpoint is asked to return the original token when it already
  // authenticates.
  if (identity_federation_client_id_)
    fields.emplace_back("identity_federation_client_id", *identity_federation_client_id_);
  else
    fields.emplace_back("return_original_token_if_authenticated", "true");
  const token_request::TokenRequest request{.token_endpoint = token_endpoint_, .fields = fields, .accept = "*/*",
                                            .basic = std::nullopt,
                                            .request_type = client::retry::RequestType::AuthTokenRequest};
  return token_request::post<OAuthToken>(
      *client, request, [&](Result<client::http::HttpResponse> sent) -> Result<OAuthToken> {
        // Transport errors pass through as they are. A bad body or bad JSON becomes
        // Unauthenticated, so lead_exchange falls back to the original token for these.
        if (!sent) return Err(std::move(sent).error());
        auto failure = [](std::string_view reason) {
          return Err(kernel_error::Error::unauthenticated().format("Failed to parse token-exchange response: {}",
                                                                   reason));
        };
        if (sent->body_error) return failure(*sent->body_error);
        auto parsed = util::json::read<ExchangeResponse>(sent->body);
        if (!parsed) return failure(parsed.error().message_text);
        // The exchanged token's lifetime is counted from `clock_` at the moment the response is
        // parsed.
        return OAuthToken::new_(std::move(parsed->access_token), std::move(parsed->token_type), parsed->expires_in,
                                std::nullopt, {"sql"}, clock_());
      });
}

// The cache holds one entry. It answers only for exactly the same foreign token while that token
// is unexpired, and the shared lock lets lookups run concurrently.
std::optional<std::string> FederationProvider::cached_for(std::string_view token) const {
  std::shared_lock lock(cache_mutex_);
  if (!cache_ || cache_->foreign_token != token || cache_->exchanged_token.is_expired(clock_())) return std::nullopt;
  return cache_->exchanged_token.access_token;
}

// The new entry replaces the previous one under an exclusive lock, so a different foreign token
// evicts it.
void FederationProvider::store(const std::string& token, OAuthToken exchanged) {
  std::unique_lock lock(cache_mutex_);
  cache_ = CacheEntry{token, std::move(exchanged)};
}

}  // namespace auth::oauth::federation

// "iss" is the only field declared and it is optional, so a payload without it still reads and
// leaves `iss` empty.
util::json::Parsed<auth::oauth::jwt::Claims> util::json::FromJson<auth::oauth::jwt::Claims>::read(
    const Value& value) {
  RecordReader r(value, "Claims", {"iss"});
  auth::oauth::jwt::Claims claims;
  claims.iss = r.optional<std::string>("iss");
  return r.finish(std::move(claims));
}

// Only access_token is required. A missing token_type becomes "Bearer" and a missing expires_in
// becomes 3600.
util::json::Parsed<auth::oauth::federation::ExchangeResponse>
util::json::FromJson<auth::oauth::federation::ExchangeResponse>::read(const Value& value) {
  RecordReader r(value, "ExchangeResponse", {"access_token", "token_type", "expires_in"});
  auth::oauth::federation::ExchangeResponse response;
  response.access_token = r.required<std::string>("access_token");
  response.token_type = r.with_default<std::string>("token_type", auth::oauth::federation::default_token_type());
  response.expires_in = r.with_default<std::int64_t>("expires_in", 3600);
  return r.finish(std::move(response));
}

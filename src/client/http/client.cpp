/*
 * Sends the kernel's HTTP requests through a TransportClient, adding retries, authentication and
 * kernel-managed headers. new_ moves the caller's User-Agent out of the custom headers, validates
 * the rest and builds a transport that follows at most 10 redirects; set_auth_provider must be
 * called before any execute that carries authentication. execute_impl rebuilds each attempt's
 * headers, sends it once, returns a 2xx answer and retries failures the request type's strategy
 * accepts while attempts and the overall timeout allow. first_redirect_location and
 * send_unlabelled make a single send with no retry and add no headers of their own.
 */
#include "client/http/client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "client/http/error.hpp"
#include "client/http/headers.hpp"
#include "client/http/transport_client.hpp"
#include "client/http/url.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace client::http {

namespace {

using kernel_error::Error;
using retry::RequestType;

constexpr std::size_t kMaxUserAgentBytes = 1024;

bool is_user_agent(std::string_view name) { return util::text::equals_ignore_ascii_case(name, "user-agent"); }

// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back from limit over continuation bytes (10xxxxxx). Example: limit 1024 with a
  // three-byte character starting at byte 1023: text[1024] is a continuation byte, end becomes
  // 1023, text[1023] is a lead byte, so 1023 bytes are kept. text[end] is in range because size
  // exceeds limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A caller's User-Agent header replaces the configured one (the last wins).
// Its value is checked as every custom header's is, after the trim and before
// the cut: what libcurl sends on a line of its own holds no line break, and a
// NUL is refused rather than cut at.
Status take_user_agent(HttpClientConfig& config) {
  auto& headers = config.custom_headers;
  auto last = std::find_if(headers.rbegin(), headers.rend(), [](const auto& h) { return is_user_agent(h.first); });
  if (last == headers.rend()) return {};
  // Name and value are copied because erase_if below invalidates the entry last refers to; the
  // search ran from the back, so this is the last User-Agent given.
  std::string name = last->first;
  std::string value = last->second;
  // Every User-Agent entry is removed, earlier ones included, so none is later sent as a plain
  // custom header.
  std::erase_if(headers, [](const auto& h) { return is_user_agent(h.first); });
  std::string_view trimmed = util::text::trim_unicode(value);
  if (auto problem = custom_header_problem(name, trimmed)) return Err(Error::invalid_argument().message(*problem));
  if (trimmed.size() > kMaxUserAgentBytes) {
    logging::warn(fmt::format("caller User-Agent exceeds {} bytes; truncating", kMaxUserAgentBytes),
                  {{"len", trimmed.size()}});
    trimmed = cut_on_char_boundary(trimmed, kMaxUserAgentBytes);
  }
  // A value that trims to empty leaves config.user_agent as configured, though the header entries
  // are already gone.
  if (!trimmed.empty()) config.user_agent = std::string(trimmed);
  return {};
}

Status validate_custom_headers(const Headers& headers) {
  // Stops at the first header with a problem; it runs after take_user_agent, so User-Agent entries
  // are no longer in the list.
  for (const auto& [name, value] : headers)
    if (auto problem = custom_header_problem(name, value)) return Err(Error::invalid_argument().message(*problem));
  return {};
}

Error build_failure(std::string_view reason) {
  return Error::invalid_argument().format("Failed to build request: {}", reason);
}

// The checks the HTTP layer makes when a request is finished; the transport
// checks every text it hands to libcurl (method, URL, headers) as it sends.
Status check_request(const HttpRequest& request) {
  // A URL with no scheme or no "://" is refused as relative; only http and https pass the next
  // test.
  std::string scheme = url_scheme(request.url);
  if (scheme.empty() || request.url.find("://") == std::string::npos)
    return Err(build_failure("relative URL without a base"));
  if (scheme != "http" && scheme != "https") return Err(build_failure(fmt::format("URL scheme is not allowed: {}", scheme)));
  return {};
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A storage link's credentials: the headers it names and its URL's query.
std::vector<std::string> link_credentials(const HttpRequest& request) {
  std::vector<std::string> credentials;
  for (const auto& [name, value] : request.headers) credentials.push_back(value);
  if (std::size_t query = request.url.find('?'); query != std::string::npos)
    credentials.push_back(request.url.substr(query + 1));
  return credentials;
}

// The credentials in a request's Authorization value ("Bearer <token>": both
// the whole value and the token) and in the provider's extra headers.
std::vector<std::string> credentials_of(std::string_view authorization, const auth::HeaderList& extra) {
  std::vector<std::string> credentials{std::string(authorization)};
  // Example: "Bearer abc" gives "Bearer abc" and "abc"; a value without a space gives only itself.
  // The piece after the first space is trimmed.
  if (std::size_t space = authorization.find(' '); space != std::string_view::npos)
    credentials.emplace_back(util::text::trim_unicode(authorization.substr(space + 1)));
  for (const auto& [name, value] : extra) credentials.push_back(value);
  return credentials;
}

}  // namespace

SelvandrixHttpClient::SelvandrixHttpClient(std::shared_ptr<TransportClient> client, HttpClientConfig config,
                                           retry::RetryConfigs retry_configs)
    : client_(std::move(client)), config_(std::move(config)), retry_configs_(std::move(retry_configs)) {}

SelvandrixHttpClient::~SelvandrixHttpClient() = default;

Result<std::shared_ptr<SelvandrixHttpClient>> SelvandrixHttpClient::new_(HttpClientConfig config,
                                                                         retry::RetryConfigs retry_configs) {
  // The User-Agent is taken out first so it is checked after its trim, and both checks run before
  // the transport is built, so a bad header fails without building one.
  KERNEL_RETURN_NOT_OK(take_user_agent(config));
  KERNEL_RETURN_NOT_OK(validate_custom_headers(config.custom_headers));
  KERNEL_ASSIGN_OR_RETURN(auto client, build_transport_client(config, RedirectPolicy::limited(10)));
  logging::debug("SelvandrixHttpClient initialised", {{"tls_backend", TransportClient::tls_backend()}});
  return std::shared_ptr<SelvandrixHttpClient>(
      new SelvandrixHttpClient(std::move(client), std::move(config), std::move(retry_configs)));
}

Result<std::shared_ptr<TransportClient>> SelvandrixHttpClient::build_transport_client(const HttpClientConfig& config,
                                                                                      RedirectPolicy policy) {
  return TransportClient::build(config, policy);
}

void SelvandrixHttpClient::set_auth_provider(std::shared_ptr<auth::AuthProvider> provider) {
  // The provider is written and read under provider_mutex_; a second call logs an error and keeps
  // the first provider.
  std::lock_guard lock(provider_mutex_);
  if (auth_provider_) {
    logging::error("Auth provider can only be set once");
    return;
  }
  auth_provider_ = std::move(provider);
}

std::shared_ptr<auth::AuthProvider> SelvandrixHttpClient::provider() const {
  std::lock_guard lock(provider_mutex_);
  // Returns a copy of the shared_ptr, so the caller keeps the provider alive while using it.
  return auth_provider_;
}

namespace {
Error no_provider() {
  return Error::invalid_argument().message("Auth provider not set. Call set_auth_provider() first.");
}
}  // namespace

Result<std::string> SelvandrixHttpClient::auth_header() const {
  auto installed = provider();
  // Without a provider this and auth_extra_headers fail with no_provider's error; execute_impl
  // calls both on every authenticated attempt, so each retry asks the provider again.
  if (!installed) return Err(no_provider());
  return installed->get_auth_header();
}

Result<auth::HeaderList> SelvandrixHttpClient::auth_extra_headers() const {
  auto installed = provider();
  if (!installed) return Err(no_provider());
  return installed->extra_headers();
}

retry::RetryConfig SelvandrixHttpClient::retry_config(retry::RequestCategory category) const {
  // A missing category logs an error and falls back to a default-constructed RetryConfig instead
  // of failing the request.
  if (auto found = retry_configs_.find(category); found != retry_configs_.end()) return found->second;
  logging::error("All categories should have retry configs",
                 {logging::Field::verbatim("category", retry::request_category_name(category))});
  return retry::RetryConfig{};
}

Result<HttpResponse> SelvandrixHttpClient::execute(HttpRequest request, RequestType type, std::stop_token stop) const {
  return execute_impl(std::move(request), type, true, std::move(stop));
}

Result<HttpResponse> SelvandrixHttpClient::execute_without_auth(HttpRequest request, RequestType type,
                                                                std::stop_token stop) const {
  return execute_impl(std::move(request), type, false, std::move(stop));
}

Result<HttpResponse> SelvandrixHttpClient::execute_impl(HttpRequest request, RequestType type, bool with_auth,
                                                        std::stop_token stop) const {
  const retry::RetryConfig config = retry_config(retry::category_of(type));
  const auto strategy = retry::RetryStrategy::for_request(type, config);
  // Attempts are retries plus one, except at the 32-bit maximum, where adding one would wrap to 0.
  // Example: max_retries 3 gives 4 attempts.
  const std::uint32_t max_attempts =
      config.max_retries == std::numeric_limits<std::uint32_t>::max() ? config.max_retries : config.max_retries + 1;
  const auto start = std::chrono::steady_clock::now();
  const std::string_view type_name = retry::request_type_name(type);
  const std::string logged_url = util::redact::loggable_url(request.url, type == RequestType::MorvelkastDownload);
  std::uint32_t attempt = 0;
  // Holds the text of the last failure that was retried; final network errors report it in
  // preference to the current failure's text.
  std::optional<std::string> last_failure;
  // The credentials the last attempt carried: an answer that quotes them is
  // redacted before it becomes an error.
  std::vector<std::string> sent_credentials =
      type == RequestType::MorvelkastDownload ? link_credentials(request) : std::vector<std::string>{};
  // Used for every non-2xx return: it moves the collected credentials into the response so its
  // redactor can strip them from the error built from status and body. It empties
  // sent_credentials, so it is only used on return paths.
  auto refused = [&](HttpResponse& response, std::string_view context) {
    response.sent_credentials = std::move(sent_credentials);
    return Err(response.redactor().apply(http_error(response.status, response.body, context)));
  };

  while (true) {
    if (stop.stop_requested()) return Err(request_cancelled());
    ++attempt;

    // Each attempt starts from the caller's method, URL, body, timeout and body limit with empty
    // headers, so headers are rebuilt every time and never pile up across retries.
    HttpRequest attempt_request{request.method, request.url, {}, request.body, request.timeout, request.max_body_bytes};
    // Bytes handed to a sink cannot be taken back: an attempt that fed it is never repeated.
    bool sink_fed = false;
    if (request.body_sink)
      attempt_request.body_sink = [&](std::string_view bytes) {
        sink_fed = true;
        return request.body_sink(bytes);
      };
    // A storage link carries no credential of the session's; storage may send it on elsewhere.
    attempt_request.may_leave_origin = type == RequestType::MorvelkastDownload;
    Headers& headers = attempt_request.headers;
    // Header order: configured custom headers, then the request's own, then Authorization and the
    // provider's extra headers, then the org id.
    for (const auto& [name, value] : config_.custom_headers) {
      std::string lower = util::text::to_ascii_lower(name);
      // Names are compared in ASCII lower case, so spellings such as "AUTHORIZATION" are skipped
      // too.
      if (lower == "authorization" || lower == "x-selvandrix-org-id") {
        logging::warn("ignoring caller-supplied custom header; this name is managed by the kernel and cannot be "
                      "overridden",
                      {{"header", name}});
        continue;
      }
      headers.emplace_back(name, value);
    }
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    if (with_auth) {
      KERNEL_ASSIGN_OR_RETURN(std::string authorization, auth_header());
      KERNEL_ASSIGN_OR_RETURN(auth::HeaderList extra, auth_extra_headers());
      // Replaces any link credentials with this attempt's authorization credentials; without
      // authentication the list stays as set before the loop.
      sent_credentials = credentials_of(authorization, extra);
      headers.emplace_back("Authorization", std::move(authorization));
      headers.insert(headers.end(), extra.begin(), extra.end());
    }
    if (config_.org_id) headers.emplace_back("x-selvandrix-org-id", *config_.org_id);
    // Checked after the headers are assembled; a failing check returns the build error without
    // sending or retrying.
    KERNEL_RETURN_NOT_OK(check_request(attempt_request));

    logging::debug(fmt::format("{}: {} {} (attempt {}/{})", type_name, request.method, logged_url, attempt,
                               max_attempts));
    // Each attempt goes out at most once: the transport never replays it.
    KERNEL_ASSIGN_OR_RETURN(SendOutcome outcome, client_->send(attempt_request, stop));

    if (auto* response = std::get_if<HttpResponse>(&outcome)) {
      const std::uint16_t status = response->status;
      if (status >= 200 && status <= 299) {
        if (attempt >= 2)
          logging::debug(fmt::format("{}: completed after {} attempts in {:.1f}s — success", type_name, attempt,
                                     seconds(std::chrono::steady_clock::now() - start)));
        response->sent_credentials = std::move(sent_credentials);
        return std::move(*response);
      }
      std::optional<std::string_view> retry_after = response->header("retry-after");
      // A Retry-After value holding anything but visible ASCII is ignored, as if the header were
      // absent.
      if (retry_after && !is_visible_ascii(*retry_after)) retry_after.reset();
      // Attempts count from 1, so with 4 attempts a retryable status on the fourth attempt is
      // returned as an error.
      if (strategy.is_retryable_status(status, retry_after.has_value()) && attempt < max_attempts) {
        auto backoff = retry::calculate_backoff(config, attempt, retry_after);
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Retries only if the wait would end within overall_timeout, the sum saturating instead of
        // overflowing. Example: 8 s elapsed plus 4 s backoff is 12 s, past a 10 s limit, so the
        // answer becomes an error instead.
        if (util::time::saturating_add(elapsed, backoff) <= config.overall_timeout) {
          last_failure = fmt::format("HTTP {}", status);
          logging::warn(fmt::format("{}: HTTP {} (attempt {}/{}), waiting {:.1f}s before retry", type_name, status,
                                    attempt, max_attempts, seconds(backoff)));
          // sleep_for returns false when stop is requested during the wait, which ends the request
          // as cancelled.
          if (!util::runtime::sleep_for(backoff, stop)) return Err(request_cancelled());
          continue;
        }
        logging::debug(fmt::format("{}: failed after {} attempts in {:.1f}s — retry timeout exceeded", type_name,
                                   attempt, seconds(elapsed)));
        return refused(*response,
                       fmt::format("HTTP {} — retry timeout exceeded after {} attempts ({:.1f}s)", status, attempt,
                                   seconds(elapsed)));
      }
      auto elapsed = std::chrono::steady_clock::now() - start;
      logging::debug(fmt::format("{}: failed after {} attempts in {:.1f}s — HTTP {}", type_name, attempt,
                                 seconds(elapsed), status));
      // Reached for a status the strategy will not retry and for a retryable one on the last
      // attempt.
      return refused(*response, fmt::format("HTTP {}", status));
    }

    const auto& failure = std::get<retry::TransportFailure>(outcome);
    // A failure after the body sink received bytes is never retried, whatever the strategy says.
    if (strategy.is_retryable_error(failure) && attempt < max_attempts && !sink_fed) {
      auto backoff = retry::calculate_backoff(config, attempt, std::nullopt);
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (util::time::saturating_add(elapsed, backoff) <= config.overall_timeout) {
        last_failure = failure.text;
        logging::warn(fmt::format("{}: error (attempt {}/{}): {}, waiting {:.1f}s before retry", type_name, attempt,
                                  max_attempts, failure.text, seconds(backoff)));
        if (!util::runtime::sleep_for(backoff, stop)) return Err(request_cancelled());
        continue;
      }
      logging::debug(fmt::format("{}: failed after {} attempts in {:.1f}s — retry timeout exceeded", type_name,
                                 attempt, seconds(elapsed)));
      return Err(Error::network_error().format("HTTP request failed — retry timeout exceeded after {} attempts ({:.1f}s): {}",
                                               attempt, seconds(elapsed), last_failure.value_or(failure.text)));
    }
    logging::debug(fmt::format("{}: failed after {} attempts in {:.1f}s — {}", type_name, attempt,
                               seconds(std::chrono::steady_clock::now() - start), failure.text));
    return Err(Error::network_error().format("HTTP request failed after {} attempts: {}", attempt,
                                             last_failure.value_or(failure.text)));
  }
}

Result<std::optional<std::string>> SelvandrixHttpClient::first_redirect_location(const std::string& url,
                                                                                 std::stop_token stop) const {
  // A fresh transport without redirects is built on every call, so the first answer's Location
  // header is seen instead of followed.
  KERNEL_ASSIGN_OR_RETURN(auto probe, build_transport_client(config_, RedirectPolicy::none()));
  // The probe carries no headers of its own and no authentication, and is sent once without retry.
  HttpRequest request{"GET", url, {}, std::nullopt, std::nullopt};
  auto probe_failure = [&](std::string_view reason) {
    return Err(Error::network_error().format("Redirect-probe request to {} failed: {}",
                                             util::redact::redact_userinfo(url), reason));
  };
  // Build and transport failures both become a network error whose URL has its userinfo redacted.
  if (auto checked = check_request(request); !checked) return probe_failure(checked.error().message_text);
  KERNEL_ASSIGN_OR_RETURN(SendOutcome outcome, probe->send(request, stop));
  if (auto* failure = std::get_if<retry::TransportFailure>(&outcome)) return probe_failure(failure->text);
  const auto& response = std::get<HttpResponse>(outcome);
  auto location = response.header("location");
  // Any status is accepted; a missing Location, or one with other than visible ASCII, gives an
  // empty result rather than an error.
  if (!location || !is_visible_ascii(*location)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*location));
}

Result<HttpResponse> SelvandrixHttpClient::send_unlabelled(HttpRequest request, std::stop_token stop) const {
  // One send with no retry, authentication or managed headers; a non-2xx answer comes back as a
  // response, not an error.
  KERNEL_RETURN_NOT_OK(check_request(request));
  KERNEL_ASSIGN_OR_RETURN(SendOutcome outcome, client_->send(request, stop));
  if (auto* failure = std::get_if<retry::TransportFailure>(&outcome))
    return Err(Error::network_error().message(failure->text));
  return std::move(std::get<HttpResponse>(outcome));
}

std::string SelvandrixHttpClient::debug_string() const {
  std::string configs;
  for (const auto& [category, config] : retry_configs_) {
    if (!configs.empty()) configs += ", ";
    configs += fmt::format("{}: {}", retry::request_category_name(category), config.debug_string());
  }
  auto installed = provider();
  return fmt::format("SelvandrixHttpClient {{ client: {}, config: {}, auth_provider: {}, retry_configs: {{{}}} }}",
                     client_->debug_string(), config_.debug_string(),
                     installed ? installed->debug_description() : "<not yet initialised>", configs);
}

}  // namespace client::http

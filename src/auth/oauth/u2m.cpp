/*
 * Logs a user in through the OAuth authorization code flow with PKCE and keeps the token renewed.
 * The provider's get_auth_header gives its token store two refresh steps, and each runs
 * authorize_or_refresh. That first tries renew, which lets one renewal per login run at a time
 * among this process's sessions (through SharedLogin) and, when a cache passphrase is set, holds
 * the cache file lock and rereads the cache. Only the interactive step falls back to
 * browser_login, which starts a callback server, opens the authorization URL with the desktop
 * opener, waits for the code, checks the state and exchanges the code. Refresh tokens answered
 * with invalid_grant are remembered by digest and never sent again, and openers still running when
 * a login ends go to a per-process reaper.
 */
#include "auth/oauth/u2m.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/oauth/cache.hpp"
#include "auth/oauth/cache_crypto.hpp"
#include "auth/oauth/callback.hpp"
#include "auth/oauth/oidc.hpp"
#include "auth/oauth/token_request.hpp"
#include "client/http/client.hpp"
#include "client/http/error.hpp"
#include "client/http/url.hpp"
#include "logging/log.hpp"
#include "runtime/fork.hpp"
#include "util/digest.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

// Passed as posix_spawnp's environment, so the opener inherits this process's variables.
extern char** environ;

namespace auth::oauth::u2m {

namespace {

using kernel_error::Error;
using token::OAuthToken;

#ifdef __APPLE__
// An absolute path here; the other value is looked up through PATH by posix_spawnp. Both also name
// the opener in error messages.
constexpr const char* kLauncher = "/usr/bin/open";
#else
constexpr const char* kLauncher = "xdg-open";
#endif

// Callers pass such errors through unchanged: running out of memory says nothing about the refresh
// token and must not lead to a browser login.
bool refused_memory(const Error& error) { return error.code == kernel_error::ErrorCode::ResourceExhausted; }

// Reaps the opener when it has ended, without waiting: nothing while it runs.
// Through its pidfd where it has one, which names this process alone.
std::optional<std::expected<void, std::string>> reap_if_ended(pid_t pid, int pidfd) {
  siginfo_t info{};
  int rc;
  // Retried on EINTR. An EINVAL with a pidfd falls back to P_PID once, and pidfd stays -1 for any
  // retry.
  do {
    rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    if (rc < 0 && errno == EINVAL && pidfd >= 0) {
      pidfd = -1;  // a system with pidfds that waitid does not take yet
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(fmt::format("waiting for {} failed: {}", kLauncher, std::strerror(errno)));
  // With WNOHANG, a child that has not ended leaves si_pid zero; info starts zeroed, so this means
  // still running.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED && info.si_status == 0) return std::expected<void, std::string>();
  if (info.si_code == CLD_EXITED)
    return std::unexpected(fmt::format("{} exited with status {}", kLauncher, info.si_status));
  // With only WEXITED asked for, any other end is a kill or a core dump, and si_status holds the
  // signal number.
  return std::unexpected(fmt::format("{} ended by signal {}", kLauncher, info.si_status));
}

// Openers still running when their login ended, looked at every
// kReapInterval until each has ended and is reaped, on a small run time of
// their own: a session's run time may end long before a browser that its
// opener runs in the foreground. Never waited for, at the exit neither. A
// forked child starts with none: the parent's openers are not its children.
struct Reaper {
  // Guards all three fields below.
  std::mutex mutex;
  // Each pid with its pidfd, which is not a valid descriptor when pidfd_open failed; reap_if_ended
  // then waits by pid.
  std::vector<std::pair<pid_t, util::UniqueFd>> running;
  bool looking = false;  // a task looks at them
  // Made lazily at the first hand-off and kept for the rest of the process.
  std::shared_ptr<util::runtime::Runtime> runtime;
};

constexpr auto kReapInterval = std::chrono::milliseconds(500);

// The reaper's task. Each pass drops every opener that reap_if_ended reports as reaped, whether it
// ended well or not, and the outcome is discarded. looking is cleared under the same lock that saw
// the list empty, so a reap_later that adds an opener afterwards sees false and starts a new task.
void look_at_openers(std::stop_token stop) {
  auto& reaper = util::runtime::fork::per_process<Reaper>();
  for (;;) {
    {
      std::lock_guard lock(reaper.mutex);
      std::erase_if(reaper.running, [](const auto& opener) {
        return reap_if_ended(opener.first, opener.second.get()).has_value();
      });
      if (reaper.running.empty() || stop.stop_requested()) {
        reaper.looking = false;  // a later hand-off starts another task
        return;
      }
    }
    // Sleeps outside the lock, so hand-offs are not held up between passes.
    util::runtime::sleep_for(kReapInterval, stop);
  }
}

// noexcept because it runs from BrowserLauncher's destructor. Adding to the list always comes
// first; a task starts only when none is looking. Example: two launchers handed over in a row
// start one task, which reaps both.
void reap_later(pid_t pid, util::UniqueFd pidfd) noexcept {
  try {
    auto& reaper = util::runtime::fork::per_process<Reaper>();
    std::optional<util::runtime::Handle> runtime;
    {
      std::lock_guard lock(reaper.mutex);
      reaper.running.emplace_back(pid, std::move(pidfd));
      // The running task picks this opener up on its next pass.
      if (reaper.looking) return;
      if (!reaper.runtime) {
        util::runtime::RuntimeOptions options;
        options.thread_name = "kernel-reaper";
        options.flavor = util::runtime::RuntimeFlavor::CurrentThread;
        auto made = util::runtime::Runtime::create(std::move(options));
        if (!made) return;  // tried again at the next hand-off
        reaper.runtime = std::move(*made);
      }
      // Set under the lock before the spawn, so a concurrent hand-off does not start a second
      // task.
      reaper.looking = true;
      runtime = reaper.runtime->handle();
    }
    // Outside the lock: a task that cannot run gives up its turn at once.
    runtime->spawn([unrun = util::runtime::UnlessRun([] {
                      auto& reaper = util::runtime::fork::per_process<Reaper>();
                      std::lock_guard lock(reaper.mutex);
                      reaper.looking = false;
                    })](std::stop_token stop) mutable {
      unrun.ran();
      look_at_openers(std::move(stop));
    });
  } KERNEL_CATCH_ALL {
    // No memory to note it: it stays a zombie until the process ends.
  }
}

// size counts random bytes, not characters of the result.
Result<std::string> random_base64url(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  KERNEL_RETURN_NOT_OK(cache_crypto::random_bytes(bytes));
  return util::encoding::base64url_encode(bytes);
}

// The endpoints must be absolute URLs; the authorization endpoint is handed
// to the desktop's opener, so only a web address is accepted there.
Status check_endpoints(const LoginSettings& settings) {
  // Called before any request by both refresh_with and browser_login. Only the authorization
  // endpoint's scheme is checked; the token endpoint needs only to parse.
  auto auth = client::http::parse_url(settings.auth_endpoint, "the authorization endpoint URL");
  if (!auth)
    return Err(client::http::url_error(std::move(auth).error(), Error::invalid_argument(),
                                       "Invalid authorization endpoint URL"));
  if (auth->scheme != "http" && auth->scheme != "https")
    return Err(Error::invalid_argument().format("Invalid authorization endpoint URL: scheme {} is not http or https",
                                                util::text::debug_quote(auth->scheme)));
  if (auto token = client::http::parse_url(settings.token_endpoint, "the token endpoint URL"); !token)
    return Err(client::http::url_error(std::move(token).error(), Error::invalid_argument(),
                                       "Invalid token endpoint URL"));
  return {};
}

// The token endpoint is not part of the key; the cache's load and save take it as a separate
// argument.
cache::CacheKey cache_key(const LoginSettings& settings) {
  return cache::CacheKey{settings.host, settings.client_id, settings.scopes};
}

Error refresh_failed(std::string_view description) {
  return Error::unauthenticated().format(
      "OAuth token refresh failed (refresh token expired or revoked); re-authentication required: {}", description);
}

// A token already refused is not sent again; the stored description is reported instead. A token
// that renews is saved to the cache when there is a passphrase.
Result<OAuthToken> refresh_with(const LoginSettings& settings, const client::http::SelvandrixHttpClient& http_client,
                                const std::string& refresh_token, RefusedRefreshTokens& refused) {
  if (auto refusal = refused.refusal(refresh_token)) {
    logging::debug("The refresh token was refused before; not sending it again");
    return Err(refresh_failed(*refusal));
  }
  logging::debug("Attempting to refresh token via refresh_token");
  KERNEL_RETURN_NOT_OK(check_endpoints(settings));
  auto answer = token_request::post_token_form(
      http_client, settings.token_endpoint,
      {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", settings.client_id}});
  // Out of memory: returned as it is, neither logged nor recorded as a refusal.
  if (!answer && refused_memory(answer.error())) return Err(std::move(answer).error());
  if (!answer) {
    const std::string& description = answer.error().message_text;
    logging::warn(fmt::format("OAuth token refresh failed: {}", description));
    // Only an invalid_grant answer marks the token refused. Other failures, such as a lost
    // connection, leave it free to be tried again.
    if (names_invalid_grant(description)) refused.add(refresh_token, description);
    return Err(refresh_failed(description));
  }
  logging::debug("Token refresh successful");
  std::optional<std::string> renewed = answer->refresh_token;
  OAuthToken token = token_response::to_oauth_token(std::move(*answer), settings.scopes);
  // An answer without a new refresh token keeps the one just sent, so the token stays renewable.
  token.refresh_token = renewed ? std::move(renewed) : std::optional<std::string>(refresh_token);
  save_to_cache(settings.cache_passphrase, settings, token);
  return token;
}

Result<OAuthToken> browser_login(const LoginSettings& settings, const client::http::SelvandrixHttpClient& http_client,
                                 std::stop_token stop) {
  logging::debug("Initiating browser-based authorization code flow");
  // A fresh verifier and state for every login; the state is 16 random bytes.
  KERNEL_ASSIGN_OR_RETURN(Pkce pkce, make_pkce());
  KERNEL_ASSIGN_OR_RETURN(std::string state, random_base64url(16));
  // Listens on the first free port of callback_ports and is given the state.
  auto started = callback::CallbackServer::new_first_free(settings.callback_ports, state);
  if (!started) return Err(std::move(started).error());
  std::optional<callback::CallbackServer> server(std::move(*started));
  // Built from the port actually bound. The same string goes into the authorization URL and the
  // code exchange, which must match.
  std::string redirect_uri = fmt::format("http://localhost:{}", server->port());
  // Checked after the server started; an early return destroys the server and closes its listener.
  KERNEL_RETURN_NOT_OK(check_endpoints(settings));
  if (auto parsed = client::http::parse_url(redirect_uri, "the redirect URI"); !parsed)
    return Err(client::http::url_error(std::move(parsed).error(), Error::invalid_argument(), "Invalid redirect URI"));
  std::string url = authorization_url(settings.auth_endpoint, settings.client_id, state, pkce.challenge,
                                      redirect_uri, settings.scopes);

  auto warn_not_opened = [&](std::string_view failure) {
    logging::warn(
        fmt::format("Failed to automatically open browser: {}. Please manually navigate to: {}", failure, url));
  };
  // The time limit counts from the opener's start and covers its run: an
  // opener that runs the browser in the foreground holds up nothing.
  const auto launched_at = util::runtime::Clock::now();
  // Stays empty when opening is suppressed or the start failed; the URL was then logged for manual
  // use.
  std::optional<BrowserLauncher> launcher;
  if (settings.open_browser) {
    logging::info(fmt::format("Opening browser for OAuth authorization: {}", url));
    if (auto launched = BrowserLauncher::start(url))
      launcher.emplace(std::move(*launched));
    else
      warn_not_opened(launched.error());
  } else {
    logging::debug(fmt::format("Browser opening suppressed, authorization URL: {}", url));
  }
  // Left empty without a launcher. Otherwise it returns true while the opener runs and false once
  // it is reaped, warning with the URL if the opener failed. It captures launcher by reference,
  // which outlives the wait.
  std::function<bool()> watch_launcher;
  if (launcher)
    watch_launcher = [&] {
      auto ended = launcher->ended();
      if (ended && !*ended) warn_not_opened(ended->error());
      return !ended;
    };

  auto result = server->wait_for_code(settings.callback_timeout, std::move(stop), launched_at,
                                     std::move(watch_launcher));
  server.reset();    // the listener goes as soon as the wait is over
  launcher.reset();  // one still running is reaped once it ends
  if (!result) return Err(std::move(result).error());
  // The authorization server answered with an error; its optional description is added when
  // present.
  if (auto* refused = std::get_if<callback::CallbackError>(&*result)) {
    auto error = refused->error_description
                     ? Error::internal().format("OAuth authorization failed: {} - {}", refused->error,
                                                *refused->error_description)
                     : Error::internal().format("OAuth authorization failed: {}", refused->error);
    return Err(std::move(error).context("OAuth authorization"));
  }
  auto& success = std::get<callback::CallbackSuccess>(*result);
  // The state sent in the URL must come back unchanged; anything else ends the login before any
  // code exchange.
  if (success.state != state)
    return Err(Error::internal()
                   .format("OAuth state mismatch (CSRF protection). Expected '{}', received '{}'", state, success.state)
                   .context("OAuth callback validation"));

  // Sends the verifier whose challenge went into the URL, and the same redirect_uri.
  auto answer = token_request::post_token_form(http_client, settings.token_endpoint,
                                               {{"grant_type", "authorization_code"},
                                                {"code", success.code},
                                                {"code_verifier", pkce.verifier},
                                                {"client_id", settings.client_id},
                                                {"redirect_uri", redirect_uri}});
  if (!answer && refused_memory(answer.error())) return Err(std::move(answer).error());
  if (!answer)
    return Err(Error::unauthenticated()
                   .format("U2M authorization code exchange failed: {}", answer.error().message_text)
                   .context("authorization code grant"));
  std::optional<std::string> refresh_token = answer->refresh_token;
  OAuthToken token = token_response::to_oauth_token(std::move(*answer), settings.scopes);
  // No fallback here, unlike refresh_with: without a refresh token in the answer, the next renewal
  // needs another browser login.
  token.refresh_token = std::move(refresh_token);
  save_to_cache(settings.cache_passphrase, settings, token);
  return token;
}

// The logins of this process, by host, client id, scopes and token endpoint.
struct LoginRegistry {
  std::mutex mutex;
  // Weak, so the registry keeps no login alive; expired entries are swept in SharedLogin::of.
  std::map<std::string, std::weak_ptr<SharedLogin>> logins;
};

// Spent refresh tokens remembered per login; a Session that slept through
// more renewals than this renews with its own.
constexpr std::size_t kSpentKept = 1024;

// Says how the lock went; false when the wait was cancelled.
bool report_lock(const cache::CacheLock& lock, SharedLogin& shared, std::chrono::nanoseconds timeout) {
  using State = cache::CacheLock::State;
  // Quoted once for either message below.
  std::string path = util::text::debug_quote(lock.lock_path().string());
  switch (lock.state()) {
    case State::Unavailable:
      // Warned once per login, through first_lock_warning; a timeout is warned every time it
      // happens.
      if (shared.first_lock_warning())
        logging::warn(fmt::format("Token cache lock {} cannot be used: {}; renewing without it", path, lock.reason()));
      return true;
    case State::TimedOut:
      logging::warn(fmt::format("Token cache lock {} was still held by another program after {}; renewing without it",
                                path, util::text::debug_duration(timeout)));
      return true;
    case State::Cancelled:
      return false;
    case State::Held:
    case State::NoRecord:
      return true;
  }
  // Reached only for a value outside the enumerators.
  return true;
}

// The renewal part of a refresh step, inside the login's flight and, with a
// cache, its lock. Nothing when there is no refresh token to renew with.
// `stands` is set when the outcome is final: a failure that a browser login
// must not follow (the cache's refresh token refused, a cancelled wait).
std::optional<Result<OAuthToken>> renew(const LoginSettings& settings,
                                        const client::http::SelvandrixHttpClient& http_client,
                                        const std::optional<std::string>& held, RefusedRefreshTokens& refused,
                                        SharedLogin& shared, std::stop_token stop, bool& stands) {
  // Taken before any waiting, so a renewal landing while this call waits counts as newer.
  const std::uint64_t seen = shared.renewals();
  std::optional<util::runtime::FlightGuard> flight;
  for (;;) {
    // Only a session that holds a refresh token takes another session's renewal in place of its
    // own.
    if (held)
      if (auto taken = shared.renewed_since(seen)) {
        logging::debug("Another session of this login renewed the token meanwhile; using its token");
        return std::move(*taken);
      }
    // Exactly one caller starts the flight; the others wait for it to land and look again.
    if (auto started = shared.flight.try_start()) {
      flight.emplace(std::move(*started));
      break;
    }
    // False when the wait was cancelled; stands keeps a browser login from following.
    if (!shared.flight.wait_landed(stop)) {
      stands = true;
      return Err(client::http::request_cancelled());
    }
  }
  // A renewal may have landed between the last look and the start.
  if (held)
    if (auto taken = shared.renewed_since(seen)) return std::move(*taken);
  // If held was spent by an earlier renewal in this process, the latest refresh token replaces it.
  // Example: held is A, another session renewed A into B, so successor(A) gives B.
  std::optional<std::string> from_memory = held;
  if (held)
    if (auto next = shared.successor(*held)) from_memory = std::move(next);

  std::optional<std::filesystem::path> path;
  std::optional<cache::CacheLock> lock;
  std::optional<OAuthToken> cached;
  // The cache is used only with a passphrase.
  if (settings.cache_passphrase) path = cache::TokenCache::cache_file_path(cache_key(settings));
  if (path) {
    // The lock wait is bounded by the HTTP read timeout. The saturating add keeps a huge timeout
    // from overflowing the time point.
    auto timeout = http_client.config().read_timeout;
    lock.emplace(cache::CacheLock::acquire(
        *path, util::time::saturating_add(util::runtime::Clock::now(), timeout), stop));
    if (!report_lock(*lock, shared, timeout)) {
      stands = true;
      return Err(client::http::request_cancelled());
    }
    // Reread under the lock, so it sees what another program wrote before releasing it.
    cached = cache::TokenCache::load_from(*path, *settings.cache_passphrase, settings.token_endpoint);
    // Used directly only when it is neither expired nor stale; otherwise only its refresh token is
    // used, below.
    if (cached && cached->refresh_token && !cached->is_expired() && !cached->is_stale()) {
      logging::debug("The token cache holds a token renewed by another program; using it");
      return std::move(*cached);
    }
  }

  bool from_cache = cached && cached->refresh_token;
  // The cache's refresh token wins over the one in memory.
  std::optional<std::string> refresh_token = from_cache ? cached->refresh_token : from_memory;
  // Nothing to renew with: the caller chooses between a browser login and an error.
  if (!refresh_token) return std::nullopt;
  // A failure with the cache's own refresh token is final.
  stands = from_cache;
  auto renewed = refresh_with(settings, http_client, *refresh_token, refused);
  // Looked at again only when this token now stands refused and there is a cache file.
  if (!renewed && path && refused.refusal(*refresh_token)) {
    // Refused for good, or spent a moment ago by another program that
    // renewed first and wrote what it was answered.
    auto again = cache::TokenCache::load_from(*path, *settings.cache_passphrase, settings.token_endpoint);
    // A different refresh token means another program renewed after this call loaded the cache.
    if (again && again->refresh_token && *again->refresh_token != *refresh_token) {
      // Taken as it is when unexpired; staleness is not checked on this path.
      if (!again->is_expired()) {
        logging::debug("The token cache holds a token renewed by another program; using it");
        return std::move(*again);
      }
      logging::debug("The token cache holds a newer refresh token; renewing with it");
      // The retry's outcome is final either way.
      stands = true;
      refresh_token = std::move(again->refresh_token);
      renewed = refresh_with(settings, http_client, *refresh_token, refused);
    }
  }
  // Records the refresh token actually used as spent, so other sessions of this login find the new
  // token through renewed_since or successor.
  if (renewed) shared.renewed(*refresh_token, *renewed);
  return renewed;
}

}  // namespace

// The key joins the cache key's JSON and the token endpoint with a newline, so logins differing
// only in token endpoint stay apart. While one SharedLogin lives, every call with the same key
// returns it.
std::shared_ptr<SharedLogin> SharedLogin::of(const LoginSettings& settings) {
  auto& registry = util::runtime::fork::per_process<LoginRegistry>();
  std::string key = cache_key(settings).to_json() + '\n' + settings.token_endpoint;
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.logins, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry.logins[key];
  auto login = slot.lock();
  if (!login) {
    login = std::make_shared<SharedLogin>();
    slot = login;
  }
  return login;
}

// Counts every successful renewal of this login; renew compares it against what it saw on entry.
std::uint64_t SharedLogin::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

// latest_ is set by every renewed call, so it is present whenever the count has moved.
std::optional<OAuthToken> SharedLogin::renewed_since(std::uint64_t seen) const {
  std::lock_guard lock(mutex_);
  if (renewals_ == seen) return std::nullopt;
  return latest_;
}

// Hashed before the lock is taken. Gives the latest refresh token only when held's digest is among
// the spent ones.
std::optional<std::string> SharedLogin::successor(std::string_view held) const {
  auto digest = util::digest::sha256(held);
  std::lock_guard lock(mutex_);
  if (!latest_ || !latest_->refresh_token || std::find(spent_.begin(), spent_.end(), digest) == spent_.end())
    return std::nullopt;
  return latest_->refresh_token;
}

// A digest is kept only when the refresh token really changed. Past kSpentKept, the oldest digest
// is dropped first.
void SharedLogin::renewed(std::string_view spent_refresh_token, const OAuthToken& token) {
  std::lock_guard lock(mutex_);
  ++renewals_;
  latest_ = token;
  if (token.refresh_token && *token.refresh_token != spent_refresh_token) {
    spent_.push_back(util::digest::sha256(spent_refresh_token));
    if (spent_.size() > kSpentKept) spent_.pop_front();
  }
}

// True on the first call only; every later call returns false.
bool SharedLogin::first_lock_warning() {
  std::lock_guard lock(mutex_);
  return !std::exchange(lock_warned_, true);
}

// The S256 method: base64url of the SHA-256 of the verifier's characters.
std::string s256_challenge(std::string_view verifier) {
  auto digest = util::digest::sha256(verifier);
  return util::encoding::base64url_encode(digest);
}

// The verifier comes from 32 random bytes.
Result<Pkce> make_pkce() {
  KERNEL_ASSIGN_OR_RETURN(std::string verifier, random_base64url(32));
  std::string challenge = s256_challenge(verifier);
  return Pkce{std::move(verifier), std::move(challenge)};
}

std::string authorization_url(std::string_view auth_endpoint, std::string_view client_id, std::string_view state,
                              std::string_view code_challenge, std::string_view redirect_uri,
                              const std::vector<std::string>& scopes) {
  std::vector<std::pair<std::string_view, std::string_view>> params = {
      {"response_type", "code"},     {"client_id", client_id},           {"state", state},
      {"code_challenge", code_challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect_uri}};
  // Scopes are joined with spaces, and the parameter is omitted when there are none.
  std::string scope = fmt::format("{}", fmt::join(scopes, " "));
  if (!scopes.empty()) params.emplace_back("scope", scope);

  std::string url(auth_endpoint);
  std::size_t fragment = url.find('#');
  std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
  // std::min turns npos, meaning no fragment, into the full length.
  url.resize(std::min(fragment, url.size()));
  char separator = url.find('?') == std::string::npos ? '?' : (url.ends_with('?') || url.ends_with('&')) ? '\0' : '&';
  for (const auto& [name, value] : params) {
    if (separator) url += separator;
    url += util::encoding::form_encode(name);
    url += '=';
    url += util::encoding::form_encode(value);
    separator = '&';
  }
  return url + tail;
}

std::expected<BrowserLauncher, std::string> BrowserLauncher::start(const std::string& url) {
  std::string program(kLauncher);
  std::string argument(url);
  // Points into local copies, since argv needs non-const char pointers.
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  int failed = posix_spawn_file_actions_init(&actions);
  if (failed) return std::unexpected(fmt::format("{} could not be started: {}", kLauncher, std::strerror(failed)));
  // The opener's standard streams go to /dev/null, so it writes nothing into this process's
  // output.
  failed = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!failed) failed = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!failed) failed = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Neither the opener nor a browser it leaves running holds anything else of
  // the process's: no connection, no listener, nothing of the host's.
  if (!failed) failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // The posix_spawn functions return an error number rather than setting errno; failed carries it
  // to the message.
  if (!failed) failed = posix_spawnp(&pid, kLauncher, &actions, nullptr, argv, environ);
  // Destroyed on every path once init succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (failed) return std::unexpected(fmt::format("{} could not be started: {}", kLauncher, std::strerror(failed)));
  // Without a pidfd (a system before them, no descriptor left) the pid alone
  // names it: nobody else may reap it while it is ours to reap. Through
  // syscall: Debian 12's header declares pidfd_open without C linkage.
  return BrowserLauncher(
      pid, util::UniqueFd(util::above_standard_streams(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))));
}

// pid_ is cleared once ended has reaped the opener, so only one still unreaped is handed to the
// reaper.
BrowserLauncher::~BrowserLauncher() {
  if (pid_ > 0) reap_later(pid_, std::move(pidfd_));
}

// Nothing while the opener runs. After it is reaped, pid_ is zero and every later call reports
// success.
std::optional<std::expected<void, std::string>> BrowserLauncher::ended() {
  if (pid_ <= 0) return std::expected<void, std::string>();
  auto outcome = reap_if_ended(pid_, pidfd_.get());
  if (outcome) {
    pid_ = 0;
    pidfd_.reset();
  }
  return outcome;
}

// Linear scan by digest; the first match's description is returned.
std::optional<std::string> RefusedRefreshTokens::refusal(std::string_view refresh_token) const {
  auto digest = util::digest::sha256(refresh_token);
  std::lock_guard lock(mutex_);
  for (const auto& [known, description] : refused_)
    if (known == digest) return description;
  return std::nullopt;
}

// Only the digest is kept, never the token itself.
void RefusedRefreshTokens::add(std::string_view refresh_token, std::string description) {
  auto digest = util::digest::sha256(refresh_token);
  std::lock_guard lock(mutex_);
  refused_.emplace_back(digest, std::move(description));
}

// Example: "HTTP 400: invalid_grant: Token expired" and "HTTP 400: invalid_grant" both give true;
// "HTTP 401: unauthorized_client" gives false.
bool names_invalid_grant(std::string_view description) {
  // The token request describes an OAuth error answer as "HTTP {status}:
  // {error}" or "HTTP {status}: {error}: {error_description}".
  if (!description.starts_with("HTTP ")) return false;
  std::size_t colon = description.find(": ");
  if (colon == std::string_view::npos) return false;
  std::string_view error = description.substr(colon + 2);
  error = error.substr(0, error.find(": "));
  return error == "invalid_grant";
}

// Without a passphrase nothing is written; a token is never cached unencrypted.
void save_to_cache(const std::optional<std::string>& passphrase, const LoginSettings& settings,
                   const OAuthToken& token) {
  if (!passphrase) {
    logging::debug("Token cache disabled; not persisting token to disk");
    return;
  }
  cache::TokenCache::save(cache_key(settings), token, *passphrase, settings.token_endpoint);
}

Result<OAuthToken> authorize_or_refresh(const LoginSettings& settings,
                                        const client::http::SelvandrixHttpClient& http_client,
                                        const std::optional<std::string>& held_refresh_token, bool interactive,
                                        RefusedRefreshTokens& refused, SharedLogin& shared, std::stop_token stop) {
  // renew's result is returned when it succeeded, when its failure stands, on the background step,
  // or when memory ran out. Otherwise the interactive step logs in through the browser.
  bool stands = false;
  auto renewed = renew(settings, http_client, held_refresh_token, refused, shared, stop, stands);
  // A refresh token of this login that no longer works: log in again, as at
  // the first login. Memory refused to the renewal says nothing of the token.
  if (renewed && (*renewed || stands || !interactive || refused_memory(renewed->error())))
    return std::move(*renewed);
  // Reached only when renew had no refresh token at all.
  if (!interactive) {
    logging::debug("No refresh token to renew the U2M token with; the browser login waits until it has expired");
    return Err(Error::unauthenticated().message("no refresh token to renew the U2M token with"));
  }
  return browser_login(settings, http_client, std::move(stop));
}

Result<std::shared_ptr<AuthorizationCodeProvider>> AuthorizationCodeProvider::new_with_full_config(
    std::string_view workspace_url, std::string client_id, std::vector<std::string> scopes,
    std::vector<std::uint16_t> callback_ports, std::chrono::nanoseconds callback_timeout,
    std::optional<std::string> token_endpoint, bool open_browser, std::optional<std::string> cache_passphrase,
    const std::shared_ptr<client::http::SelvandrixHttpClient>& http_client, std::stop_token stop) {
  // Discovery runs first; an explicit token endpoint overrides the discovered one, while the
  // authorization endpoint always comes from discovery.
  KERNEL_ASSIGN_OR_RETURN(auto endpoints, oidc::OidcEndpoints::discover(workspace_url, *http_client, stop));
  LoginSettings settings{
      .host = std::string(workspace_url),
      .client_id = std::move(client_id),
      .token_endpoint = token_endpoint ? std::move(*token_endpoint) : std::move(endpoints.token_endpoint),
      .auth_endpoint = std::move(endpoints.authorization_endpoint),
      .scopes = std::move(scopes),
      .callback_ports = std::move(callback_ports),
      .callback_timeout = callback_timeout,
      .open_browser = open_browser,
      .cache_passphrase = std::move(cache_passphrase),
  };
  auto provider = std::make_shared<AuthorizationCodeProvider>(Private{}, std::move(settings), http_client);

  // The provider's own copy, since settings was moved into it.
  const LoginSettings& kept = provider->settings();
  std::optional<OAuthToken> cached;
  if (kept.cache_passphrase)
    cached = cache::TokenCache::load(cache_key(kept), *kept.cache_passphrase, kept.token_endpoint);
  if (cached && cached->refresh_token) {
    logging::debug("Loaded cached token with refresh_token for U2M flow");
    // The store is empty, so the step runs at once and the token is kept as it is, expired or not.
    (void)provider->token_store_->get_or_refresh(
        [token = std::move(*cached)]() -> Result<OAuthToken> { return token; });
  } else if (cached) {
    logging::debug("Cached token has no refresh_token, will trigger browser flow");
  } else {
    logging::debug("No cached token found for U2M flow, will trigger browser flow on first auth");
  }
  return provider;
}

// shared_ is looked up from the stored settings, so providers with equal settings share one login.
AuthorizationCodeProvider::AuthorizationCodeProvider(Private, LoginSettings settings,
                                                     std::weak_ptr<client::http::SelvandrixHttpClient> http_client)
    : settings_(std::make_shared<const LoginSettings>(std::move(settings))),
      shared_(SharedLogin::of(*settings_)),
      http_client_(std::move(http_client)) {
  // Remembered when constructed inside a runtime; the refresh step then runs its work there.
  if (auto current = util::runtime::Handle::try_current()) runtime_handle_ = *current;
}

// The passphrase shows only as redacted, and the HTTP client is not printed.
std::string AuthorizationCodeProvider::debug_description() const {
  return fmt::format(
      "AuthorizationCodeProvider {{ host: {}, client_id: {}, token_endpoint: {}, auth_endpoint: {}, token_store: {}, "
      "http_client: <weak>, scopes: {}, callback_ports: [{}], callback_timeout: {}, open_browser: {}, "
      "cache_passphrase: {}, runtime_handle: {} }}",
      util::text::debug_quote(settings_->host), util::text::debug_quote(settings_->client_id),
      util::text::debug_quote(settings_->token_endpoint), util::text::debug_quote(settings_->auth_endpoint),
      token_store_->debug_string(), util::text::debug_list(settings_->scopes),
      fmt::join(settings_->callback_ports, ", "),
      util::text::debug_duration(settings_->callback_timeout), settings_->open_browser,
      util::text::debug_optional(settings_->cache_passphrase, [](const auto&) { return "\"<redacted>\""; }),
      runtime_handle_ ? "Some(Handle)" : "None");
}

Result<std::string> AuthorizationCodeProvider::get_auth_header() {
  // The store runs the interactive step only when no valid token is left; a
  // stale token is renewed in the background by the other, which never opens
  // the browser.
  auto step = [&](bool interactive) -> token_store::RefreshStep {
    // Copies and weak pointers: the step keeps neither the client nor the store alive.
    return [settings = settings_, weak_client = http_client_, weak_store = std::weak_ptr(token_store_),
            refused = refused_, shared = shared_, handle = runtime_handle_, interactive]() -> Result<OAuthToken> {
      auto http_client = weak_client.lock();
      if (!http_client)
        return Err(Error::invalid_argument().message("U2M token request: the HTTP client is no longer available"));
      // The refresh token of the current login, for when the cache has none.
      std::optional<std::string> held;
      // The current token's refresh token, taken fresh at each run.
      if (auto store = weak_store.lock())
        if (auto current = store->current()) held = std::move(current->refresh_token);
      auto login = [&] {
        return authorize_or_refresh(*settings, *http_client, held, interactive, *refused, *shared);
      };
      // Runs inside the remembered runtime when there is one, otherwise on the calling thread.
      if (handle) return util::runtime::block_on_in_runtime(*handle, login);
      return login();
    };
  };
  // The interactive step first, then the background one that never opens the browser.
  KERNEL_ASSIGN_OR_RETURN(auto token, token_store_->get_or_refresh(step(true), step(false)));
  return "Bearer " + token.access_token;
}

}  // namespace auth::oauth::u2m

#pragma once
// Browser-login tokens on disk, one encrypted file per workspace, client id
// and scope list, in "selvandrix-sql-kernel/oauth" under the user's
// configuration directory. Never fails its caller: a file that cannot be used
// is a miss, a token that cannot be written stays uncached, and each problem
// is one log line. Only memory refused to reading a file throws std::bad_alloc,
// as a miss would start a new login.
//
// Files get mode 0600 in a directory of mode 0700; they are written to a
// temporary file of a unique name and renamed into place, and a symbolic link
// is never followed, neither at the file's path nor at the directory's. Only
// a regular file of at most 1 MiB that this user owns and that is closed to
// other users is read; anything else at the path is a miss, replaced by the
// next save. A directory that another user owns or could write into is used
// neither to read nor to write.
//
// A file holds the token's JSON form and, as one more member, the token
// endpoint that issued it: a refresh token goes back to that endpoint only,
// so a record of another endpoint, or one that names none, is a miss.
//
// Programs that share a file renew its token in turn: each holds an advisory
// lock on "<file name without .json>.lock" beside it (made once, mode 0600,
// never through a link, and left in place) around reading, renewing and
// writing the record.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth/token.hpp"
#include "runtime/task.hpp"
#include "util/fd.hpp"

namespace auth::oauth::cache {

struct CacheKey {
  std::string host;  // the workspace URL, with scheme, without a trailing '/'
  std::string client_id;
  std::vector<std::string> scopes;  // in the provider's order

  // {"host":..,"client_id":..,"scopes":[..]} without white space.
  std::string to_json() const;
  // The file name: the lower-case hexadecimal SHA-256 of to_json(), and ".json".
  std::string file_name() const;
};

// The user's configuration directory: $XDG_CONFIG_HOME, else ~/.config (on
// macOS ~/Library/Application Support); the home directory from HOME, else
// the user database. Nothing without a home directory.
std::optional<std::filesystem::path> config_directory();

// The exclusive lock of one cache file, released when this goes (or when
// the process ends, however it ends).
class CacheLock {
 public:
  enum class State {
    Held,
    NoRecord,     // no cache file yet (or no usable directory): nothing to share
    Unavailable,  // the lock file cannot be made or locked; `reason` says why
    TimedOut,     // another program held it until the deadline
    Cancelled,
  };

  // Waits for the lock of the file at `path` until `deadline`.
  static CacheLock acquire(const std::filesystem::path& path, util::runtime::Clock::time_point deadline,
                           std::stop_token stop = {});

  CacheLock(CacheLock&&) noexcept = default;
  CacheLock& operator=(CacheLock&&) noexcept = default;
  ~CacheLock();

  State state() const { return state_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  CacheLock() = default;

  State state_ = State::NoRecord;
  std::string reason_;
  std::filesystem::path lock_path_;
  util::UniqueFd fd_;
};

class TokenCache {
 public:
  static std::optional<std::filesystem::path> cache_file_path(const CacheKey& key);

  // The stored token, also when it has expired, when `token_endpoint` issued it.
  static std::optional<token::OAuthToken> load(const CacheKey& key, std::string_view passphrase,
                                               std::string_view token_endpoint);
  static void save(const CacheKey& key, const token::OAuthToken& token, std::string_view passphrase,
                   std::string_view token_endpoint);

  static std::optional<token::OAuthToken> load_from(const std::filesystem::path& path, std::string_view passphrase,
                                                    std::string_view token_endpoint);
  static void save_to(const std::filesystem::path& path, const token::OAuthToken& token, std::string_view passphrase,
                      std::string_view token_endpoint);
};

}  // namespace auth::oauth::cache

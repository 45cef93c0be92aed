#include "auth/oauth/cache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "auth/oauth/cache_crypto.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "util/digest.hpp"
#include "util/directory.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/json/writer.hpp"
#include "util/text.hpp"

namespace auth::oauth::cache {

namespace {

namespace fs = std::filesystem;
using token::OAuthToken;
using util::UniqueFd;

std::string quoted(const fs::path& path) { return util::text::debug_quote(path.string()); }
std::string os_error(int err) { return std::strerror(err); }

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// Far above any real cache file, which holds one token.
constexpr std::size_t kMaxCacheFileSize = 1 << 20;

// A cache file or directory that another user owns could have been planted:
// whoever writes the token chooses the account a session works in. File
// modes do not keep another user's file out when the process runs as root.
std::optional<std::string> foreign_owner(const struct stat& info) {
  if (info.st_uid == ::geteuid()) return std::nullopt;
  return fmt::format("owned by uid {}, not by this process's user (uid {})", info.st_uid, ::geteuid());
}

// The directory that holds the cache files, opened without following a link.
// It is used only when it is this user's own and no other user can add or
// replace files in it; every later step works through the descriptor, so a
// directory swapped in after the check is never used. A reason when it is
// present but not usable; no descriptor and no reason when it is missing.
struct CacheDirectory {
  UniqueFd fd;
  std::optional<std::string> refused;
};

CacheDirectory open_cache_directory_quietly(const fs::path& directory) {
  CacheDirectory opened;
  opened.fd.reset(
      util::above_standard_streams(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  struct stat info{};
  if (!opened.fd) {
    int err = errno;
    if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) opened.refused = "it is a symbolic link";
    else if (err != ENOENT) opened.refused = os_error(err);
  } else if (::fstat(opened.fd.get(), &info) != 0) {
    opened.refused = os_error(errno);
  } else if (auto foreign = foreign_owner(info)) {
    opened.refused = std::move(foreign);
  } else if ((info.st_mode & 022) != 0) {
    opened.refused = fmt::format("mode {:04o} lets other users write to it", info.st_mode & 07777);
  } else if ((info.st_mode & 07777) != 0700) {
    // The folder of the files is private even where it was found otherwise
    // (0755, say), whether a file is read or written.
    ::fchmod(opened.fd.get(), 0700);
  }
  if (opened.refused) opened.fd.reset();
  return opened;
}

CacheDirectory open_cache_directory(const fs::path& directory) {
  CacheDirectory opened = open_cache_directory_quietly(directory);
  if (opened.refused) {
    logging::warn(fmt::format("Token cache directory {} is not used: {}", quoted(directory), *opened.refused));
  }
  return opened;
}

// How long a waiter sleeps between tries of a lock another program holds:
// short at first, as a renewal takes a fraction of a second.
constexpr auto kFirstLockPause = std::chrono::milliseconds(5);
constexpr auto kLongestLockPause = std::chrono::milliseconds(50);

// The text of the cache file, opened in its checked directory without
// blocking and without following a link. Only a regular file of bounded size
// that this user owns and no other user can read or write is trusted;
// anything else (a FIFO, a device, a directory, a file others can read or
// another user owns) counts as unreadable, and the next save replaces it.
Result<std::string> read_cache_file(int directory_fd, const std::string& name) {
  auto private_file = [](const struct stat& info) -> std::optional<std::string> {
    if (auto foreign = foreign_owner(info)) return foreign;
    if ((info.st_mode & 077) == 0) return std::nullopt;
    return fmt::format("mode {:04o} is open to other users", info.st_mode & 07777);
  };
  auto read = util::file::read_regular_file(name, {.max_bytes = kMaxCacheFileSize,
                                                   .follow_links = false,
                                                   .check = private_file,
                                                   .directory_fd = directory_fd});
  if (!read) return Err(kernel_error::Error::io().message(read.error()));
  return std::move(*read);
}

// A temporary name beside the final one that no other writer uses.
std::optional<std::string> temporary_name(const std::string& final_name) {
  std::array<std::uint8_t, 8> suffix{};
  if (!cache_crypto::random_bytes(suffix)) return std::nullopt;
  std::string name = fs::path(final_name).stem().string() + ".";
  for (auto byte : suffix) name += fmt::format("{:02x}", byte);
  return name + ".tmp";
}

// The member of a record that names the token endpoint of its tokens.
struct Issuer {
  std::optional<std::string> token_endpoint;
};

}  // namespace
}  // namespace auth::oauth::cache

template <>
struct util::json::FromJson<auth::oauth::cache::Issuer> {
  static Parsed<auth::oauth::cache::Issuer> read(const Value& value) {
    RecordReader r(value, "CacheRecord", {"token_endpoint"});
    auth::oauth::cache::Issuer issuer;
    issuer.token_endpoint = r.optional<std::string>("token_endpoint");
    return r.finish(std::move(issuer));
  }
};

namespace auth::oauth::cache {

std::string CacheKey::to_json() const {
  util::json::Writer w;
  w.begin_object().member("host", host).member("client_id", client_id);
  w.key("scopes").begin_array();
  for (const auto& scope : scopes) w.value(scope);
  w.end_array().end_object();
  return w.take();
}

std::string CacheKey::file_name() const {
  return util::digest::sha256_hex(to_json()) + ".json";
}

std::optional<fs::path> config_directory() {
  auto home = home_directory();
#ifdef __APPLE__
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // A relative value is not a valid base directory and is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (!home) return std::nullopt;
  return *home / ".config";
#endif
}

CacheLock CacheLock::acquire(const fs::path& path, util::runtime::Clock::time_point deadline,
                             std::stop_token stop) {
  CacheLock lock;
  lock.lock_path_ = path.parent_path() / (path.stem().string() + ".lock");
  // Reading and writing the record report a directory they cannot use.
  auto directory = open_cache_directory_quietly(path.parent_path());
  struct stat info{};
  if (!directory.fd ||
      ::fstatat(directory.fd.get(), path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return lock;
  auto unavailable = [&](std::string reason) {
    lock.state_ = State::Unavailable;
    lock.reason_ = std::move(reason);
    lock.fd_.reset();
    return std::move(lock);
  };
  std::string name = lock.lock_path_.filename().string();
  lock.fd_.reset(util::above_standard_streams(
      ::openat(directory.fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)));
  if (!lock.fd_) return unavailable(errno == ELOOP ? "it is a symbolic link" : os_error(errno));
  if (::fstat(lock.fd_.get(), &info) != 0) return unavailable(os_error(errno));
  if (!S_ISREG(info.st_mode)) return unavailable("it is not a regular file");

  auto pause = kFirstLockPause;
  while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unavailable(os_error(errno));
    auto now = util::runtime::Clock::now();
    if (now >= deadline) {
      lock.state_ = State::TimedOut;
      lock.fd_.reset();
      return lock;
    }
    if (!util::runtime::sleep_for(std::min<util::runtime::Clock::duration>(pause, deadline - now), stop)) {
      lock.state_ = State::Cancelled;
      lock.fd_.reset();
      return lock;
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestLockPause);
  }
  lock.state_ = State::Held;
  return lock;
}

CacheLock::~CacheLock() {
  // Unlocked before the close: a child forked meanwhile shares the
  // descriptor, and would otherwise keep the lock for as long as it lives.
  if (fd_ && state_ == State::Held) ::flock(fd_.get(), LOCK_UN);
}

std::optional<fs::path> TokenCache::cache_file_path(const CacheKey& key) {
  auto base = config_directory();
  if (!base) return std::nullopt;
  return *base / "selvandrix-sql-kernel" / "oauth" / key.file_name();
}

std::optional<OAuthToken> TokenCache::load(const CacheKey& key, std::string_view passphrase,
                                           std::string_view token_endpoint) {
  auto path = cache_file_path(key);
  if (!path) return std::nullopt;
  return load_from(*path, passphrase, token_endpoint);
}

void TokenCache::save(const CacheKey& key, const OAuthToken& token, std::string_view passphrase,
                      std::string_view token_endpoint) {
  auto path = cache_file_path(key);
  if (!path) {
    logging::warn("Cannot determine cache directory, token will not be cached");
    return;
  }
  save_to(*path, token, passphrase, token_endpoint);
}

std::optional<OAuthToken> TokenCache::load_from(const fs::path& path, std::string_view passphrase,
                                                std::string_view token_endpoint) {
  auto directory = open_cache_directory(path.parent_path());
  if (directory.refused) return std::nullopt;
  std::string name = path.filename().string();
  struct stat info{};
  if (!directory.fd || ::fstatat(directory.fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    logging::debug(fmt::format("Token cache miss: file does not exist at {}", quoted(path)));
    return std::nullopt;
  }
  auto text = read_cache_file(directory.fd.get(), name);
  if (!text) {
    logging::warn(fmt::format("Failed to read token cache at {}: {}", quoted(path), text.error().message_text));
    return std::nullopt;
  }
  auto plain = cache_crypto::decrypt(*text, passphrase);
  if (!plain) {
    logging::warn(fmt::format(
        "Token cache at {} could not be decrypted (wrong passphrase, or the file is corrupt); ignoring it and "
        "re-authenticating",
        quoted(path)));
    return std::nullopt;
  }
  auto token = OAuthToken::from_json(*plain);
  auto issuer = util::json::read<Issuer>(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!token || !issuer) {
    logging::warn(fmt::format("Token cache corrupted at {}, ignoring: {}", quoted(path),
                              (token ? issuer.error() : token.error()).message_text));
    return std::nullopt;
  }
  if (!issuer->token_endpoint) {
    logging::info(fmt::format(
        "Token cache at {} names no token endpoint (written by an earlier version); ignoring it and "
        "re-authenticating",
        quoted(path)));
    return std::nullopt;
  }
  if (*issuer->token_endpoint != token_endpoint) {
    logging::warn(fmt::format(
        "Token cache at {} holds tokens of another token endpoint; ignoring it and re-authenticating",
        quoted(path)));
    return std::nullopt;
  }
  logging::debug(fmt::format("Token cache hit: loaded from {}", quoted(path)));
  return std::move(*token);
}

void TokenCache::save_to(const fs::path& path, const OAuthToken& token, std::string_view passphrase,
                         std::string_view token_endpoint) {
  fs::path directory = path.parent_path();
  if (std::error_code failure = util::directory::make_private(directory)) {
    logging::warn(fmt::format("Failed to create cache directory {}: {}", quoted(directory), failure.message()));
    return;
  }
  auto opened = open_cache_directory(directory);
  if (!opened.fd) {
    // Removed again between its creation and its opening.
    if (!opened.refused)
      logging::warn(fmt::format("Failed to create cache directory {}: {}", quoted(directory), os_error(ENOENT)));
    return;
  }
  UniqueFd dir = std::move(opened.fd);

  util::json::Writer record;
  record.begin_object();
  token.write_members(record);
  record.member("token_endpoint", token_endpoint).end_object();
  std::string json = record.take();
  auto text = cache_crypto::encrypt(json, passphrase);
  OPENSSL_cleanse(json.data(), json.size());
  if (!text) {
    logging::warn(fmt::format("Failed to serialize token for cache: {}", text.error().message_text));
    return;
  }

  std::string final_name = path.filename().string();
  auto temp_name = temporary_name(final_name);
  fs::path temp_path = directory / temp_name.value_or(final_name + ".tmp");
  UniqueFd file;
  if (temp_name)
    file.reset(util::above_standard_streams(
        ::openat(dir.get(), temp_name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
  if (!file) {
    logging::warn(fmt::format("Failed to create temp cache file {}: {}", quoted(temp_path),
                              temp_name ? os_error(errno) : "no random name available"));
    return;
  }
  auto discard = [&] { ::unlinkat(dir.get(), temp_name->c_str(), 0); };
  // On disk before the rename: a machine that loses power must not come
  // back with the new name on an empty file.
  int failed = util::file::write_all(file.get(), *text) == text->size() ? 0 : errno;
  if (!failed && ::fsync(file.get()) != 0) failed = errno;
  if (failed) {
    logging::warn(fmt::format("Failed to write token cache to {}: {}", quoted(temp_path), os_error(failed)));
    discard();
    return;
  }
  // 0600 whatever the file-creation mask made of the requested mode.
  int err = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
  if (::close(file.release()) != 0 && !err) err = errno;
  if (err) {
    logging::warn(fmt::format("Failed to set cache file permissions: {}", os_error(err)));
    discard();
    return;
  }
  if (::renameat(dir.get(), temp_name->c_str(), dir.get(), final_name.c_str()) != 0) {
    logging::warn(fmt::format("Failed to rename temp cache file {} to {}: {}", quoted(temp_path), quoted(path),
                              os_error(errno)));
    discard();
    return;
  }
  // The rename itself is on disk once the directory is.
  if (::fsync(dir.get()) != 0) {
    logging::warn(fmt::format("Failed to sync token cache directory {}: {}", quoted(directory), os_error(errno)));
    return;
  }
  logging::debug(fmt::format("Token cached successfully at {}", quoted(path)));
}

}  // namespace auth::oauth::cache

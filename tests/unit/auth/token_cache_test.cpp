/*
 * Exercises the encrypted on-disk OAuth token cache: how a CacheKey becomes a file name and
 * directory, and how the default pass phrase is derived and resolved. It covers how save_to and
 * load_from treat modes, links, owners, sizes, corrupt or foreign records and sync failures, plus
 * CacheLock. The TokenCacheFiles fixture gives each test a fresh temporary root whose path_
 * follows the kernel's layout. fsync is replaced for the whole binary so tests holding a
 * WatchingSyncs can record, or fail, each sync the cache asks for. Log captures confirm that no
 * text contains the tokens' "secret".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/oauth/cache.hpp"
#include "auth/oauth/cache_crypto.hpp"
#include "config/auth_config.hpp"
#include "logging/testing.hpp"
#include "support/refused_library_memory.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using auth::oauth::cache::CacheKey;
using auth::oauth::cache::TokenCache;
using auth::oauth::token::OAuthToken;
using testing::HasSubstr;
namespace crypto = auth::oauth::cache_crypto;

namespace {

// An existing account other than the process's own, for files that another
// user planted; only root can give a file away.
constexpr uid_t kOtherUser = 65534;
// Only root may chown a file to kOtherUser, so cases needing a foreign owner are skipped for other
// users.
bool can_give_files_away() { return ::geteuid() == 0; }
// The exact reason the cache gives for a file or directory chowned to kOtherUser; it names the
// test's effective uid.
std::string foreign_owner_reason() {
  return "owned by uid 65534, not by this process's user (uid " + std::to_string(::geteuid()) + ")";
}

// Sets environment variables for the scope and puts the old values back.
class EnvScope {
 public:
  // Records each variable's prior value before changing it, so the destructor can put the whole
  // set back.
  EnvScope(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // An absent variable is saved as nullopt so it is unset again afterwards rather than left as
      // an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~EnvScope() {
    // Restores every saved variable, unsetting those that were absent.
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  // nullopt unsets the variable; a value overwrites it.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Per-test sandbox: path_ is the cache file for key_ under a fresh temporary root, and none of it
// exists until a test makes it.
class TokenCacheFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of this writable buffer and creates the directory with mode 0700.
    char pattern[] = "/tmp/token-cache-test-XXXXXX";
    root_ = fs::path(::mkdtemp(pattern));
    // Mirrors the <config>/selvandrix-sql-kernel/oauth/<hash>.json layout that cache_file_path
    // gives.
    path_ = root_ / "selvandrix-sql-kernel" / "oauth" / key_.file_name();
  }
  // Also removes the fifos, links and directories that cases planted.
  void TearDown() override { fs::remove_all(root_); }

  std::string file_text() const {
    std::ifstream in(path_);
    // Empty when the file is missing or unreadable.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The directory as the kernel makes it, whatever the file-creation mask.
  void make_directory() const {
    fs::create_directories(path_.parent_path());
    // create_directories applies the umask, so the mode is set outright; the cache refuses
    // directories that others could write into.
    fs::permissions(path_.parent_path(), fs::perms::owner_all);
  }
  void write_file(const std::string& text) const {
    make_directory();
    std::ofstream(path_) << text;
    // 0600 whatever the umask, since load_from refuses files open to other users.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  }
  // lstat reports a link itself rather than its target; the mask keeps permission and special
  // bits.
  static int mode_of(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  static uid_t owner_of(const fs::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_uid;
  }

  // The scope order is part of the key: swapping the two gives another file name.
  CacheKey key_{"https://ws.example.com", "client", {"sql", "offline_access"}};
  // Both tokens contain "secret", so searching files and logs for that word shows whether either
  // appeared.
  OAuthToken token_ = OAuthToken::new_("access-secret", "bearer", 3600, "refresh-secret", {"sql", "offline_access"});
  // Saved inside each record; a load with any other endpoint is a miss.
  std::string endpoint_ = "https://ws.example.com/oidc/v1/token";
  fs::path root_;
  fs::path path_;
};

// What the code asks the system to make durable, seen by standing in for
// fsync in this test binary while a SyncWatch is alive; it can also make
// the sync of a file or of a directory fail.
struct Synced {
  // Resolved from /proc/self/fd, and empty if that link cannot be read.
  fs::path path;
  bool directory = false;
  std::uintmax_t size = 0;  // of a file, when it was synced
};

struct SyncWatch {
  int fail_files = 0;  // an errno to fail with, or 0
  // Likewise for directory syncs.
  int fail_directories = 0;
  std::vector<Synced> synced;
};

// Guards g_sync_watch and the watch it points to, since fsync may run on any thread.
std::mutex g_sync_mutex;
SyncWatch* g_sync_watch = nullptr;

// Installs a watch for its lifetime; copying is deleted so that no copy's destructor clears the
// pointer early.
class WatchingSyncs {
 public:
  explicit WatchingSyncs(SyncWatch& watch) {
    std::lock_guard lock(g_sync_mutex);
    g_sync_watch = &watch;
  }
  ~WatchingSyncs() {
    std::lock_guard lock(g_sync_mutex);
    g_sync_watch = nullptr;
  }
  WatchingSyncs(const WatchingSyncs&) = delete;
  WatchingSyncs& operator=(const WatchingSyncs&) = delete;
};

}  // namespace

// Defined with C linkage in the test binary, so fsync calls resolve here rather than to the C
// library's. Without a watch it only syncs. With one it records path, kind and size, then either
// returns -1 with the configured errno or syncs.
extern "C" int fsync(int fd) {
  {
    std::lock_guard lock(g_sync_mutex);
    if (g_sync_watch) {
      struct stat info{};
      ::fstat(fd, &info);
      std::error_code ignored;
      // The descriptor's path via /proc, and its size at the moment of the sync.
      Synced seen{fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored), S_ISDIR(info.st_mode),
                  static_cast<std::uintmax_t>(info.st_size)};
      g_sync_watch->synced.push_back(seen);
      if (int err = seen.directory ? g_sync_watch->fail_directories : g_sync_watch->fail_files) {
        errno = err;
        return -1;
      }
    }
  }
  // The raw system call, since calling fsync would come back into this function.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// A key serialises to compact JSON with fields in fixed order. The file name is 64 lowercase hex
// digits plus .json, equal for equal keys and different when the host, the client id or even the
// order of scopes differs.
TEST(TokenCacheKey, NamesFilesByTheHashOfTheKeyText) {
  CacheKey key{"https://ws.example.com", "client", {"sql", "offline_access"}};
  EXPECT_EQ(key.to_json(), R"({"host":"https://ws.example.com","client_id":"client","scopes":["sql","offline_access"]})");
  // 60 is the fixed text plus these two scopes: 9 for {"host":", 15 for ","client_id":", 12 for
  // ","scopes":[, 22 for "sql","offline_access" and 2 for ]}.
  EXPECT_EQ(key.to_json().size(), key.host.size() + key.client_id.size() + 60);
  // Escapes only what JSON must; '/' and non-ASCII as they are.
  EXPECT_EQ((CacheKey{"h/\"é", "c\\", {}}).to_json(), R"({"host":"h/\"é","client_id":"c\\","scopes":[]})");

  std::string name = key.file_name();
  EXPECT_THAT(name, testing::MatchesRegex("[0-9a-f]{64}\\.json"));
  EXPECT_EQ(name, (CacheKey{"https://ws.example.com", "client", {"sql", "offline_access"}}).file_name());
  for (const CacheKey& other : {CacheKey{"https://ws.example.com", "client", {"offline_access", "sql"}},
                                CacheKey{"https://ws2.example.com", "client", {"sql", "offline_access"}},
                                CacheKey{"https://ws.example.com", "client2", {"sql", "offline_access"}}})
    EXPECT_NE(other.file_name(), name) << other.to_json();
}

// An absolute XDG_CONFIG_HOME is used as given; unset, relative or empty falls back to
// $HOME/.config.
TEST(TokenCacheKey, DirectoryFollowsTheDesktopConventions) {
  {
    EnvScope env({{"XDG_CONFIG_HOME", "/xdg/config"}, {"HOME", "/home/me"}});
    CacheKey key{"h", "c", {}};
    EXPECT_EQ(TokenCache::cache_file_path(key), fs::path("/xdg/config/selvandrix-sql-kernel/oauth") / key.file_name());
  }
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                         std::optional<std::string>("")}) {
    EnvScope env({{"XDG_CONFIG_HOME", xdg}, {"HOME", "/home/me"}});
    EXPECT_EQ(auth::oauth::cache::config_directory(), fs::path("/home/me/.config"));
  }
}

// The pass phrase is a fixed 37-byte prefix ending in the 0x1f separator, followed by the login
// name from USER, then USERNAME, then LOGNAME. A set but empty USER still wins with an empty name,
// and none set also gives an empty name. A USER holding the single byte 0xff is passed over for
// USERNAME.
TEST(TokenCachePassphrase, DefaultDependsOnlyOnTheLoginName) {
  // Read under the test's own environment; the prefix must not change with any case below.
  const std::string label_and_separator = crypto::derived_passphrase().substr(0, 37);
  EXPECT_EQ(label_and_separator.size(), 37u);
  EXPECT_EQ(label_and_separator.back(), '\x1f');
  struct Case {
    std::optional<std::string> user, username, logname;
    std::string login;
  };
  for (const Case& c : std::vector<Case>{{"u", "n", "l", "u"},
                                         {std::nullopt, "n", "l", "n"},
                                         {std::nullopt, std::nullopt, "l", "l"},
                                         {"", "n", "l", ""},
                                         {std::nullopt, std::nullopt, std::nullopt, ""},
                                         {"\xff", "n", "l", "n"}}) {
    EnvScope env({{"USER", c.user}, {"USERNAME", c.username}, {"LOGNAME", c.logname}});
    EXPECT_EQ(crypto::derived_passphrase(), label_and_separator + c.login) << c.login;
  }
}

// With the cache enabled, a pass phrase with any non-space character is used as given, spaces
// kept. An empty or all-space one falls back to the caller's default. With the config's flag false
// the result is nullopt whatever the pass phrase.
TEST(TokenCachePassphrase, ResolveChoosesCallerDefaultOrNone) {
  auto fallback = [] { return std::string("default"); };
  struct Case {
    config::TokenCacheConfig config;
    std::optional<std::string> resolved;
  };
  for (const Case& c : std::vector<Case>{{{std::nullopt, true}, "default"},
                                         {{"  ", true}, "default"},
                                         {{"", true}, "default"},
                                         {{" secret ", true}, " secret "},
                                         {{"secret", false}, std::nullopt},
                                         {{std::nullopt, false}, std::nullopt}})
    EXPECT_EQ(c.config.resolve(fallback), c.resolved) << c.config.passphrase.value_or("<none>");
}

// Saving creates every missing folder 0700 and the file 0600 under any umask and leaves an
// existing ancestor's mode alone. It still tightens the cache's own oauth folder and leaves only
// the record behind.
TEST_F(TokenCacheFiles, SavedTokenReadsBackWithPrivateModesWhateverTheMask) {
  // Every folder made is 0700; one that exists keeps its mode.
  for (mode_t mask : {0000, 0277}) {
    // Under umask 0277 a folder asked for 0777 would come out 0500, writable by no one, so the
    // save cannot leave modes to the umask.
    fs::path base = root_ / fmt::format("mask-{:o}", mask);
    fs::create_directories(base / "present");
    fs::permissions(base / "present", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::path file = base / "present" / "made" / "selvandrix-sql-kernel" / "oauth" / key_.file_name();
    // The umask is process-wide, so it is restored right after the save.
    mode_t old_mask = ::umask(mask);
    TokenCache::save_to(file, token_, "pass", endpoint_);
    ::umask(old_mask);
    // The pre-existing 0750 folder is not the cache's, so its mode stays.
    EXPECT_EQ(mode_of(base / "present"), 0750) << fmt::format("mask {:04o}", mask);
    // Walks from the oauth folder up to, not including, the pre-existing one; every folder between
    // was made by the save.
    for (fs::path folder = file.parent_path(); folder != base / "present"; folder = folder.parent_path())
      EXPECT_EQ(mode_of(folder), 0700) << folder << fmt::format(" under mask {:04o}", mask);
    EXPECT_EQ(mode_of(file), 0600) << fmt::format("mask {:04o}", mask);
  }

  // The folder of the files is made private where it was found readable by others.
  fs::create_directories(path_.parent_path());
  // The cache's own folder found at 0750 must be narrowed to 0700 by the save.
  fs::permissions(path_.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  EXPECT_EQ(mode_of(path_.parent_path()), 0700);
  EXPECT_EQ(mode_of(path_), 0600);
  // Exactly one entry: the record, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1) << "a temporary file remained";
  std::string text = file_text();
  // The file is a single Base64 text with no plaintext token in it.
  EXPECT_THAT(text, testing::MatchesRegex("[A-Za-z0-9+/]+=*"));
  EXPECT_THAT(text, testing::Not(HasSubstr("secret")));

  auto loaded = TokenCache::load_from(path_, "pass", endpoint_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, token_);

  // A fresh salt and IV for every write.
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  // Re-saving the same token gives different text because salt and IV are fresh.
  EXPECT_NE(file_text(), text);
}

// A file OpenSSL had no memory to decrypt is no wrong pass phrase: a miss
// there would start a new login.
TEST_F(TokenCacheFiles, MemoryRefusedWhileReadingIsNoMiss) {
  // A saved record to read back while library allocations are refused one at a time.
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  auto capture = logging::testing::capture();
  // Three outcomes: a correct read, a miss, or bad_alloc propagated out of load_from; only "miss"
  // fails the test.
  auto load = [&]() -> std::string {
    try {
      auto loaded = TokenCache::load_from(path_, "pass", endpoint_);
      return loaded && *loaded == token_ ? "read" : "miss";
    } catch (const std::bad_alloc&) {
      return "bad_alloc";
    }
  };
  // Where the key's derivation allocates in each of its rounds alike (OpenSSL
  // 3.0; 3.5 does not), it takes most of them: the first 40 and the last 40
  // (the cipher's and the record's) are refused. Otherwise every one is.
  const int total = test_support::library_allocations(load);
  ASSERT_GT(total, 0);
  // With more than 80 allocations the index jumps from 39 to total - 40, so for total 500 the
  // refused ones are 0-39 and 460-499. With 80 or fewer, every index is tried.
  for (int n = 0; n < total; n = n == 39 && total > 80 ? total - 40 : n + 1) {
    test_support::RefusedLibraryMemory refusing(n);
    std::string outcome = load();
    // Proves the nth allocation was reached and refused, so the outcome reflects the failure.
    ASSERT_TRUE(refusing.refused()) << "allocation " << n;
    EXPECT_NE(outcome, "miss") << "allocation " << n;
  }
  // Once allocations are allowed again the record still reads, so no refused run damaged the file.
  EXPECT_EQ(load(), "read");
  // A refused allocation must not be logged as a corrupt or undecryptable file.
  EXPECT_THAT(capture.messages(logging::Level::Warn), testing::IsEmpty());
}

// Each unusable record is a miss with exactly one warning, and the file stays for the next save to
// replace. A file that is simply absent is logged only at debug level.
TEST_F(TokenCacheFiles, UnusableFilesAreMissesWithTheirWarning) {
  auto capture = logging::testing::capture();
  EXPECT_FALSE(TokenCache::load_from(path_, "pass", endpoint_));
  EXPECT_THAT(capture.messages(logging::Level::Debug), testing::Contains(HasSubstr("Token cache miss: file does not exist at")));

  // Random salt and IV on each call, which suits cases that fail after decryption.
  auto encrypted = [](std::string_view plain) { return crypto::encrypt(plain, "pass").value(); };
  // A wrong key, or a spoilt last block, decrypts to valid padding for about
  // one random salt and IV in 256; these fixed ones and this fixed token give
  // bad padding in both rows, so the rows test the decryption failure every run.
  std::array<std::uint8_t, crypto::kSaltSize> salt{};
  std::array<std::uint8_t, crypto::kIvSize> iv{};
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = static_cast<std::uint8_t>(i);
    iv[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  // A record valid in every field, encrypted with the fixed salt and IV.
  std::string good = crypto::encrypt_with(R"({"access_token":"access-secret","token_type":"bearer",)"
                                          R"("expires_at":"2030-01-01T00:00:00Z","stale_threshold_seconds":1200})",
                                          "pass", salt, iv)
                         .value();
  // Confirms the fixed record decrypts with the right pass phrase, so the failures below come from
  // each case.
  ASSERT_TRUE(crypto::decrypt(good, "pass"));
  const std::string undecryptable = "could not be decrypted (wrong passphrase, or the file is corrupt)";
  struct Case {
    std::string name;
    std::string text;
    std::string passphrase;
    std::string warning;
  };
  // The first four fail at Base64 or decryption and share one warning; the last three decrypt but
  // are no acceptable record. "AAAAAAA=" keeps the length but replaces the final bytes. The 44
  // Base64 characters of an empty-text encryption decode to 33 bytes, below 48.
  for (const Case& c : std::vector<Case>{
           {"wrong pass phrase", good, "other", undecryptable},
           {"truncated last block", good.substr(0, good.size() - 8) + "AAAAAAA=", "pass", undecryptable},
           {"shorter than 48 bytes", crypto::encrypt("", "pass").value().substr(0, 44), "pass", undecryptable},
           {"not Base64", "!!!!", "pass", undecryptable},
           {"not JSON", encrypted("hello"), "pass", "Token cache corrupted at"},
           {"no expires_at", encrypted(R"({"access_token":"a","token_type":"b","stale_threshold_seconds":1})"), "pass",
            "Token cache corrupted at"},
           {"repeated key",
            encrypted(R"({"access_token":"a","access_token":"a","token_type":"b","expires_at":"2030-01-01T00:00:00Z",)"
                      R"("stale_threshold_seconds":1})"),
            "pass", "Token cache corrupted at"}}) {
    write_file(c.text);
    // Counted before the load, so each case must add exactly one warning.
    auto before = capture.messages(logging::Level::Warn).size();
    EXPECT_FALSE(TokenCache::load_from(path_, c.passphrase, endpoint_)) << c.name;
    auto warnings = capture.messages(logging::Level::Warn);
    ASSERT_EQ(warnings.size(), before + 1) << c.name;
    EXPECT_THAT(warnings.back(), HasSubstr(c.warning)) << c.name;
    EXPECT_TRUE(fs::exists(path_)) << "an unusable file is left in place";
  }
  // No message of any level quotes the tokens.
  for (const auto& event : capture.events()) EXPECT_THAT(event.text(), testing::Not(HasSubstr("secret")));
}

// A record broken into CRLF lines with a trailing newline still reads. The shortest record loads
// with no refresh token and empty scopes. An expiry with an offset keeps its instant: 01:00 at
// +01:00 is 00:00Z.
TEST_F(TokenCacheFiles, ReadsLineBrokenTextAndTheShortestTokenForm) {
  std::string text = crypto::encrypt(R"({"access_token":"a","token_type":"bearer",)"
                                     R"("expires_at":"2030-01-01T01:00:00+01:00","stale_threshold_seconds":7,)"
                                     R"("token_endpoint":"https://ws.example.com/oidc/v1/token"})",
                                     "pass")
                         .value();
  // Inserts CRLF after the first 64 characters, then after every 63 original ones, since each step
  // of 65 also passes the two inserted.
  for (std::size_t at = 64; at < text.size(); at += 65) text.insert(at, "\r\n");
  write_file(text + "\n");
  auto loaded = TokenCache::load_from(path_, "pass", endpoint_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->refresh_token, std::nullopt);
  EXPECT_TRUE(loaded->scopes.empty());
  EXPECT_EQ(loaded->stale_threshold_seconds, 7);
  EXPECT_EQ(util::time::format_rfc3339(loaded->expires_at), "2030-01-01T00:00:00Z");
}

// Each saved record names the token endpoint it came from, last in its JSON, and a load for any
// other endpoint is a miss. A differing host, path or scheme gives a warning, and a record naming
// no endpoint gives only an info message. A non-string endpoint counts as corruption.
TEST_F(TokenCacheFiles, ARecordServesOnlyTheTokenEndpointThatIssuedIt) {
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  auto record = crypto::decrypt(file_text(), "pass");
  ASSERT_TRUE(record);
  EXPECT_THAT(*record, testing::EndsWith(R"("token_endpoint":"https://ws.example.com/oidc/v1/token"})"));
  // Loads back when the endpoint matches.
  EXPECT_EQ(TokenCache::load_from(path_, "pass", endpoint_), token_);

  const std::string earlier_form = token_.to_json();  // as written before records named their endpoint
  struct Case {
    std::string name;
    std::string plain;  // the record; empty: the one saved above
    std::string endpoint;
    logging::Level level;
    std::string message;
  };
  // The decrypted record saved above, reused for the foreign-endpoint cases.
  const std::string saved = *record;
  // The last case drops the earlier form's closing brace and appends a field, so its
  // token_endpoint is the number 5.
  for (const Case& c : std::vector<Case>{
           {"another host", saved, "https://other.example.com/oidc/v1/token", logging::Level::Warn,
            "holds tokens of another token endpoint; ignoring it and re-authenticating"},
           {"another path", saved, "https://ws.example.com/oidc/v2/token", logging::Level::Warn,
            "holds tokens of another token endpoint"},
           {"another scheme", saved, "http://ws.example.com/oidc/v1/token", logging::Level::Warn,
            "holds tokens of another token endpoint"},
           {"earlier form", earlier_form, endpoint_, logging::Level::Info,
            "names no token endpoint (written by an earlier version); ignoring it and re-authenticating"},
           {"endpoint not a text", earlier_form.substr(0, earlier_form.size() - 1) + R"(,"token_endpoint":5})",
            endpoint_, logging::Level::Warn, "Token cache corrupted at"}}) {
    // Each case writes its own record with the right pass phrase, so only the endpoint check can
    // reject it.
    write_file(crypto::encrypt(c.plain, "pass").value());
    auto capture = logging::testing::capture();
    EXPECT_FALSE(TokenCache::load_from(path_, "pass", c.endpoint)) << c.name;
    EXPECT_THAT(capture.messages(c.level), testing::Contains(HasSubstr(c.message))) << c.name;
    for (const auto& event : capture.events()) EXPECT_THAT(event.text(), testing::Not(HasSubstr("secret")));
  }
}

// A link at the file path is neither read nor written through. Loading warns and misses, and
// saving replaces the link with a private regular file while the target keeps its bytes.
TEST_F(TokenCacheFiles, NeverFollowsALinkPlantedAtTheFilePath) {
  make_directory();
  fs::path target = root_ / "elsewhere";
  // The target holds a valid record, so a load that followed the link would succeed.
  std::ofstream(target) << crypto::encrypt(token_.to_json(), "pass").value();
  fs::create_symlink(target, path_);

  auto capture = logging::testing::capture();
  EXPECT_FALSE(TokenCache::load_from(path_, "pass", endpoint_));
  EXPECT_THAT(capture.messages(logging::Level::Warn), testing::Contains(HasSubstr("Failed to read token cache at")));

  std::string before;
  {
    std::ifstream in(target);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  // The save's rename put a regular file in place of the link.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(mode_of(path_), 0600);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "the link's target was written";
  EXPECT_TRUE(TokenCache::load_from(path_, "pass", endpoint_));
}

TEST_F(TokenCacheFiles, FailedWriteRemovesItsTemporaryFile) {
  // A directory in the way makes the final rename fail, also for root.
  make_directory();
  // A non-empty directory at the record's path, which rename cannot replace with a file.
  fs::create_directories(path_ / "inside");
  auto capture = logging::testing::capture();
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  EXPECT_THAT(capture.messages(logging::Level::Warn), testing::Contains(HasSubstr("Failed to rename temp cache file")));
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));
  // One entry: the directory blocking the path, with the failed save's temporary file removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1) << "a temporary file remained";
}

// Runs in a death-test child so the lowered limit and default signal action stay out of the test
// process. With a 16-byte file size limit the save must log one "File too large" warning. It must
// leave the oauth folder empty, with neither a temporary file nor a record. _Exit skips
// destructors and exit handlers and returns 0 only if both hold.
TEST_F(TokenCacheFiles, AWritePastTheFileSizeLimitFailsWithoutEndingTheProcess) {
  // SIGXFSZ at its default action would end the process at the write.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto capture = logging::testing::capture();
        TokenCache::save_to(path_, token_, "pass", endpoint_);
        auto warnings = capture.messages(logging::Level::Warn);
        bool warned = warnings.size() == 1 && warnings[0].find("File too large") != std::string::npos;
        bool nothing_left = std::distance(fs::directory_iterator(path_.parent_path()), {}) == 0;
        std::_Exit(warned && nothing_left ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// load_from reads only a private regular file of at most 1 MiB; anything else is a miss with one
// warning giving the reason. The next save puts this user's private regular file in its place,
// except where a directory blocks the rename.
TEST_F(TokenCacheFiles, OnlyAPrivateRegularFileOfBoundedSizeIsRead) {
  // A valid record, so a refusal can only come from the file's type, mode, size or owner.
  std::string good = crypto::encrypt(token_.to_json(), "pass").value();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
    bool needs_root = false;
  };
  for (const Case& c : std::vector<Case>{
           {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
           {"directory", [&] { fs::create_directory(path_); }, "Is a directory"},
           {"readable by others",
            [&] {
              write_file(good);
              // write_file's 0600 plus group and other read gives 0644.
              fs::permissions(path_, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
            },
            "mode 0644 is open to other users"},
           {"larger than 1 MiB", [&] { write_file(std::string((1 << 20) + 1, 'A')); },
            "larger than 1048576 bytes"},
           {"owned by another user",
            [&] {
              write_file(good);
              ASSERT_EQ(::chown(path_.c_str(), kOtherUser, kOtherUser), 0);
            },
            foreign_owner_reason(), true}}) {
    // Cases that must give a file away run only as root.
    if (c.needs_root && !can_give_files_away()) continue;
    // Each case starts from an empty private folder.
    fs::remove_all(path_.parent_path());
    make_directory();
    c.plant();
    auto capture = logging::testing::capture();
    // On its own thread: a reader that blocks must fail the test, not hang it.
    auto loaded = std::make_shared<std::promise<bool>>();
    std::thread([loaded, path = path_, endpoint = endpoint_] {
      loaded->set_value(TokenCache::load_from(path, "pass", endpoint).has_value());
    })
        .detach();
    auto outcome = loaded->get_future();
    // Ten seconds, then the case fails instead of hanging the suite.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name << " blocked the read";
    EXPECT_FALSE(outcome.get()) << c.name;
    std::string warning = "Failed to read token cache at " + util::text::debug_quote(path_.string()) + ": " + c.reason;
    EXPECT_THAT(capture.messages(logging::Level::Warn), testing::ElementsAre(HasSubstr(warning))) << c.name;

    // The next save replaces what is there, except a directory that the rename cannot.
    TokenCache::save_to(path_, token_, "pass", endpoint_);
    // The rename cannot replace a directory, so the remaining checks apply to the other cases.
    if (c.name == "directory") continue;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_))) << c.name;
    EXPECT_EQ(mode_of(path_), 0600) << c.name;
    // Even where another user owned the old file, the new one belongs to this process's user.
    EXPECT_EQ(owner_of(path_), ::geteuid()) << c.name;
    EXPECT_EQ(TokenCache::load_from(path_, "pass", endpoint_), token_) << c.name;
  }
}

// A cache directory that others could write into, that is a link, or that another user owns is
// skipped on both load and save. Each logs the same warning, the record stays as it was, no
// temporary file appears and the directory's mode is not repaired.
TEST_F(TokenCacheFiles, ADirectoryThatOthersCouldWriteIntoIsNeitherReadNorWritten) {
  const fs::path directory = path_.parent_path();
  const fs::path real = root_ / "real";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string reason;
    bool needs_root = false;
  };
  // 0730 is 0700 for the owner plus group write 020 and group exec 010.
  for (const Case& c : std::vector<Case>{
           {"writable by all", [&] { fs::permissions(directory, fs::perms::all); },
            "mode 0777 lets other users write to it"},
           {"writable by the group",
            [&] { fs::permissions(directory, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec); },
            "mode 0730 lets other users write to it"},
           {"a link to a private directory",
            [&] {
              // The real directory moves aside with its record and the path becomes a link to it,
              // so only the link makes it unusable.
              fs::rename(directory, real);
              fs::create_directory_symlink(real, directory);
            },
            "it is a symbolic link"},
           {"owned by another user", [&] { ASSERT_EQ(::chown(directory.c_str(), kOtherUser, kOtherUser), 0); },
            foreign_owner_reason(), true}}) {
    if (c.needs_root && !can_give_files_away()) continue;
    fs::remove_all(directory);
    fs::remove_all(real);
    // A fresh save into a private directory gives the record that must survive.
    TokenCache::save_to(path_, token_, "pass", endpoint_);
    const std::string before = file_text();
    c.spoil();
    // Taken after spoiling, so the later check shows the cache left the mode as it found it.
    const int mode = mode_of(directory);

    auto capture = logging::testing::capture();
    EXPECT_FALSE(TokenCache::load_from(path_, "pass", endpoint_)) << c.name;
    // A different token, so a write that went through would change the file.
    TokenCache::save_to(path_, OAuthToken::new_("other", "bearer", 3600, std::nullopt, {}), "pass", endpoint_);
    std::string warning =
        "Token cache directory " + util::text::debug_quote(directory.string()) + " is not used: " + c.reason;
    // One identical warning from the load and one from the save.
    EXPECT_THAT(capture.messages(logging::Level::Warn), testing::ElementsAre(warning, warning)) << c.name;
    EXPECT_EQ(file_text(), before) << c.name << ": the file was written";
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), {}), 1) << c.name << ": a temporary file was left";
    EXPECT_EQ(mode_of(directory), mode) << c.name << ": the directory's mode was changed";
  }
}

// A cache file replaced by a rename must already hold all of its bytes on
// disk, and the rename itself must reach the disk: otherwise a machine that
// loses power can come back with an empty or missing record.
TEST_F(TokenCacheFiles, TheFileReachesTheDiskBeforeItsRenameAndTheRenameAfter) {
  make_directory();
  SyncWatch watch;
  {
    WatchingSyncs watching(watch);
    TokenCache::save_to(path_, token_, "pass", endpoint_);
  }
  ASSERT_TRUE(TokenCache::load_from(path_, "pass", endpoint_));
  ASSERT_EQ(watch.synced.size(), 2u);
  const Synced& file = watch.synced[0];
  EXPECT_FALSE(file.directory);
  EXPECT_EQ(file.path.parent_path(), path_.parent_path());
  EXPECT_NE(file.path, path_) << "synced under its temporary name, before the rename";
  // The synced size equals the final file's size, so every byte was written before the sync.
  EXPECT_EQ(file.size, fs::file_size(path_)) << "synced whole";
  EXPECT_TRUE(watch.synced[1].directory);
  EXPECT_EQ(watch.synced[1].path, path_.parent_path());
}

// A failed sync of the temporary file abandons the save, so the older token stays. A failed sync
// of the folder comes after the rename, so the newer token is already in place. Each logs one
// warning ending in EIO's text, and neither leaves a temporary file or a looser mode.
TEST_F(TokenCacheFiles, AFailedSyncIsReportedAndLeavesNoTornRecord) {
  OAuthToken newer = OAuthToken::new_("newer-access", "bearer", 3600, "newer-refresh", {"sql"});
  struct Case {
    bool fail_file;
    std::string warning;
    OAuthToken stored;  // what the file at the path holds afterwards
  };
  for (const Case& c : {Case{true, "Failed to write token cache to ", token_},
                        Case{false, "Failed to sync token cache directory ", newer}}) {
    SCOPED_TRACE(c.warning);
    TokenCache::save_to(path_, token_, "pass", endpoint_);
    // Only one kind of sync fails per case.
    SyncWatch watch{.fail_files = c.fail_file ? EIO : 0, .fail_directories = c.fail_file ? 0 : EIO};
    auto capture = logging::testing::capture();
    {
      WatchingSyncs watching(watch);
      TokenCache::save_to(path_, newer, "pass", endpoint_);
    }
    EXPECT_THAT(capture.messages(logging::Level::Warn),
                testing::ElementsAre(testing::AllOf(testing::StartsWith(c.warning),
                                                    testing::EndsWith(": Input/output error"))));
    auto stored = TokenCache::load_from(path_, "pass", endpoint_);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, c.stored.access_token);
    EXPECT_EQ(mode_of(path_), 0600);
    EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1) << "a temporary file remained";
  }
}

// CacheLock::acquire reports NoRecord while no record exists and creates nothing. Otherwise it
// makes <hash>.lock at 0600 beside the record and holds it until destroyed. A second acquire ends
// at its deadline (TimedOut) or a stop request (Cancelled). A link or directory at the lock path
// gives Unavailable without following the link.
TEST_F(TokenCacheFiles, TheLockWaitsForItsHolderUntilTheDeadlineAndIsMadeOnlyForAFileAndNeverThroughALink) {
  using auth::oauth::cache::CacheLock;
  using State = CacheLock::State;
  // A deadline 200 ms ahead, so the timed-out case ends quickly.
  auto soon = [] { return util::runtime::Clock::now() + std::chrono::milliseconds(200); };
  // stem drops .json, so the lock carries the same hash as the record.
  fs::path lock_path = path_.parent_path() / (path_.stem().string() + ".lock");

  // No record yet: nothing to share, and no lock file is made.
  EXPECT_EQ(CacheLock::acquire(path_, soon()).state(), State::NoRecord);
  TokenCache::save_to(path_, token_, "pass", endpoint_);
  // The NoRecord acquire made no lock file.
  EXPECT_FALSE(fs::exists(lock_path));

  {
    auto held = CacheLock::acquire(path_, soon());
    ASSERT_EQ(held.state(), State::Held);
    EXPECT_EQ(held.lock_path(), lock_path);
    EXPECT_EQ(mode_of(lock_path), 0600);
    // Another holder (another open file description, as in another program) waits until its deadline.
    EXPECT_EQ(CacheLock::acquire(path_, soon()).state(), State::TimedOut);
    std::stop_source stop;
    // The stop is requested before acquiring, so even an unbounded deadline ends as Cancelled.
    stop.request_stop();
    EXPECT_EQ(CacheLock::acquire(path_, util::runtime::Clock::time_point::max(), stop.get_token()).state(),
              State::Cancelled);
  }
  // The first holder's destructor released the lock.
  EXPECT_EQ(CacheLock::acquire(path_, soon()).state(), State::Held);  // released with its owner

  // Something else at the lock's path: the lock cannot be made, and a link is not followed.
  fs::remove(lock_path);
  fs::path target = root_ / "lock-target";
  fs::create_symlink(target, lock_path);
  auto linked = CacheLock::acquire(path_, soon());
  EXPECT_EQ(linked.state(), State::Unavailable);
  EXPECT_EQ(linked.reason(), "it is a symbolic link");
  // Nothing was created at the link's target.
  EXPECT_FALSE(fs::exists(target));
  fs::remove(lock_path);
  fs::create_directory(lock_path);
  EXPECT_EQ(CacheLock::acquire(path_, soon()).state(), State::Unavailable);
  // Two entries: the record and the directory at the lock path.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 2);
}

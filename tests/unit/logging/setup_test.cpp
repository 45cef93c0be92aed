// The installation slot is set once per process, so every scenario here runs
// in a child process of its own (a death test that must exit with code 0).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "c_abi/log_callback.hpp"
#include "logging/setup.hpp"
#include "logging/sink.hpp"
#include "support/refused_memory.hpp"

using logging::Level;
using logging::LoggingOutcome;
using logging::LoggingOutcomeKind;

namespace {

namespace fs = std::filesystem;

// require() writes its reports to this descriptor; redirect_stderr points it at a duplicate of the
// real standard error, so reports are not lost in the redirected file.
int g_report_fd = STDERR_FILENO;

// Ends the child with a report when a check fails.
void require(bool ok, std::string_view what, std::source_location where = std::source_location::current()) {
  // _exit(1) ends the child at once, without destructors or atexit handlers, and EXPECT_EXIT then
  // sees a non-zero code and fails; the caller's line number comes from the defaulted
  // source_location.
  if (ok) return;
  std::string report = fmt::format("check failed at line {}: {}\n", where.line(), what);
  (void)!::write(g_report_fd, report.data(), report.size());
  _exit(1);
}

std::string read_file(const fs::path& path) {
  // The file is read in binary, so bytes and line ends come back unchanged; a file that cannot be
  // opened leaves the stream failed and yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory of the child, removed by finish().
fs::path g_dir;

void start_child() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed
  // and then kept as the directory path.
  std::string pattern = ::testing::TempDir() + "kernel-logging-XXXXXX";
  require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  g_dir = pattern;
  // Clearing the filter variable and NO_COLOR keeps the parent's environment from changing the
  // default filter or the colouring that each scenario checks.
  unsetenv(logging::LOG_FILTER_ENV);
  unsetenv("NO_COLOR");
}

// _exit(0) is the pass signal that EXPECT_CHILD_PASSES waits for; it skips static destructors and
// the test framework's own exit handling in the child.
[[noreturn]] void finish() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  _exit(0);
}

// Sends the child's standard error to a file; reports keep the real one.
fs::path redirect_stderr() {
  fs::path path = g_dir / "stderr.txt";
  // The real standard error is duplicated before dup2 replaces descriptor 2, so require() can
  // still report there.
  g_report_fd = dup(STDERR_FILENO);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // After dup2, descriptor 2 holds the file, so the first descriptor can be closed.
  require(fd >= 0 && dup2(fd, STDERR_FILENO) >= 0, "redirect stderr");
  ::close(fd);
  return path;
}

// One callback invocation, copied into owned strings so it can be compared after the logger's
// pointers are gone; the defaulted == compares all four fields.
struct Delivered {
  std::string level, target, message;
  void* user_data;
  bool operator==(const Delivered&) const = default;
};

std::mutex g_calls_mutex;
std::vector<Delivered> g_calls;

// Matches the C callback signature; the mutex is needed because calls can arrive from several
// threads, as in reentering's second thread.
void collect(const char* level, const char* target, const char* message, void* user_data) {
  std::lock_guard lock(g_calls_mutex);
  g_calls.push_back({level, target, message, user_data});
}

// Returns a copy taken under the lock, so the caller compares a stable snapshot.
std::vector<Delivered> calls() {
  std::lock_guard lock(g_calls_mutex);
  return g_calls;
}

// Only the addresses of these two are used, as user-data identities that show which pointer the
// logger hands back.
int g_token;
int g_other_token;

const std::string kKernel(logging::KERNEL_TARGET);
// The last field is true for a stderr installation; it is false when a requested log file could
// not be opened, as the missing-directory scenario shows.
const LoggingOutcome kStderrOutcome{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, true};

class LoggingSlotDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running one, so each child starts with an empty installation slot and a clean set of threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The empty pattern matches any standard error output, so only exit code 0 decides.
#define EXPECT_CHILD_PASSES(scenario) EXPECT_EXIT(scenario, ::testing::ExitedWithCode(0), "")

void default_filter_passes_kernel_warnings_only() {
  start_child();
  LoggingOutcome outcome = logging::init_callback_logging(std::nullopt, collect, &g_token);
  require(outcome == LoggingOutcome{LoggingOutcomeKind::Callback, collect, &g_token, true}, "outcome");
  require(!logging::enabled(Level::Info, kKernel), "info disabled");
  logging::debug("hidden");
  // Fields follow the message as key=value pairs, with strings quoted and numbers bare, as the
  // expected text shows.
  logging::warn("shown", {{"attempt", 5}, {"statement_id", "01ef"}});
  // An Error for a target that no directive names is dropped, because the default names only the
  // kernel target.
  logging::emit(Level::Error, "other", "other target");
  require(calls() == std::vector<Delivered>{{"warn", kKernel, R"(shown attempt=5 statement_id="01ef")", &g_token}},
          "delivered");
  finish();
}

TEST_F(LoggingSlotDeathTest, DefaultFilterPassesKernelWarningsOnly) {
  EXPECT_CHILD_PASSES(default_filter_passes_kernel_warnings_only());
}

void prefix_directive_filters_by_target() {
  start_child();
  // The hostbind directive is the longer prefix, so its debug event passes. kernel=error drops the
  // kernel warning, and "kernelx" matches neither directive.
  logging::init_callback_logging("selvandrix::sql::kernel=error,selvandrix::sql::kernel::hostbind=debug", collect,
                                 &g_token);
  logging::warn("kernel warning");
  logging::emit(Level::Debug, "selvandrix::sql::kernel::hostbind", "bridge debug");
  logging::emit(Level::Error, "selvandrix::sql::kernelx", "lookalike");
  logging::error("kernel error");
  require(calls() == std::vector<Delivered>{{"debug", kKernel + "::hostbind", "bridge debug", &g_token},
                                            {"error", kKernel, "kernel error", &g_token}},
          "delivered");
  finish();
}

TEST_F(LoggingSlotDeathTest, PrefixDirectiveFiltersByTarget) {
  EXPECT_CHILD_PASSES(prefix_directive_filters_by_target());
}

void concurrent_first_calls_install_once() {
  start_child();
  redirect_stderr();
  // Sixteen threads are released together by the latch. Every fourth one asks for stderr logging
  // and the others register a callback with their own counter, so exactly one request must win and
  // every caller must receive the winner's outcome.
  constexpr int threads = 16;
  std::array<std::atomic<int>, threads> received{};
  std::array<LoggingOutcome, threads> outcomes;
  std::latch go(threads);
  std::vector<std::thread> racers;
  for (int i = 0; i < threads; ++i) {
    racers.emplace_back([&, i] {
      // A captureless lambda converts to the C function pointer; each counter arrives through the
      // user-data pointer.
      auto count = [](const char*, const char*, const char*, void* data) {
        static_cast<std::atomic<int>*>(data)->fetch_add(1);
      };
      go.arrive_and_wait();
      outcomes[i] = i % 4 == 0 ? logging::init_logging({.level = "selvandrix::sql::kernel=error"})
                               : logging::init_callback_logging(std::nullopt, count, &received[i]);
    });
  }
  for (auto& racer : racers) racer.join();
  for (const auto& outcome : outcomes) require(outcome == outcomes[0], "every caller sees one outcome");
  // Losing racers must see the winner's outcome, not an installation reported as foreign.
  require(outcomes[0].kind != LoggingOutcomeKind::ForeignSubscriber, "no second installation");

  logging::warn("once");
  for (int i = 0; i < threads; ++i) {
    // If a stderr installer won, user_data is null and matches no counter, so every counter must
    // stay at 0; standard error was redirected so that this warning lands in a file.
    bool winner = outcomes[0].user_data == &received[i];
    require(received[i].load() == (winner ? 1 : 0), "only the winning callback receives");
  }
  finish();
}

TEST_F(LoggingSlotDeathTest, ConcurrentFirstCallsInstallExactlyOnce) {
  // Three fresh children vary which thread wins the race.
  for (int round = 0; round < 3; ++round) EXPECT_CHILD_PASSES(concurrent_first_calls_install_once());
}

void later_requests_after_stderr_change_nothing() {
  start_child();
  fs::path err = redirect_stderr();
  require(logging::init_logging({}) == kStderrOutcome, "first");
  fs::path file = g_dir / "later.log";
  // The second request names a file and trace, but the first installation stays: the outcome is
  // unchanged and the file is never created.
  require(logging::init_logging({.level = "trace", .log_file = file.string()}) == kStderrOutcome, "second");
  require(!fs::exists(file), "no file opened");
  require(logging::init_callback_logging("trace", collect, &g_token) == kStderrOutcome, "callback after stderr");
  logging::info("filtered");
  logging::warn("to stderr");
  require(calls().empty(), "callback never called");
  std::string text = read_file(err);
  // The first installation's default filter still hides info, although later requests asked for
  // trace.
  require(text.find("filtered") == std::string::npos, "first filter stays");
  require(text.find(" WARN\x1b[0m selvandrix::sql::kernel: to stderr\n") != std::string::npos, "line");
  finish();
}

void later_requests_after_callback_change_nothing() {
  start_child();
  const LoggingOutcome first{LoggingOutcomeKind::Callback, collect, &g_token, true};
  require(logging::init_callback_logging("selvandrix::sql::kernel=info", collect, &g_token) == first, "first");
  require(logging::init_callback_logging(std::nullopt, collect, &g_token) == first, "same again");
  // Registering the same callback with other user data neither replaces the first registration nor
  // changes the outcome.
  require(logging::init_callback_logging(std::nullopt, collect, &g_other_token) == first, "other user data");
  require(logging::init_logging({.log_file = (g_dir / "x.log").string()}) == first, "file after callback");
  require(!fs::exists(g_dir / "x.log"), "no file opened");
  logging::info("kept");
  require(calls() == std::vector<Delivered>{{"info", kKernel, "kept", &g_token}}, "first callback only");
  finish();
}

TEST_F(LoggingSlotDeathTest, LaterRequestsChangeNothing) {
  EXPECT_CHILD_PASSES(later_requests_after_stderr_change_nothing());
  EXPECT_CHILD_PASSES(later_requests_after_callback_change_nothing());
}

// An installation the system refuses memory for fails its caller (who
// reports ResourceExhausted) instead of ending the process; the slot stays
// free for a later call.
void refused_installations_throw_and_a_later_one_installs() {
  start_child();
  // Runs one installation while a RefusedMemory object is alive and reports whether std::bad_alloc
  // escaped it; any other result counts as a failure.
  auto refused_throws = [](auto install) {
    test_support::RefusedMemory refused;
    try {
      (void)install();
    } catch (const std::bad_alloc&) {
      return true;
    }
    return false;
  };
  require(refused_throws([] { return logging::init_callback_logging(std::nullopt, collect, &g_token); }),
          "callback installation");
  require(refused_throws([] { return logging::init_logging({}); }), "stderr installation");
  const LoggingOutcome installed{LoggingOutcomeKind::Callback, collect, &g_token, true};
  // After both refused attempts the slot is still free, so this plain call installs the callback.
  require(logging::init_callback_logging(std::nullopt, collect, &g_token) == installed, "installed later");
  logging::warn("after");
  require(calls() == std::vector<Delivered>{{"warn", kKernel, "after", &g_token}}, "delivered");
  finish();
}

TEST_F(LoggingSlotDeathTest, RefusedMemoryFailsTheInstallationNotTheProcess) {
  EXPECT_CHILD_PASSES(refused_installations_throw_and_a_later_one_installs());
}

// Stands in for a sink another component installed before the kernel's set-up.
struct ForeignSink : logging::Sink {
  // Keeps only each record's message text, which is enough to show which events reached it.
  std::vector<std::string> messages;
  void write(const logging::Record& record) override { messages.push_back(record.event.message); }
};

void sink_installed_earlier_makes_foreign_subscriber() {
  start_child();
  auto foreign = std::make_shared<ForeignSink>();
  // Installing a sink directly takes the slot before any init call, so both later init calls
  // report ForeignSubscriber with no callback or user data.
  require(logging::install_sink(logging::Filter::parse_lossy("trace"), foreign), "foreign install");
  const LoggingOutcome expected{LoggingOutcomeKind::ForeignSubscriber, nullptr, nullptr, true};
  require(logging::init_logging({.level = "error"}) == expected, "init_logging");
  require(logging::init_callback_logging(std::nullopt, collect, &g_token) == expected, "callback");
  // The debug event passes the foreign sink's trace filter although init asked for error, which
  // shows that init's filter was never applied.
  logging::debug("still foreign");
  require(foreign->messages == std::vector<std::string>{"still foreign"}, "events stay with the foreign sink");
  require(calls().empty(), "callback never called");
  finish();
}

TEST_F(LoggingSlotDeathTest, SinkInstalledEarlierMakesForeignSubscriber) {
  EXPECT_CHILD_PASSES(sink_installed_earlier_makes_foreign_subscriber());
}

// A sink that takes span records, as the Python bridge does.
struct SpanTakingSink : ForeignSink {
  bool takes_span_records() const override { return true; }
};

void span_records_follow_the_filter_and_the_sink() {
  start_child();
  auto sink = std::make_shared<SpanTakingSink>();
  // The filter passes kernel events at info and the span target at debug, so the Info span's
  // creation and close records pass; the Debug span is below the kernel's level and leaves no
  // record.
  require(logging::install_sink(
              logging::Filter::parse_lossy("selvandrix::sql::kernel=info,selvandrix_sql_kernel::logging::span=debug"),
              sink),
          "install");
  {
    logging::Span session(Level::Info, kKernel, "kernel.session");
    logging::SpanGuard entered(session);  // entry and exit are trace: filtered out
    logging::Span hidden(Level::Debug, kKernel, "below the kernel's level");
  }
  // "new" comes from the span's construction and "close" from its end at scope exit; the hidden
  // span is destroyed first and adds nothing in between.
  require(sink->messages == std::vector<std::string>{"new kernel.session", "close kernel.session"}, "records");
  finish();
}

void callback_takes_no_span_records() {
  start_child();
  // Even with a trace filter, a callback receives only events and never span records.
  logging::init_callback_logging("trace", collect, &g_token);
  {
    logging::Span session(Level::Info, kKernel, "kernel.session");
    logging::SpanGuard entered(session);
    logging::info("inside");
  }
  require(calls() == std::vector<Delivered>{{"info", kKernel, "inside", &g_token}}, "events only");
  finish();
}

TEST_F(LoggingSlotDeathTest, SpanRecordsOnlyForSinksThatTakeThemAndPassTheFilter) {
  EXPECT_CHILD_PASSES(span_records_follow_the_filter_and_the_sink());
  EXPECT_CHILD_PASSES(callback_takes_no_span_records());
}

// Counts callback entries, so only the first delivery nests further logging.
std::atomic<int> g_outer_calls{0};

void reentering(const char* level, const char* target, const char* message, void* user_data) {
  collect(level, target, message, user_data);
  // fetch_add returns the value before the increment, so only the first call, which sees 0, goes
  // on to log.
  if (g_outer_calls.fetch_add(1) > 0) return;
  logging::warn("same thread");  // dropped
  // The other thread is not inside the callback, so its warning is delivered while the outer call
  // is still running; collect's mutex keeps the two from clashing.
  std::thread([] { logging::warn("other thread"); }).join();
}

void events_inside_the_callback_are_dropped() {
  start_child();
  logging::init_callback_logging(std::nullopt, reentering, &g_token);
  logging::warn("outer");
  logging::warn("after");  // the guard is released once the callback returns
  require(calls() == std::vector<Delivered>{{"warn", kKernel, "outer", &g_token},
                                            {"warn", kKernel, "other thread", &g_token},
                                            {"warn", kKernel, "after", &g_token}},
          "delivered");
  finish();
}

TEST_F(LoggingSlotDeathTest, EventsFromInsideTheCallbackOnItsThreadAreDropped) {
  EXPECT_CHILD_PASSES(events_inside_the_callback_are_dropped());
}

// Whether the descriptor this process holds open on `file` closes on exec.
bool close_on_exec(const fs::path& file) {
  // Scans the links in /proc/self/fd for the one that resolves to exactly this path. A link that
  // cannot be read gives an empty path and is skipped; if no descriptor matches, the result is
  // false.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  return false;
}

// Example line: a UTC stamp with microseconds, then the level padded on the left to five
// characters (" WARN" after the stamp's blank), then the target, the message and its fields, with
// no colour codes in a file.
const std::regex kFileLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN selvandrix::sql::kernel: to file n=1\n)");

void log_file_placed_and_created_private(std::string path_suffix, std::string expected_file) {
  start_child();
  // A zero umask makes the mode check show exactly what the logger asked for, not a mode narrowed
  // by the test's umask.
  umask(0);
  // An empty suffix or a trailing slash names the directory, so the logger appends its default
  // file name; "/own.log" names the file itself.
  auto outcome = logging::init_logging({.log_file = g_dir.string() + path_suffix});
  require(outcome == kStderrOutcome, "outcome");
  logging::warn("to file", {{"n", 1}});
  fs::path file = g_dir / expected_file;
  require(std::regex_match(read_file(file), kFileLine), "one plain line");
  struct stat info {};
  require(::stat(file.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600, "created 0600");
  require(close_on_exec(file), "close-on-exec");
  finish();
}

TEST_F(LoggingSlotDeathTest, LogFilePlacementAndMode) {
  struct Case {
    const char* path_suffix;
    const char* expected_file;
  };
  for (const Case c : {Case{"", "selvandrix-sql-kernel.log"}, Case{"/", "selvandrix-sql-kernel.log"},
                       Case{"/own.log", "own.log"}}) {
    SCOPED_TRACE(c.path_suffix);
    EXPECT_CHILD_PASSES(log_file_placed_and_created_private(c.path_suffix, c.expected_file));
  }
}

void existing_log_file_is_appended() {
  start_child();
  fs::path file = g_dir / "existing.log";
  // The file already exists with one 9-byte line and mode 0640, so the logger must open it for
  // appending without resetting its mode.
  std::ofstream(file) << "old line\n";
  require(::chmod(file.c_str(), 0640) == 0, "chmod");
  logging::init_logging({.log_file = file.string()});
  logging::warn("to file", {{"n", 1}});
  std::string text = read_file(file);
  require(text.starts_with("old line\n"), "appended");
  // substr(9) skips the 9 bytes of "old line\n"; the rest must be exactly one new record.
  require(std::regex_match(text.substr(9), kFileLine), "new line");
  struct stat info {};
  require(::stat(file.c_str(), &info) == 0 && (info.st_mode & 0777) == 0640, "mode kept");
  finish();
}

TEST_F(LoggingSlotDeathTest, ExistingLogFileIsAppendedAndKeepsItsMode) {
  EXPECT_CHILD_PASSES(existing_log_file_is_appended());
}

// The file may grow only to `bytes` (the hard limit when nullopt).
void limit_file_size(std::optional<rlim_t> bytes) {
  // Only the soft limit changes; nullopt raises it back to the hard limit, so later writes fit
  // again.
  rlimit limit{};
  require(::getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
  limit.rlim_cur = bytes.value_or(limit.rlim_max);
  require(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
}

std::string record_line(std::string_view message) {
  // Builds a regular expression for a file or uncoloured stderr line; the message part is inserted
  // as a pattern, so callers escape parentheses themselves.
  return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN selvandrix::sql::kernel: )" + std::string(message);
}

void full_file_loses_records_but_no_line() {
  start_child();
  // Past the limit a write fails with EFBIG, as on a full disk; SIGXFSZ keeps its default action.
  std::signal(SIGXFSZ, SIG_DFL);
  fs::path file = g_dir / "full.log";
  logging::init_logging({.log_file = file.string()});
  auto record = [](int n) { logging::warn("record", {{"n", n}}); };
  record(0);
  // Record 0's length, line breaks included, sets the unit for the limits below, because records 1
  // to 7 differ only in a one-digit number.
  const auto line = fs::file_size(file);  // every record's line is this long
  // With room for two and a half lines, record 1 fits and record 2 is cut off partway.
  limit_file_size(2 * line + line / 2);
  for (int n = 1; n <= 4; ++n) record(n);  // 1 fits, 2 is cut in half, 3 and 4 find no room
  limit_file_size(fs::file_size(file) + 10);
  // Records 2 to 5 are all lost, which gives the count of 4 in the note. Each cut write is ended
  // with a line feed, so the next text still starts on a fresh line.
  record(5);  // room for the end of the cut line and 9 bytes of the note only
  limit_file_size(std::nullopt);
  // With the limit lifted, the note is written in full before record 6; record 7 follows with no
  // second note because nothing more was lost.
  record(6);
  record(7);

  std::vector<std::string> lines;
  std::istringstream text(read_file(file));
  for (std::string one; std::getline(text, one);) lines.push_back(one);
  require(lines.size() == 7, fmt::format("7 lines, not {}:\n{}", lines.size(), read_file(file)));
  require(std::regex_match(lines[0], std::regex(record_line("record n=0"))), "record 0");
  require(std::regex_match(lines[1], std::regex(record_line("record n=1"))), "record 1");
  const std::size_t stamp = 28;  // the time and the blank after it
  // Only the text after the stamp is compared, since the cut line and record 1 carry different
  // times; 28 is the 27-character stamp plus its blank.
  require(lines[2].size() == line / 2 && lines[2].substr(stamp) == lines[1].substr(stamp, line / 2 - stamp),
          "the first half of record 2, then a line feed: " + lines[2]);
  require(lines[3].size() == 9, "the start of the note, then a line feed: " + lines[3]);
  require(std::regex_match(lines[4], std::regex(record_line(
                                         R"(4 log records lost: the log could not be written \(File too large\))"))),
          "the note: " + lines[4]);
  require(std::regex_match(lines[5], std::regex(record_line("record n=6"))), "record 6");
  require(std::regex_match(lines[6], std::regex(record_line("record n=7"))), "record 7, no second note");
  finish();
}

TEST_F(LoggingSlotDeathTest, FullFileLosesRecordsButNoLineAndSaysHowMany) {
  EXPECT_CHILD_PASSES(full_file_loses_records_but_no_line());
}

bool pending(int signal) {
  // sigpending reports the signals pending for this thread or the whole process, which covers a
  // signal raised on this thread.
  sigset_t pending;
  sigemptyset(&pending);
  require(sigpending(&pending) == 0, "sigpending");
  return sigismember(&pending, signal) == 1;
}

// A record lost at the file size limit raised SIGXFSZ on the writing thread,
// and one lost in a pipe without a reader SIGPIPE; the default action of both
// ends the process, and a thread that blocks them was left one pending. The
// caller's own pending signal is not the kernel's to take.
void lost_record_leaves_the_signal_as_it_was(int signal) {
  start_child();
  // With the default action, a signal that the logger raised and left unblocked would kill the
  // child with a non-zero status, failing the scenario.
  std::signal(signal, SIG_DFL);
  fs::path file = g_dir / "full.log";
  if (signal == SIGXFSZ) {
    logging::init_logging({.log_file = file.string()});
    logging::warn("record");
    // The limit equals the current size, so every later record finds no room.
    limit_file_size(fs::file_size(file));
  } else {
    g_report_fd = dup(STDERR_FILENO);
    int ends[2];
    // The read end is closed right away, so writing to descriptor 2 raises SIGPIPE and fails with
    // EPIPE; descriptor 2 keeps the write end open after both originals are closed.
    require(pipe(ends) == 0 && dup2(ends[1], STDERR_FILENO) >= 0, "standard error without a reader");
    ::close(ends[0]);
    ::close(ends[1]);
    logging::init_logging({});
  }
  struct Case {
    bool blocked;
    bool pending;
  };
  // The cases are: unblocked, blocked with nothing pending, and blocked with the caller's own
  // signal already pending. After each lost record, the mask and the pending state must be exactly
  // as they were before it.
  for (Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    require(pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr) == 0, "mask");
    if (c.pending) require(pthread_kill(pthread_self(), signal) == 0, "pthread_kill");
    logging::warn("record");
    sigset_t mask;
    require(pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0, "mask");
    require((sigismember(&mask, signal) == 1) == c.blocked, fmt::format("blocked: {}", c.blocked));
    require(pending(signal) == c.pending, fmt::format("pending: {} (blocked: {})", c.pending, c.blocked));
    const timespec no_wait{};
    // A zero timeout makes sigtimedwait take the one pending signal without waiting, so the next
    // case starts clean, and it shows that only one was pending.
    if (c.pending) require(sigtimedwait(&one, nullptr, &no_wait) == signal && !pending(signal), "one pending");
  }
  // The size equals the first line's length including its line feed, so all three later records
  // were lost.
  if (signal == SIGXFSZ) require(fs::file_size(file) == read_file(file).find('\n') + 1, "only the first record");
  finish();
}

TEST_F(LoggingSlotDeathTest, LostRecordLeavesSigxfszAndSigpipeAsTheyWere) {
  for (int signal : {SIGXFSZ, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_CHILD_PASSES(lost_record_leaves_the_signal_as_it_was(signal));
  }
}

void missing_directory_falls_back_to_stderr() {
  start_child();
  fs::path err = redirect_stderr();
  // The trailing slash makes the path a directory, so the default name is appended; the directory
  // does not exist, so opening fails with ENOENT.
  std::string dir = (g_dir / "missing").string() + "/";
  const LoggingOutcome fell_back{LoggingOutcomeKind::FileOrStderr, nullptr, nullptr, false};
  require(logging::init_logging({.log_file = dir}) == fell_back, "first outcome");
  // A later call keeps the fallback outcome, with its false flag, instead of trying the file
  // again.
  require(logging::init_logging({}) == fell_back, "later outcome");
  logging::warn("after fallback");
  std::string text = read_file(err);
  std::string expected = "selvandrix-sql-kernel: failed to open log file " + dir +
                         "selvandrix-sql-kernel.log: No such file or directory; falling back to stderr\n";
  require(text.starts_with(expected), "fallback line: " + text);
  require(text.substr(expected.size()).find("selvandrix::sql::kernel: after fallback\n") != std::string::npos,
          "events on stderr");
  finish();
}

TEST_F(LoggingSlotDeathTest, MissingDirectoryFallsBackToStderr) {
  EXPECT_CHILD_PASSES(missing_directory_falls_back_to_stderr());
}

// Records go to descriptor 2 as it is at each write, but never to one marked
// close-on-exec or to a socket whose peer is this process: those are
// descriptors the kernel or a library made for itself where the host had
// closed its standard error, not the host's.
void stderr_records_follow_descriptor_two_unless_it_is_not_the_hosts() {
  start_child();
  // NO_COLOR=1 turns colour off, so stderr lines match record_line without escape codes.
  setenv("NO_COLOR", "1", 1);
  fs::path first = redirect_stderr();
  logging::init_logging({});
  logging::warn("to the first");
  int pair[2];
  // The socket pair is non-blocking, so a read on the other end fails with EAGAIN if nothing was
  // written to it.
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0 && dup2(pair[0], STDERR_FILENO) >= 0,
          "a socket pair's end on stderr");
  logging::warn("to no socket pair");
  char byte;
  require(::read(pair[1], &byte, 1) < 0 && errno == EAGAIN, "nothing reached the pair");
  fs::path second = g_dir / "second.txt";
  int fd = ::open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // dup3 with O_CLOEXEC sets the flag on descriptor 2 itself, which is what the logger checks.
  require(fd >= 0 && dup3(fd, STDERR_FILENO, O_CLOEXEC) >= 0, "a close-on-exec file on stderr");
  logging::warn("to no close-on-exec file");
  // dup2 leaves descriptor 2 without the flag, so the file counts as the host's standard error
  // again.
  require(dup2(fd, STDERR_FILENO) >= 0, "the file on stderr");  // without the flag
  ::close(fd);
  logging::warn("to the second");
  require(std::regex_match(read_file(first), std::regex(record_line("to the first\n"))), read_file(first));
  // The two skipped records, one for the socket pair and one for the close-on-exec file, are
  // counted and reported with the EBADF text before the next record.
  const std::string note = R"(2 log records lost: the log could not be written \(Bad file descriptor\)\n)";
  require(std::regex_match(read_file(second), std::regex(record_line(note) + record_line("to the second\n"))),
          read_file(second));
  finish();
}

TEST_F(LoggingSlotDeathTest, StderrRecordsFollowDescriptorTwoUnlessItIsNotTheHosts) {
  EXPECT_CHILD_PASSES(stderr_records_follow_descriptor_two_unless_it_is_not_the_hosts());
}

void stderr_colour(const char* no_color, bool coloured) {
  start_child();
  if (no_color) setenv("NO_COLOR", no_color, 1);
  fs::path err = redirect_stderr();
  logging::init_logging({});
  logging::error("painted?");
  std::string text = read_file(err);
  // An empty NO_COLOR still colours; only a non-empty value turns colour off, as the cases below
  // show.
  std::string expected = coloured ? "Z \x1b[31mERROR\x1b[0m selvandrix::sql::kernel: painted?\n"
                                  : "Z ERROR selvandrix::sql::kernel: painted?\n";
  require(text.ends_with(expected), "line: " + text);
  finish();
}

TEST_F(LoggingSlotDeathTest, StderrColourUnlessNoColorIsSet) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool coloured;
  };
  for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    EXPECT_CHILD_PASSES(stderr_colour(c.no_color, c.coloured));
  }
}

void concurrent_events_write_whole_lines() {
  start_child();
  fs::path file = g_dir / "busy.log";
  logging::init_logging({.log_file = file.string()});
  constexpr int threads = 8;
  constexpr int events = 200;
  // Each event carries a 5000-byte payload from one of 8 threads, 200 events per thread, so
  // interleaved partial writes would show up as broken lines.
  const std::string payload(5000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < events; ++i) logging::warn(payload, {{"thread", t}});
    });
  }
  for (auto& writer : writers) writer.join();
  std::istringstream lines(read_file(file));
  const std::string tail = " WARN selvandrix::sql::kernel: " + payload + " thread=";
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A whole line is the 28-byte stamp and blank, then the fixed tail, then a single digit for
    // thread numbers 0 to 7.
    require(line.size() == 28 + tail.size() + 1 && line.find(tail) == 28, "whole line");
  }
  // 8 threads times 200 events must give exactly 1600 lines, with none lost or split.
  require(count == threads * events, "every line");
  finish();
}

TEST_F(LoggingSlotDeathTest, ConcurrentEventsWriteWholeLines) {
  EXPECT_CHILD_PASSES(concurrent_events_write_whole_lines());
}

}  // namespace

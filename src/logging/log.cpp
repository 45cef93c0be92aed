#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/sink.hpp"
#include "util/catch_all.hpp"
#include "util/redact.hpp"
#include "util/text.hpp"
#include "util/thread_slot.hpp"

namespace logging {

struct Span::Data {
  Level level;
  std::string name;
  std::vector<Field> fields;
  std::shared_ptr<const Data> parent;  // the span that was current where this one was made

  ~Data();  // the span closes with its last reference
};

namespace {

struct InstalledSink {
  Filter filter;
  std::shared_ptr<Sink> sink;
  bool span_records;  // the sink takes span records
};

// Set once and deliberately never freed: threads may log during process exit.
std::atomic<const InstalledSink*> g_installed{nullptr};
// The installed filter's most verbose level (0 = nothing), checked first on hot paths.
std::atomic<std::uint8_t> g_max_verbosity{0};
// The writes under way to the installed sink, plus kSinkClosed once it is closed.
constexpr std::uint32_t kSinkClosed = 1u << 31;
std::atomic<std::uint32_t> g_sink_writes{0};

std::atomic<int> g_observer_count{0};
constinit std::mutex g_observers_mutex;
// Never destroyed: kernel threads may log while the process exits.
std::vector<Sink*>& g_observers = *new std::vector<Sink*>();

struct CurrentSpanTag;
using CurrentSpanSlot = util::ThreadSlot<std::shared_ptr<const Span::Data>, CurrentSpanTag>;
// The span entered on this thread.
std::shared_ptr<const Span::Data>& current_span() noexcept { return CurrentSpanSlot::get(); }

// Whether the installed sink takes a record of this level and target.
bool sink_takes(Level level, std::string_view target, bool span_record) {
  const InstalledSink* installed = g_installed.load(std::memory_order_acquire);
  return installed && (g_sink_writes.load(std::memory_order_relaxed) & kSinkClosed) == 0 &&
         (!span_record || installed->span_records) && installed->filter.enabled(level, target);
}

// Whether a record reaches anyone. Observers take every record, so with one
// present everything passes.
bool passes(Level level, std::string_view target, bool span_record) {
  if (g_observer_count.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<std::uint8_t>(level) > g_max_verbosity.load(std::memory_order_relaxed)) return false;
  return sink_takes(level, target, span_record);
}

// Counts one write to the installed sink for its lifetime (also when the
// write's thread is ended inside it); false once the sink is closed.
class SinkWrite {
 public:
  SinkWrite() : open_((g_sink_writes.fetch_add(1, std::memory_order_acq_rel) & kSinkClosed) == 0) {}
  ~SinkWrite() { g_sink_writes.fetch_sub(1, std::memory_order_acq_rel); }
  SinkWrite(const SinkWrite&) = delete;
  SinkWrite& operator=(const SinkWrite&) = delete;
  bool open() const { return open_; }

 private:
  const bool open_;
};

void dispatch(const Record& record, bool span_record) {
  if (sink_takes(record.event.level, record.event.target, span_record)) {
    SinkWrite write;
    if (write.open()) g_installed.load(std::memory_order_acquire)->sink->write(record);
  }

  if (g_observer_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(g_observers_mutex);
    for (Sink* observer : g_observers) {
      if (!span_record || observer->takes_span_records()) observer->write(record);
    }
  }
}

// "new", "enter", "exit" or "close", with the span's name and fields.
void span_record(Level level, std::string_view verb, const Span::Data& span) {
  if (!passes(level, SPAN_TARGET, true)) return;
  try {
    Event event{level, SPAN_TARGET, fmt::format("{} {}", verb, span.name), span.fields};
    dispatch({event, event.fields, {}}, true);
  } KERNEL_CATCH_ALL {
    // Logging never fails its caller; the record is lost.
  }
}

// Makes `span` current on this thread; gives the one it replaced.
std::shared_ptr<const Span::Data> enter(std::shared_ptr<const Span::Data> span) {
  auto previous = std::exchange(current_span(), std::move(span));
  if (current_span()) span_record(Level::Trace, "enter", *current_span());
  return previous;
}

// Leaves the current span, making `previous` current again.
void leave(std::shared_ptr<const Span::Data> previous) {
  auto leaving = std::exchange(current_span(), std::move(previous));
  if (leaving) span_record(Level::Trace, "exit", *leaving);
}

// URLs in a record lose their user info, whichever layer logged them.
void redact_userinfo(std::string& text) {
  if (text.find("://") != std::string::npos) text = util::redact::redact_userinfo(text);
}

void redact_userinfo(std::vector<Field>& fields) {
  for (Field& field : fields) redact_userinfo(field.text);
}

void deliver(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  redact_userinfo(message);
  redact_userinfo(fields);
  std::vector<const Span::Data*> chain;
  for (const Span::Data* span = current_span().get(); span; span = span->parent.get()) chain.push_back(span);
  std::ranges::reverse(chain);

  const std::size_t own_count = fields.size();
  std::vector<SpanInfo> spans;
  spans.reserve(chain.size());
  for (const Span::Data* span : chain) {
    fields.insert(fields.end(), span->fields.begin(), span->fields.end());
    spans.push_back({span->name, span->fields});
  }
  Event event{level, target, std::move(message), std::move(fields)};
  dispatch({event, std::span<const Field>(event.fields).first(own_count), spans}, false);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "trace";
}

Field Field::debug(std::string_view name, std::string_view value) {
  return verbatim(name, util::text::debug_quote(value));
}

Field Field::verbatim(std::string_view name, std::string_view form) {
  Field field(name, form);
  field.is_text = false;
  return field;
}

std::string Field::debug_text() const { return is_text ? util::text::debug_quote(text) : text; }

Field Field::bytes(std::string_view name, std::span<const std::uint8_t> value) {
  std::string text = "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += fmt::format("{:02x}", value[i]);
  }
  text.push_back(']');
  return verbatim(name, text);
}

bool enabled(Level level, std::string_view target) { return passes(level, target, false); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  try {
    deliver(level, target, std::move(message), std::move(fields));
  } KERNEL_CATCH_ALL {
    // Logging never fails its caller; the event is lost.
  }
}

bool install_sink(Filter filter, std::shared_ptr<Sink> sink) {
  auto max_level = filter.max_level();
  const bool span_records = sink->takes_span_records();
  auto* candidate = new InstalledSink{std::move(filter), std::move(sink), span_records};
  const InstalledSink* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return false;
  }
  g_max_verbosity.store(max_level ? static_cast<std::uint8_t>(*max_level) : 0, std::memory_order_relaxed);
  return true;
}

void close_sink(std::chrono::steady_clock::time_point deadline) {
  g_sink_writes.fetch_or(kSinkClosed, std::memory_order_acq_rel);
  while ((g_sink_writes.load(std::memory_order_acquire) & ~kSinkClosed) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void add_observer(Sink* observer) {
  std::lock_guard lock(g_observers_mutex);
  g_observers.push_back(observer);
  g_observer_count.fetch_add(1, std::memory_order_release);
}

void remove_observer(Sink* observer) {
  std::lock_guard lock(g_observers_mutex);
  if (auto it = std::ranges::find(g_observers, observer); it != g_observers.end()) {
    g_observers.erase(it);
    g_observer_count.fetch_sub(1, std::memory_order_release);
  }
}

Span::Data::~Data() { span_record(level, "close", *this); }

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  try {
    redact_userinfo(fields);
    data_ = std::make_shared<const Data>(level, std::string(name), std::move(fields), current_span());
  } KERNEL_CATCH_ALL {
    // Without memory for the span, events simply go without its context.
    return;
  }
  span_record(level, "new", *data_);
}

SpanGuard::SpanGuard(const Span& span) : entered_(span.valid()) {
  if (entered_) previous_ = enter(span.data());
}

SpanGuard::~SpanGuard() {
  if (entered_) leave(std::move(previous_));
}

bool make_thread_span_slot() noexcept { return CurrentSpanSlot::made() != nullptr; }

SpanContext SpanContext::capture() {
  SpanContext ctx;
  ctx.current_ = current_span();
  return ctx;
}

SpanContext::Scope::Scope(const SpanContext& ctx) : previous_(enter(ctx.current_)) {}

SpanContext::Scope::~Scope() { leave(std::move(previous_)); }

}  // namespace logging

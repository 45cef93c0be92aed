// Reads one statement's external-link result and prints one JSON line of
// figures. Usage:
//   bench_morvelkast BASE_URL TOKEN WAREHOUSE SQL [CHUNKS_IN_MEMORY] [MODE]
// MODE (the clock starts once the statement has finished, so only reading is timed):
//   kernel      (default) the kernel's external-link reader, batches taken one at a time
//   pipeline    the reference: one thread per usable processor fetches (libcurl, keep-alive,
//               the body reserved from Content-Length) and decompresses (liblz4) the chunks
//               in index order, at most CHUNKS_IN_MEMORY chunks held; the caller takes
//               them in order. No Arrow decoding.
//   fetch       the same threads only fetch every body
//   decompress  every body fetched first (not timed), then the same threads only decompress
// Every mode prints rows (kernel), bytes (decompressed, or Arrow buffer bytes for
// the kernel), wire_bytes, seconds, first_batch_seconds, minor_faults (during the
// timed part), threads, chunks, max_chunk and peak_rss_bytes.
#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <fmt/format.h>
#include <curl/curl.h>
#include <lz4frame.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/pat.hpp"
#include "client/http/client.hpp"
#include "client/sea/transport.hpp"
#include "reader/morvelkast/morvelkast_reader.hpp"
#include "reader/result_reader.hpp"
#include "reader/result_reader_factory.hpp"
#include "reader/simple_readers.hpp"
#include "types/sea/responses.hpp"
#include "runtime/runtime.hpp"
#include "session/transport_reader_factory.hpp"

namespace {

using namespace std::chrono_literals;
using client::transport::ExecuteResponse;

// Keeps the statement's answer so the benchmark builds (and times) the reader itself.
class CapturingFactory : public reader::ResultReaderFactory {
 public:
  // Records a copy of the answer under the lock and returns an empty reader with an empty schema,
  // so the transport reads nothing itself. main then builds and times the real reader from that
  // copy. Each call overwrites the previous answer.
  Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view, const ExecuteResponse& response,
                                                              std::stop_token) override {
    std::lock_guard lock(mutex_);
    last_ = response;
    return std::unique_ptr<reader::ResultReader>(std::make_unique<reader::EmptyReader>(arrow::schema({})));
  }
  // Returns a copy taken under the lock; main reads it once execute_statement has returned.
  ExecuteResponse last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Mutable so that the const last() can lock it.
  mutable std::mutex mutex_;
  ExecuteResponse last_;
};

// Prints the message to standard error with the program's prefix and returns 1, so main can return
// fail(...) as its exit status.
int fail(const std::string& what) {
  std::fprintf(stderr, "bench_morvelkast: %s\n", what.c_str());
  return 1;
}

using Clock = std::chrono::steady_clock;
using Links = std::vector<types::morvelkast::MorvelkastLink>;

// Seconds elapsed since start, on the steady clock, as a double.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Minor page faults of the whole process so far; main takes the difference across the timed part.
long minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Uninitialised bytes, kept across chunks (only growing) so that its pages are
// touched once: what a plain C pipeline does with malloc and a free list.
struct Bytes {
  // capacity counts allocated bytes, size the bytes in use; size never exceeds capacity.
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0, size = 0;
  // Only grows: a request at or below capacity keeps the buffer. Growing copies the first size
  // bytes into the new block, so the contents survive. Bytes beyond size stay uninitialised.
  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    auto bigger = std::unique_ptr<char[]>(new char[wanted]);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = wanted;
  }
};

// Ties one transfer's easy handle to its destination buffer. It is handed to into_bytes as the
// write callback's user pointer.
struct Fetch {
  CURL* curl;
  Bytes* body;
};

// libcurl write callback that appends size*count bytes to the body. Returning n tells libcurl that
// every byte was taken; any other value would abort the transfer.
std::size_t into_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  std::size_t n = size * count;
  Bytes& body = *fetch->body;
  // On the first write of a transfer, reserves the announced Content-Length at once, so a body of
  // known size is allocated once (40 MB announced gives one 40 MB block). An unknown (-1) or zero
  // length reserves nothing.
  if (body.size == 0) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(fetch->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
      body.reserve(static_cast<std::size_t>(announced));
  }
  // Otherwise grows by doubling, or to exactly what is needed if doubling falls short. For
  // example, capacity 0 with 16 KiB arriving gives 16 KiB; the next 16 KiB gives max(32 KiB, 32
  // KiB).
  if (body.size + n > body.capacity) body.reserve(std::max(body.capacity * 2, body.size + n));
  std::memcpy(body.data.get() + body.size, data, n);
  body.size += n;
  return n;
}

// One keep-alive connection per thread.
class Fetcher {
 public:
  // One easy handle for the Fetcher's whole life. Reusing it across get calls lets libcurl keep
  // the connection for the next link to the same host.
  Fetcher() : curl_(curl_easy_init()) {}
  ~Fetcher() { curl_easy_cleanup(curl_); }
  // Downloads the link into body, replacing what it held: size is reset and capacity kept. Returns
  // true only when the transfer succeeds and the status is exactly 200; any other status, such as
  // 206, gives false.
  bool get(const types::morvelkast::MorvelkastLink& link, Bytes& body) {
    body.size = 0;
    // Builds one "name: value" header line per header the link carries. The list is freed only
    // after the transfer, because libcurl uses it while performing.
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : link.http_headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // The write options are set again on every call, so each transfer writes through this call's
    // own Fetch and body.
    Fetch fetch{curl_, &body};
    curl_easy_setopt(curl_, CURLOPT_URL, link.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, into_bytes);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &fetch);
    long status = 0;
    bool ok = curl_easy_perform(curl_) == CURLE_OK &&
              curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_slist_free_all(headers);
    return ok;
  }

 private:
  CURL* curl_;
};

// Every LZ4 frame of `body` decompressed into `out` (its size set); false when not LZ4.
bool lz4_decompress(const Bytes& body, Bytes& out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return false;
  LZ4F_frameInfo_t info{};
  // Holds the bytes available on input. LZ4F_getFrameInfo reads the frame header and sets it to
  // the bytes it consumed.
  std::size_t header = body.size;
  // When the frame header states the content size, reserves that plus 1 MiB, so the loop below
  // normally never grows the buffer; 64 MiB of content reserves 65 MiB.
  if (!LZ4F_isError(LZ4F_getFrameInfo(ctx, &info, body.data.get(), &header)) && info.contentSize > 0)
    out.reserve(info.contentSize + (1 << 20));
  // Reading the frame info advanced the context past the header. Resetting it lets the loop start
  // again at byte 0 of body.
  LZ4F_resetDecompressionContext(ctx);
  out.size = 0;
  std::size_t in = 0;
  // Each LZ4F_decompress call consumes src input bytes and writes dst output bytes. The context
  // moves on to the next frame when one ends, until all of body has been consumed.
  while (in < body.size) {
    // Keeps at least 1 MiB free before each call, growing by doubling or by at least 8 MiB.
    if (out.capacity - out.size < (1 << 20)) out.reserve(std::max(out.capacity * 2, out.size + (8 << 20)));
    std::size_t dst = out.capacity - out.size, src = body.size - in;
    std::size_t hint = LZ4F_decompress(ctx, out.data.get() + out.size, &dst, body.data.get() + in, &src, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_freeDecompressionContext(ctx);
      return false;
    }
    in += src;
    out.size += dst;
  }
  LZ4F_freeDecompressionContext(ctx);
  return true;
}

// Filled by each mode. first_batch_seconds stays -1 when no chunk or batch was taken; ok false
// makes main fail without printing.
struct Figures {
  std::int64_t bytes = 0, wire_bytes = 0, max_chunk = 0, chunks = 0;
  double first_batch_seconds = -1;
  bool ok = true;
};

// The ordered, bounded reference: `threads` workers take chunks in index order
// while fewer than `in_memory` chunks are held (fetching, decompressed or
// waiting for the caller); the caller takes them in order and gives the buffer back.
Figures ordered_pipeline(const Links& links, std::size_t threads, std::size_t in_memory, Clock::time_point start) {
  // One chunk's outcome: the decompressed bytes, the compressed body size, and whether both the
  // fetch and the decompression succeeded.
  struct Done {
    Bytes out;
    std::int64_t wire = 0;
    bool ok = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  // next is the lowest index no worker has claimed; consumed is how many chunks the caller has
  // taken. next minus consumed is the count held, and it stays below in_memory.
  std::size_t next = 0, consumed = 0;
  // One slot per chunk index. Workers fill slots in any order; the caller empties them strictly in
  // index order.
  std::vector<std::optional<Done>> done(links.size());
  std::vector<Bytes> spare;  // decompressed buffers the caller gave back
  bool failed = false;

  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      Fetcher fetcher;
      Bytes body;
      while (true) {
        std::size_t index;
        Bytes out;
        {
          std::unique_lock lock(mutex);
          // Waits for a claimable index inside the window. With in_memory 16 and consumed 3,
          // indexes up to 18 may be claimed. A failure or the end of the links also wakes it.
          changed.wait(lock, [&] { return failed || next >= links.size() || next < consumed + in_memory; });
          if (failed || next >= links.size()) return;
          index = next++;
          // Takes a buffer the caller gave back, whose pages are already touched; with none spare,
          // out starts empty.
          if (!spare.empty()) {
            out = std::move(spare.back());
            spare.pop_back();
          }
        }
        // Fetching and decompression run outside the lock, so the threads overlap on network and
        // CPU.
        Done result;
        result.ok = fetcher.get(links[index], body) && lz4_decompress(body, out);
        result.wire = static_cast<std::int64_t>(body.size);
        result.out = std::move(out);
        {
          std::lock_guard lock(mutex);
          // A failure makes every worker return at its next wait and makes the caller stop taking
          // chunks.
          if (!result.ok) failed = true;
          done[index] = std::move(result);
        }
        // notify_all, because both the caller waiting for this index and workers waiting on the
        // window may need to wake.
        changed.notify_all();
      }
    });

  Figures figures;
  for (std::size_t index = 0; index < links.size(); ++index) {
    Done taken;
    {
      std::unique_lock lock(mutex);
      // Waits for exactly this index. A later chunk that finished early stays in its slot until
      // its turn.
      changed.wait(lock, [&] { return failed || done[index].has_value(); });
      if (failed) break;
      taken = std::move(*done[index]);
      done[index].reset();
    }
    // Time until the first chunk in order is available, counted from the start passed in.
    if (index == 0) figures.first_batch_seconds = since(start);
    auto size = static_cast<std::int64_t>(taken.out.size);
    figures.bytes += size;
    figures.wire_bytes += taken.wire;
    figures.max_chunk = std::max(figures.max_chunk, size);
    ++figures.chunks;
    {
      std::lock_guard lock(mutex);
      // Returns the buffer for reuse and moves the window on by one, which may let a waiting
      // worker claim the next index.
      spare.push_back(std::move(taken.out));
      ++consumed;
    }
    changed.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    // Read under the lock, since workers write failed.
    figures.ok = !failed;
  }
  // Wakes every waiting worker so the join below can finish. After all chunks are taken, next has
  // reached the end; after a failure, failed is set; either way each worker returns.
  changed.notify_all();
  for (auto& worker : workers) worker.join();
  return figures;
}

// Runs `work(index, thread_state)` over every chunk on `threads` threads, in no particular order.
template <typename State, typename Work>
bool each_chunk(std::size_t count, std::size_t threads, Work work) {
  // Each atomic increment hands one index to exactly one thread. failed stops every thread before
  // its next index, while work already started finishes.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // One State per thread (for example a Fetcher), so connections and buffers are reused within
      // that thread.
      State state;
      for (std::size_t i = next++; i < count && !failed; i = next++)
        if (!work(i, state)) failed = true;
    });
  for (auto& worker : workers) worker.join();
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: bench_morvelkast BASE_URL TOKEN WAREHOUSE SQL [CHUNKS_IN_MEMORY] [MODE]");
  std::string base_url = argv[1], token = argv[2], warehouse = argv[3], sql = argv[4];
  // Defaults to 16; strtoull gives 0 for non-numeric text.
  std::size_t chunks_in_memory = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 16;
  std::string mode = argc > 6 ? argv[6] : "kernel";
  if (mode != "kernel" && mode != "pipeline" && mode != "fetch" && mode != "decompress")
    return fail("MODE is one of kernel, pipeline, fetch, decompress");
  // Thread count for every reference mode; it is also printed.
  std::size_t threads = util::runtime::usable_processors();

  auto runtime = util::runtime::Runtime::create({.thread_name = "bench"});
  if (!runtime) return fail(runtime.error().to_string());
  auto handle = (*runtime)->handle();

  client::retry::RetryConfig global{1s, 10s, 120s, 3, std::nullopt};
  auto http = client::http::SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(global, {}));
  if (!http) return fail(http.error().to_string());
  (*http)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(token));

  client::transport::TransportConfig config;
  config.poll_interval = 50ms;
  // Wrapped as the transport's reader factory, so execute_statement's answer is recorded in
  // factory.
  auto factory = std::make_shared<CapturingFactory>();
  auto transport = std::make_shared<client::sea::SeaRestTransport>(base_url, warehouse, config, *http, handle);
  transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory), handle);
  auto session = transport->create_session(std::nullopt, std::nullopt, {}, {});
  if (!session) return fail(session.error().to_string());

  // Runs the statement to completion before the clock starts, so execution is not timed.
  auto executed = transport->execute_statement(*session, sql, {}, client::transport::Unbounded{}, {});
  if (!executed) return fail(executed.error().to_string());
  // The answer the factory recorded during execute_statement. It must carry at least one external
  // link.
  ExecuteResponse response = factory->last();
  if (!response.result || !response.result->links || response.result->links->empty())
    return fail("the statement answered no external links");
  // Whether the manifest names LZ4 frame compression. Kernel mode passes this to its reader; the
  // reference modes require it.
  bool lz4 = types::sea::compression_codec(response.manifest) == types::sea::CompressionCodec::Lz4Frame;
  const Links& links = *response.result->links;
  // The reference modes read only the links of this first answer, so they refuse when the manifest
  // counts more chunks than links arrived (40 chunks with 25 links fails).
  if (mode != "kernel" && response.manifest && response.manifest->total_chunk_count &&
      *response.manifest->total_chunk_count != static_cast<std::int64_t>(links.size()))
    return fail("the references want every link in the first answer (raise links_per_page)");
  if (mode != "kernel" && !lz4) return fail("the references want an LZ4 result");

  Figures figures;
  std::int64_t rows = 0;
  std::vector<Bytes> bodies;
  // Every body is held in memory at once, so that only decompression is timed below.
  if (mode == "decompress") {  // fetched before the clock starts
    bodies.resize(links.size());
    bool fetched = each_chunk<Fetcher>(links.size(), threads, [&](std::size_t i, Fetcher& fetcher) {
      return fetcher.get(links[i], bodies[i]);
    });
    if (!fetched) return fail("a body could not be fetched");
  }
  // Fault count and clock start together, after all setup.
  long faults_before = minor_faults();
  auto start = Clock::now();
  if (mode == "kernel") {
    reader::ReaderTuning tuning;
    tuning.max_chunks_in_memory = chunks_in_memory;
    tuning.download_deadline = 120s;
    auto made = reader::morvelkast::create_external_link_reader(
        handle, tuning, transport, *http, response.statement_id, links,
        response.manifest ? response.manifest->total_chunk_count : std::nullopt, lz4);
    if (!made) return fail(made.error().to_string());
    auto& reader = **made;
    // Each next_batch yields an error, an empty value at the end, or a batch.
    while (true) {
      auto batch = reader.next_batch({});
      if (!batch) return fail(fmt::format("after {} rows: {}", rows, batch.error().to_string()));
      if (!*batch) break;
      if (figures.first_batch_seconds < 0) figures.first_batch_seconds = since(start);
      rows += (*batch)->num_rows();
      // Counts the Arrow buffer bytes of each batch, not the compressed wire bytes.
      figures.bytes += arrow::util::TotalBufferSize(**batch);
    }
    // Chunk count from the reader's metrics; 0 when it is not reported.
    if (auto metrics = reader.metrics()) figures.chunks = metrics->total_chunks_iterated.value_or(0);
    // Destroys the reader before the clock stops, so its teardown is timed as well.
    made->reset();
  } else if (mode == "pipeline") {
    figures = ordered_pipeline(links, threads, chunks_in_memory, start);
  } else if (mode == "fetch") {
    std::atomic<std::int64_t> wire{0};
    // Per thread, one Fetcher and one body buffer reused for each link.
    figures.ok = each_chunk<std::pair<Fetcher, Bytes>>(links.size(), threads, [&](std::size_t i, auto& state) {
      if (!state.first.get(links[i], state.second)) return false;
      wire += static_cast<std::int64_t>(state.second.size);
      return true;
    });
    figures.wire_bytes = wire;
    figures.chunks = static_cast<std::int64_t>(links.size());
  } else {
    std::atomic<std::int64_t> total{0};
    // Each thread decompresses into one reused buffer; only the sizes are summed.
    figures.ok = each_chunk<Bytes>(links.size(), threads, [&](std::size_t i, Bytes& out) {
      if (!lz4_decompress(bodies[i], out)) return false;
      total += static_cast<std::int64_t>(out.size);
      return true;
    });
    figures.bytes = total;
    for (const auto& body : bodies) figures.wire_bytes += static_cast<std::int64_t>(body.size);
    figures.chunks = static_cast<std::int64_t>(links.size());
  }
  double seconds = since(start);
  long faults = minor_faults() - faults_before;
  // Checked after the timed figures are taken. On failure, no JSON line is printed.
  if (!figures.ok) return fail("a reference fetch or decompression failed");

  (void)transport->close_statement(response.statement_id, {});
  (void)transport->delete_session(*session, {});

  // ru_maxrss is in kilobytes on Linux, so the output multiplies it by 1024 to give bytes.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // One JSON object per run. rows is 0 outside kernel mode, max_chunk is set only by pipeline, and
  // first_batch_seconds stays -1 for fetch and decompress.
  std::printf(
      "{\"mode\": \"%s\", \"rows\": %lld, \"bytes\": %lld, \"wire_bytes\": %lld, \"seconds\": %.6f, "
      "\"first_batch_seconds\": %.6f, \"minor_faults\": %ld, \"threads\": %zu, \"chunks\": %lld, "
      "\"max_chunk\": %lld, \"peak_rss_bytes\": %lld}\n",
      mode.c_str(), static_cast<long long>(rows), static_cast<long long>(figures.bytes),
      static_cast<long long>(figures.wire_bytes), seconds, figures.first_batch_seconds, faults, threads,
      static_cast<long long>(figures.chunks), static_cast<long long>(figures.max_chunk),
      static_cast<long long>(usage.ru_maxrss) * 1024);
  return 0;
}

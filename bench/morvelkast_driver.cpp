// Reads one statement's result through the kernel's external-link reader and
// prints what it handed out as one JSON line:
//   {"rows": N, "bytes": B, "seconds": S, "chunks": C, "peak_rss_bytes": R}
// Usage: bench_morvelkast BASE_URL TOKEN WAREHOUSE SQL [CHUNKS_IN_MEMORY] [ceiling]
// The clock starts once the statement has finished, so only the download is timed.
// With "ceiling" the links are fetched by that many plain libcurl threads and
// only decompressed (no decoding): bytes is then the decompressed size, and
// "max_chunk" the largest chunk's.
#include <arrow/api.h>
#include <arrow/util/byte_size.h>
#include <fmt/format.h>
#include <curl/curl.h>
#include <lz4frame.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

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
  Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view, const ExecuteResponse& response,
                                                              std::stop_token) override {
    std::lock_guard lock(mutex_);
    last_ = response;
    return std::unique_ptr<reader::ResultReader>(std::make_unique<reader::EmptyReader>(arrow::schema({})));
  }
  ExecuteResponse last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  ExecuteResponse last_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_morvelkast: %s\n", what.c_str());
  return 1;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The decompressed size of every LZ4 frame of `body`; -1 when it is not LZ4.
std::int64_t lz4_size(const std::string& body, std::vector<char>& out) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return -1;
  std::size_t in = 0, produced = 0;
  while (in < body.size()) {
    if (out.size() - produced < (1 << 20)) out.resize(std::max<std::size_t>(out.size() * 2, 8 << 20));
    std::size_t dst = out.size() - produced, src = body.size() - in;
    std::size_t hint = LZ4F_decompress(ctx, out.data() + produced, &dst, body.data() + in, &src, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_freeDecompressionContext(ctx);
      return -1;
    }
    in += src;
    produced += dst;
  }
  LZ4F_freeDecompressionContext(ctx);
  return static_cast<std::int64_t>(produced);
}

// Fetches every link with `width` threads and decompresses; fills total and largest.
bool raw_ceiling(const std::vector<types::morvelkast::MorvelkastLink>& links, std::size_t width,
                 std::int64_t& total, std::int64_t& largest) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> sum{0}, max{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < width; ++t)
    threads.emplace_back([&] {
      CURL* curl = curl_easy_init();
      std::vector<char> out;
      for (std::size_t i = next++; i < links.size() && !failed; i = next++) {
        std::string body;
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : links[i].http_headers)
          headers = curl_slist_append(headers, (name + ": " + value).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, links[i].url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        long status = 0;
        bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_slist_free_all(headers);
        std::int64_t size = ok ? lz4_size(body, out) : -1;
        if (size < 0) {
          failed = true;
          break;
        }
        sum += size;
        std::int64_t seen = max.load();
        while (seen < size && !max.compare_exchange_weak(seen, size)) {
        }
      }
      curl_easy_cleanup(curl);
    });
  for (auto& thread : threads) thread.join();
  total = sum;
  largest = max;
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: bench_morvelkast BASE_URL TOKEN WAREHOUSE SQL [CHUNKS_IN_MEMORY]");
  std::string base_url = argv[1], token = argv[2], warehouse = argv[3], sql = argv[4];
  std::size_t chunks_in_memory = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 16;

  auto runtime = util::runtime::Runtime::create({.thread_name = "bench"});
  if (!runtime) return fail(runtime.error().to_string());
  auto handle = (*runtime)->handle();

  client::retry::RetryConfig global{1s, 10s, 120s, 3, std::nullopt};
  auto http = client::http::SelvandrixHttpClient::new_({}, client::retry::build_retry_configs(global, {}));
  if (!http) return fail(http.error().to_string());
  (*http)->set_auth_provider(std::make_shared<auth::pat::PersonalAccessToken>(token));

  client::transport::TransportConfig config;
  config.poll_interval = 50ms;
  auto factory = std::make_shared<CapturingFactory>();
  auto transport = std::make_shared<client::sea::SeaRestTransport>(base_url, warehouse, config, *http, handle);
  transport->set_reader_factory(std::make_shared<session::TransportReaderFactory>(factory), handle);
  auto session = transport->create_session(std::nullopt, std::nullopt, {}, {});
  if (!session) return fail(session.error().to_string());

  auto executed = transport->execute_statement(*session, sql, {}, client::transport::Unbounded{}, {});
  if (!executed) return fail(executed.error().to_string());
  ExecuteResponse response = factory->last();
  if (!response.result || !response.result->links || response.result->links->empty())
    return fail("the statement answered no external links");
  bool lz4 = types::sea::compression_codec(response.manifest) == types::sea::CompressionCodec::Lz4Frame;

  if (argc > 6 && std::string(argv[6]) == "ceiling") {
    if (response.manifest && response.manifest->total_chunk_count &&
        *response.manifest->total_chunk_count != static_cast<std::int64_t>(response.result->links->size()))
      return fail("the ceiling wants every link in the first answer (raise links_per_page)");
    std::int64_t total = 0, largest = 0;
    auto start = std::chrono::steady_clock::now();
    if (!raw_ceiling(*response.result->links, chunks_in_memory, total, largest)) return fail("a raw fetch failed");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)transport->close_statement(response.statement_id, {});
    (void)transport->delete_session(*session, {});
    std::printf("{\"bytes\": %lld, \"max_chunk\": %lld, \"seconds\": %.6f}\n", static_cast<long long>(total),
                static_cast<long long>(largest), seconds);
    return 0;
  }

  reader::ReaderTuning tuning;
  tuning.max_chunks_in_memory = chunks_in_memory;
  tuning.download_deadline = 120s;

  auto start = std::chrono::steady_clock::now();
  auto made = reader::morvelkast::create_external_link_reader(
      handle, tuning, transport, *http, response.statement_id, *response.result->links,
      response.manifest ? response.manifest->total_chunk_count : std::nullopt, lz4);
  if (!made) return fail(made.error().to_string());
  auto& reader = **made;
  std::int64_t rows = 0, bytes = 0;
  while (true) {
    auto batch = reader.next_batch({});
    if (!batch) return fail(fmt::format("after {} rows: {}", rows, batch.error().to_string()));
    if (!*batch) break;
    rows += (*batch)->num_rows();
    bytes += arrow::util::TotalBufferSize(**batch);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t chunks = 0;
  if (auto metrics = reader.metrics()) chunks = metrics->total_chunks_iterated.value_or(0);
  made->reset();

  (void)transport->close_statement(response.statement_id, {});
  (void)transport->delete_session(*session, {});

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"rows\": %lld, \"bytes\": %lld, \"seconds\": %.6f, \"chunks\": %lld, \"peak_rss_bytes\": %lld}\n",
              static_cast<long long>(rows), static_cast<long long>(bytes), seconds, static_cast<long long>(chunks),
              static_cast<long long>(usage.ru_maxrss) * 1024);
  return 0;
}

/*
 * Implements the statement-execution transport over HTTP: sessions, statement posts, status
 * polling, cancel, close and result-chunk requests. Each request goes through the shared HTTP
 * client under a retry request type. Each answer is parsed from JSON under a memory bound, and
 * credentials are redacted before any error text is built from it. execute_and_read drives the
 * main path: post on a blocking task the caller can stop waiting for, poll to a terminal state
 * (optionally against a client deadline watched by a timer task), map the outcome, and create a
 * reader, closing the statement on failure paths. The session version and a bounded set of known
 * statement ids are shared state, updated from answers.
 */
#include "client/sea/transport.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "client/http/error.hpp"
#include "client/sea/url.hpp"
#include "logging/log.hpp"
#include "reader/result_reader.hpp"
#include "types/morvelkast/morvelkast_link.hpp"
#include "types/sea/requests.hpp"
#include "util/encoding.hpp"
#include "util/json/reader.hpp"
#include "util/redact.hpp"
#include "runtime/blocking.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace client::sea {

namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;
using retry::RequestType;
using transport::ExecuteResponse;
using transport::ExecuteResult;
using types::sea::StatementState;
using Clock = std::chrono::steady_clock;

// Sent with the value "true" on metadata query posts only.
constexpr std::string_view kFullySyncHeader = "x-selvandrix-sea-can-run-fully-sync";
constexpr std::string_view kFactoryMissing = "SeaRestTransport reader_factory not initialized";

// Returned when a stop request ends the wait between status polls.
Error abandoned() { return Error::new_(ErrorCode::Cancelled).message("statement execution cancelled"); }

// Returned by every path that needs a reader while set_reader_factory has not installed one.
Error factory_missing() { return Error::invalid_argument().message(kFactoryMissing); }

// The HTTP client reports a request it cannot build in this form.
bool is_build_failure(const Error& error) {
  // Matched by message prefix. Such failures are returned even from delete_session, which only
  // logs any other request failure.
  return error.code == ErrorCode::InvalidArgument && error.message_text.starts_with("Failed to build request: ");
}

// JSON is UTF-8; stray bytes become U+FFFD rather than failing the read.
std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied as a whole without a per-character pass.
  if (util::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    // A valid sequence is copied byte for byte. When decode_utf8 reports no code point, one U+FFFD
    // stands for the first byte and decoding resumes one byte later.
    if (auto cp = util::text::decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      util::text::append_utf8(out, U'\uFFFD');
      pos = start + 1;
    }
  }
  return out;
}

// An error built from an answer, redacted for the credentials its request
// carried: the service may quote them back.
template <typename T>
Result<T> redacted(Result<T> result, const http::HttpResponse& response) {
  // Only the failure path goes through the redactor; a success passes through unchanged.
  if (!result) return Err(response.redactor().apply(std::move(result).error()));
  return result;
}

// Reads a response's body (as UTF-8, see utf8_lossy) as a T, holding at most
// util::json::memory_bound of its length, the body included. A reading that
// needs more, or for which the system refuses memory, is ResourceExhausted
// "{what}: {reason}"; any other failure is DataLoss "{what}: {reason} - body:
// {body}" with links blanked out (the reason may quote a value of the body
// too) and redacted for the request's credentials.
template <typename T>
Result<T> parse_body(const http::HttpResponse& response, std::string_view what) {
  // A body that failed to arrive is reported as a network error, not as a parse failure.
  if (response.body_error) return Err(Error::network_error().format("Failed to read response: {}", *response.body_error));
  std::string lossy;
  std::string_view body = response.body;
  Result<T> parsed = Err(Error::internal());
  try {
    // Memory already held counts against the bound: the body's capacity, plus the lossy copy when
    // one is made. With a bound of 10 MiB and 4 MiB held, the reader gets 6 MiB; with held at or
    // above the bound, it gets 0.
    std::size_t held = response.body.capacity();
    if (!util::text::is_valid_utf8(body)) {
      lossy = utf8_lossy(body);
      body = lossy;
      held += lossy.capacity();
    }
    std::size_t bound = util::json::memory_bound(response.body.size());
    parsed = util::json::read<T>(body, bound > held ? bound - held : 0);
  } catch (const std::bad_alloc&) {
    parsed = Err(util::json::memory_refused(response.body.size()));
  }
  // Memory failures keep only their own message, with no body quoted.
  if (!parsed && parsed.error().code == ErrorCode::ResourceExhausted)
    return Err(Error::new_(ErrorCode::ResourceExhausted).format("{}: {}", what, parsed.error().message_text));
  // Both the reader's reason and the body are link-redacted first, and then the credential
  // redactor runs over the whole error text.
  if (!parsed)
    return Err(response.redactor().apply(
        Error::data_loss().format("{}: {} - body: {}", what, util::redact::redact_links(parsed.error().message_text),
                                  util::redact::redact_links(body))));
  return parsed;
}

// A statement's error texts are the service's words, which may quote the
// request's credentials: redacted before any error is made of them.
void redact_status_texts(types::sea::StatementStatus& status, const http::HttpResponse& response) {
  // Covers the status's own texts and, when the statement reports an error, that error's message,
  // code and SQL state.
  std::vector<std::optional<std::string>*> texts{&status.sql_state, &status.display_message, &status.diagnostic_info,
                                                 &status.error_details_json};
  if (status.error)
    texts.insert(texts.end(), {&status.error->message, &status.error->error_code, &status.error->sql_state});
  // The redactor is built only when at least one of the texts is present.
  if (std::ranges::none_of(texts, [](const auto* text) { return text->has_value(); })) return;
  const util::redact::Redactor redactor = response.redactor();
  for (std::optional<std::string>* text : texts)
    if (*text) **text = redactor.apply(**text);
}

// Clamps instead of wrapping: INT64 max - 5 plus 10 gives INT64 max, and an overflow below zero
// gives INT64 min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Waits until `at`; false when `stop` was requested first.
bool sleep_until(Clock::time_point at, std::stop_token stop) {
  // A moment already reached counts as reached without calling sleep_for, even if stop was
  // requested.
  auto left = at - Clock::now();
  return left <= Clock::duration::zero() || util::runtime::sleep_for(left, std::move(stop));
}

ExecuteResult make_result(ExecuteResponse response, std::unique_ptr<reader::ResultReader> reader) {
  ExecuteResult result;
  // Only an LZ4 frame codec in the manifest marks the result compressed; any other codec leaves it
  // uncompressed.
  result.is_compressed = types::sea::compression_codec(response.manifest) == types::sea::CompressionCodec::Lz4Frame;
  if (response.result) {
    const auto& data = *response.result;
    // Format 3 when at least one external link came back; otherwise format 1 when inline
    // attachment data came back. With neither, the field keeps its default.
    if (data.links && !data.links->empty())
      result.result_format = 3;
    else if (data.attachment)
      result.result_format = 1;
  }
  result.status = std::move(response.status);
  result.manifest = std::move(response.manifest);
  result.statement_id = std::move(response.statement_id);
  result.reader = std::move(reader);
  return result;
}

}  // namespace

// The id recorded in the caller's slot so far, used to name the query in client timeout errors;
// nullopt when there is no slot.
std::optional<std::string> timeout_query_id(const types::sea::ExecuteParams& params) {
  if (!params.statement_id_slot) return std::nullopt;
  return params.statement_id_slot->get();
}

// The stored version is only ever raised. compare_exchange_weak reloads current on failure, so the
// loop ends once the stored value is at least reported, even under concurrent raises. Stored 5
// with 3 reported stays 5; with 7 reported it becomes 7.
void raise_session_version(std::atomic<std::int64_t>& stored, std::int64_t reported) {
  std::int64_t current = stored.load();
  while (reported > current && !stored.compare_exchange_weak(current, reported)) {
  }
}

// No reader factory is set here. set_reader_factory must run before any result is read, or those
// reads fail with factory_missing.
SeaRestTransport::SeaRestTransport(std::string host, std::string warehouse_id, transport::TransportConfig config,
                                   std::shared_ptr<http::SelvandrixHttpClient> http_client,
                                   util::runtime::Handle runtime)
    : host_(std::move(host)),
      warehouse_id_(std::move(warehouse_id)),
      config_(config),
      http_client_(std::move(http_client)),
      runtime_(std::move(runtime)) {}

void SeaRestTransport::set_reader_factory(std::shared_ptr<transport::ReaderFactory> factory,
                                          util::runtime::Handle handle) {
  // The factory and the runtime handle are replaced together by this one call.
  reader_factory_.set(std::move(factory));
  runtime_handle_.set(std::move(handle));
}

transport::ReaderFactory* SeaRestTransport::reader_factory() const {
  const auto* slot = reader_factory_.get();
  return slot ? slot->get() : nullptr;
}

std::string SeaRestTransport::base_url() const { return sea_base_url(host_); }

void SeaRestTransport::fmt(std::string& out) const {
  // A version of 0 means none has been reported and prints as absent. The host is shown with its
  // user info redacted.
  std::int64_t version = session_version_.load();
  out += fmt::format(
      "SeaRestTransport {{ host: {}, warehouse_id: {}, config: {}, session_version: {}, reader_factory: {} }}",
      util::text::debug_quote(util::redact::redact_userinfo(host_)), util::text::debug_quote(warehouse_id_),
      config_.to_string(), util::text::debug_optional(version == 0 ? std::nullopt : std::optional(version)),
      reader_factory() ? "<set>" : "<not set>");
}

// Returns false for an id already known, and true after recording a new one. At most
// kKnownStatements ids are kept; beyond that the oldest inserted id is dropped from both the set
// and the order queue.
bool SeaRestTransport::note_statement(const std::string& statement_id) {
  std::lock_guard lock(known_mutex_);
  if (!known_.insert(statement_id).second) return false;
  known_order_.push_back(statement_id);
  if (known_order_.size() > kKnownStatements) {
    known_.erase(known_order_.front());
    known_order_.pop_front();
  }
  return true;
}

// ---------------------------------------------------------------- answers

Result<ExecuteResponse> SeaRestTransport::convert_response(types::sea::StatementExecutionResponse answer) {
  // Moves the wire answer into the transport form. When external links are present they are
  // converted, and a conversion failure fails the whole answer.
  ExecuteResponse response;
  response.status = std::move(answer.status);
  response.manifest = std::move(answer.manifest);
  response.statement_id = std::move(answer.statement_id);
  if (answer.result) {
    auto& wire = *answer.result;
    transport::ExecuteResultData data;
    data.chunk_index = wire.chunk_index;
    data.row_offset = wire.row_offset;
    data.row_count = wire.row_count;
    data.next_chunk_index = wire.next_chunk_index;
    data.next_chunk_internal_link = std::move(wire.next_chunk_internal_link);
    data.attachment = std::move(wire.attachment);
    if (wire.external_links) {
      KERNEL_ASSIGN_OR_RETURN(auto links, types::morvelkast::from_external_links(*wire.external_links));
      data.links = std::move(links);
    }
    response.result = std::move(data);
  }
  return response;
}

// Pending and Running stay Running, and Succeeded and Closed are Terminal. Failed and Canceled
// become errors that carry the statement id and the status's extended fields.
StatementOutcome SeaRestTransport::terminal_outcome(ExecuteResponse response) {
  const auto& status = response.status;
  switch (status.state) {
    case StatementState::Pending:
    case StatementState::Running:
      return {StatementOutcome::Running{std::move(response)}};
    case StatementState::Succeeded:
    case StatementState::Closed:
      return {StatementOutcome::Terminal{std::move(response)}};
    case StatementState::Failed: {
      const std::optional<std::string>* message = status.error ? &status.error->message : nullptr;
      Error error = Error::new_(ErrorCode::SqlError)
                        .message(message && *message ? **message : std::string("Unknown error"))
                        .with_query_id(response.statement_id);
      // A SQL state of exactly five characters from the status wins; otherwise a state is looked
      // for in the error message.
      if (status.sql_state && status.sql_state->size() == 5) {
        error = std::move(error).with_sql_state(*status.sql_state);
      } else if (message && *message) {
        if (auto extracted = kernel_error::extract_sqlstate_from_message(**message))
          error = std::move(error).with_sql_state(*extracted);
      }
      // An absent or empty error code is not attached to the error.
      if (status.error && status.error->error_code && !status.error->error_code->empty())
        error = std::move(error).with_error_code(*status.error->error_code);
      return {StatementOutcome::Failed{kernel_error::carry_extended_status(std::move(error), status)}};
    }
    case StatementState::Canceled:
      return {StatementOutcome::Failed{kernel_error::carry_extended_status(
          Error::new_(ErrorCode::Cancelled).message("Statement was canceled").with_query_id(response.statement_id),
          status)}};
  }
  // Reached only for a state value outside the listed cases.
  return {StatementOutcome::Failed{Error::internal().message("unknown statement state")}};
}

void SeaRestTransport::enrich_num_modified_rows(ExecuteResponse& response, std::stop_token stop) {
  // Skipped when the service already gave a count or there is no manifest. It also quietly does
  // nothing when no factory is installed or the factory finds no count.
  if (response.status.num_modified_rows || !response.manifest) return;
  auto* factory = reader_factory();
  if (!factory) return;
  if (auto rows = factory->read_dml_affected_rows(response, stop)) response.status.num_modified_rows = *rows;
}

// ---------------------------------------------------------------- sessions

Result<std::string> SeaRestTransport::create_session(std::optional<std::string_view> catalog,
                                                     std::optional<std::string_view> schema,
                                                     std::unordered_map<std::string, std::string> session_confs,
                                                     std::stop_token stop) {
  const std::string url = base_url() + "/sessions";
  types::sea::CreateSessionRequest request;
  request.warehouse_id = warehouse_id_;
  if (catalog) request.catalog = std::string(*catalog);
  if (schema) request.schema = std::string(*schema);
  request.session_confs = std::move(session_confs);
  logging::debug(fmt::format("Creating session at {}", url));
  // Sent under the CreateSession type, so the non-statement retry rules apply to it.
  KERNEL_ASSIGN_OR_RETURN(auto response,
                          http_client_->execute({"POST", url, {{"Content-Type", "application/json"}}, request.to_json(),
                                                 std::nullopt},
                                                RequestType::CreateSession, stop));
  KERNEL_ASSIGN_OR_RETURN(auto answer, parse_body<types::sea::CreateSessionResponse>(
                                           response, "Failed to parse session response"));
  // A version reported with the new session is raised into the shared version, which later
  // statement posts send.
  if (answer.session_version) raise_session_version(session_version_, answer.session_version->version_id);
  logging::debug(fmt::format("Created session: {}", answer.session_id));
  return std::move(answer.session_id);
}

Status SeaRestTransport::delete_session(std::string_view session_id, std::stop_token stop) {
  // The session id goes through url_segment before it is placed in the path, and the warehouse id
  // is percent-encoded into the query.
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(session_id, "session id"));
  const std::string url =
      fmt::format("{}/sessions/{}?warehouse_id={}", base_url(), id, util::encoding::percent_encode(warehouse_id_));
  logging::debug(fmt::format("Deleting session at {}", url));
  auto response = http_client_->execute({"DELETE", url, {}, std::nullopt, std::nullopt}, RequestType::CloseSession, stop);
  // Only a request that could not be built is returned as an error. Any other failure is logged,
  // and the call reports success.
  if (!response) {
    if (is_build_failure(response.error())) return Err(std::move(response).error());
    logging::warn("delete_session failed after HTTP retries; server-side session will be reclaimed by idle timeout",
                  {{"session_id", session_id}, {"error", response.error().to_string()}});
    return {};
  }
  logging::debug(fmt::format("Deleted session: {}", session_id));
  return {};
}

// ---------------------------------------------------------------- execution

Result<ExecuteResponse> SeaRestTransport::call_execute_api(std::string_view session_id, std::string_view sql,
                                                           const types::sea::ExecuteParams& params,
                                                           RequestType request_type, std::stop_token stop) {
  const std::string url = base_url() + "/statements";
  types::sea::ExecuteStatementRequest request;
  request.warehouse_id = warehouse_id_;
  request.statement = std::string(sql);
  request.session_id = std::string(session_id);
  // A version of 0 stands for none reported yet and is left out of the request.
  if (std::int64_t version = session_version_.load(); version != 0)
    request.session_version = types::sea::SessionVersion{version};
  request.catalog = params.catalog;
  request.schema = params.schema;
  request.wait_timeout = params.wait_timeout;
  request.on_wait_timeout = params.on_wait_timeout;
  request.row_limit = params.row_limit;
  // With morvelkast_enabled off, only inline results are requested. Results are always requested
  // as an Arrow stream with LZ4 frame compression.
  request.disposition = config_.morvelkast_enabled ? "INLINE_OR_EXTERNAL_LINKS" : "INLINE";
  request.format = "ARROW_STREAM";
  request.result_compression = "LZ4_FRAME";
  request.parameters = params.parameters;
  request.query_tags = params.query_tags;
  logging::debug(fmt::format("Executing statement at {}: {}", url, sql));

  http::HttpRequest http_request{"POST", url, {{"Content-Type", "application/json"}}, request.to_json(), std::nullopt};
  // Metadata queries carry the fully-sync header with the value "true"; statement posts do not.
  if (request_type == RequestType::ExecuteMetadataQuery) {
    logging::debug(fmt::format("Adding {} for synchronous metadata query", kFullySyncHeader));
    http_request.headers.emplace_back(kFullySyncHeader, "true");
  }
  KERNEL_ASSIGN_OR_RETURN(auto response, http_client_->execute(std::move(http_request), request_type, stop));
  KERNEL_ASSIGN_OR_RETURN(auto answer, parse_body<types::sea::StatementExecutionResponse>(
                                           response, "Failed to parse execute response"));
  // An id this transport has already recorded cannot be the answer to a fresh post, so the answer
  // is rejected as data loss. An empty id is not checked.
  if (!answer.statement_id.empty() && !note_statement(answer.statement_id))
    return Err(Error::data_loss().format(
        "The execute response names statement {}, which this session already knows: it is not the answer to this "
        "request",
        answer.statement_id));
  if (answer.status.session_version) raise_session_version(session_version_, answer.status.session_version->version_id);
  logging::debug(fmt::format("Execute response: statement_id={}, status={}", answer.statement_id,
                             types::sea::state_name(answer.status.state)));
  // Status texts are redacted before convert_response and before any error is made from them.
  redact_status_texts(answer.status, response);
  return redacted(convert_response(std::move(answer)), response);
}

Result<ExecuteResponse> SeaRestTransport::post_statement(std::string_view session_id, std::string_view sql,
                                                         const types::sea::ExecuteParams& params,
                                                         RequestType request_type, std::stop_token stop) {
  // A stop already requested fails before anything is sent or spawned.
  if (stop.stop_requested()) return Err(http::request_cancelled());
  // State shared by the waiting caller and the posting task, guarded by mutex. The task stores the
  // answer only if the caller has not abandoned it, and the caller marks abandonment under the
  // same lock. So exactly one side handles a late answer.
  struct Post {
    std::mutex mutex;
    std::optional<Result<ExecuteResponse>> answer;
    bool abandoned = false;
    std::shared_ptr<void> cleanup;  // once abandoned: the rest is clean-up work
  };
  auto post = std::make_shared<Post>();
  // The task owns copies of the ids, text and parameters and a shared pointer to this transport,
  // so it can outlive this call and the caller's arguments.
  auto task = runtime_.spawn_blocking([self = shared_from_this(), post, session_id = std::string(session_id),
                                       sql = std::string(sql), params, request_type](std::stop_token task_stop) {
    auto answer = self->call_execute_api(session_id, sql, params, request_type, task_stop);
    {
      std::lock_guard lock(post->mutex);
      if (!post->abandoned) {
        post->answer = std::move(answer);
        return;
      }
    }
    // A failed post left no statement behind, so there is nothing to clean up.
    if (!answer) return;
    // Nobody waits for this statement any more: it must not run on.
    const std::string& id = answer->statement_id;
    logging::debug("statement answered after its execution was abandoned; cancelling and closing it",
                   {{"statement_id", id}});
    // Cancel first, then close. Each failure is only logged, and the close runs whether or not the
    // cancel succeeded.
    if (auto cancelled = self->cancel_statement(id, task_stop); !cancelled)
      logging::debug("cancel of an abandoned statement failed",
                     {{"statement_id", id}, {"error", cancelled.error().to_string()}});
    if (auto closed = self->close_statement(id, task_stop); !closed)
      logging::warn("close of an abandoned statement failed; the service reclaims it when the session closes",
                    {{"statement_id", id}, {"error", closed.error().to_string()}});
  });
  // Returns when the task finishes or when stop is requested, whichever comes first.
  task.wait(stop);
  std::lock_guard lock(post->mutex);
  if (post->answer) return std::move(*post->answer);
  // Finished without storing an answer means the task body never stored one. get() then tells
  // whether the run time gave a reason.
  if (task.is_finished()) {
    constexpr std::string_view dropped = "the statement post was dropped by the run time";
    auto joined = task.get();
    return Err(joined ? Error::internal().message(dropped) : util::runtime::unrun_error(joined.error(), dropped));
  }
  // Still running: the caller marks it abandoned under the lock, so the task takes over clean-up.
  // The clean-up holds are parked in Post, which the task keeps alive until it ends.
  post->abandoned = true;
  post->cleanup = hold_cleanup();
  return Err(http::request_cancelled());
}

Result<ExecuteResult> SeaRestTransport::execute_statement(std::string_view session_id, std::string_view sql,
                                                          const types::sea::ExecuteParams& params,
                                                          transport::TimeoutMode timeout,
                                                          std::stop_token stop) {
  return execute_and_read(session_id, sql, params, timeout, RequestType::ExecuteStatement, std::move(stop));
}

Result<ExecuteResult> SeaRestTransport::execute_and_read(std::string_view session_id, std::string_view sql,
                                                         const types::sea::ExecuteParams& params,
                                                         const transport::TimeoutMode& timeout,
                                                         RequestType request_type, std::stop_token stop) {
  // A Deadline timeout goes through the timer-watched path. Any other mode polls with a local
  // in-flight flag.
  Terminal terminal = [&] {
    if (const auto* deadline = std::get_if<transport::Deadline>(&timeout))
      return execute_to_deadline(session_id, sql, params, *deadline, request_type, stop);
    std::atomic<bool> status_in_flight{false};
    return execute_to_terminal(session_id, sql, params, timeout, status_in_flight, request_type, stop);
  }();

  if (!terminal) {
    auto& failure = terminal.error();
    // The client deadline's statement is left to the caller's clean-up.
    if (!transport::is_client_query_timeout_error(failure.error) && failure.statement_id)
      close_orphaned_statement(*failure.statement_id, "wait_for_terminal", stop);
    return Err(std::move(failure.error));
  }
  // The statement reached a terminal state but failed or was canceled, so it is closed before the
  // error is returned.
  if (!terminal->outcome) {
    close_orphaned_statement(terminal->statement_id, "terminal_outcome", stop);
    return Err(std::move(terminal->outcome).error());
  }
  ExecuteResponse response = std::move(*terminal->outcome);
  // The affected-row count is looked up only when polling happened; a first answer that is already
  // terminal goes straight to the reader.
  if (terminal->polled) enrich_num_modified_rows(response, stop);
  return read_result(std::move(response), terminal->statement_id, "create_reader", stop);
}

// Runs execute_to_terminal under a stop source that either the caller's stop or a timer task can
// trigger. The timer fires at the deadline, or at the grace end when a status request is
// outstanding then. A fired timer turns the failure into the client query timeout error.
SeaRestTransport::Terminal SeaRestTransport::execute_to_deadline(std::string_view session_id, std::string_view sql,
                                                                 const types::sea::ExecuteParams& params,
                                                                 transport::Deadline deadline,
                                                                 RequestType request_type, std::stop_token stop) {
  // The timeout error names the query by the id in the caller's slot and carries no statement id,
  // so no orphan close follows it.
  auto expired = [&] {
    return std::unexpected(TerminalExecutionFailure{
        transport::client_query_timeout_error(timeout_query_id(params)), std::nullopt});
  };
  // Already past the deadline, so nothing is posted.
  if (Clock::now() >= deadline.at) return expired();

  // The timer stops the execution at the deadline, or at the end of the grace
  // when a status request is outstanding then.
  struct Watch {
    std::stop_source execution;
    std::atomic<bool> status_in_flight{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> timer_lost{false};  // the timer never ran
  };
  auto watch = std::make_shared<Watch>();
  // A caller stop is forwarded into the execution's own stop source, which the timer can also
  // trigger.
  std::stop_callback forward(stop, [watch] { watch->execution.request_stop(); });
  // The grace end is the deadline plus config_.deadline_grace, saturating instead of overflowing.
  const auto grace_end = util::time::saturating_add(deadline.at, config_.deadline_grace);
  // Without its timer the deadline would not hold: the execution stops at once.
  auto timer_lost = [watch] {
    watch->timer_lost.store(true);
    watch->execution.request_stop();
  };
  // ran() at the very start of the body marks the timer as started before any sleep.
  auto timer = runtime_.spawn_blocking(
      [unless_run = util::runtime::UnlessRun(std::move(timer_lost)), watch, at = deadline.at,
       grace_end](std::stop_token done) mutable {
        unless_run.ran();
        if (!sleep_until(at, done)) return;
        // If a status request is outstanding at the deadline, the timer sleeps on to the grace end
        // before firing, giving that answer the chance to arrive.
        if (watch->status_in_flight.load() && !sleep_until(grace_end, done)) return;
        watch->fired.store(true);
        watch->execution.request_stop();
      });
  timer.expedite();  // the execution's wait depends on it

  Terminal terminal = execute_to_terminal(session_id, sql, params, deadline, watch->status_in_flight, request_type,
                                          watch->execution.get_token());
  bool lost = watch->timer_lost.load();  // before the stop below drops a timer still queued
  // The timer is stopped whether or not it fired, and waited for, so its flags are final before
  // they are read below.
  timer.request_stop();
  timer.wait();
  // A finished execution wins over a timer that fired as it ended.
  if (!terminal && watch->fired.load() && !stop.stop_requested()) return expired();
  // When the timer never ran and the execution failed, the error is replaced by the run time's
  // reason for not running it, if get() reports one.
  if (!terminal && lost && !stop.stop_requested()) {
    if (auto joined = timer.get(); !joined)
      terminal.error().error = util::runtime::unrun_error(joined.error(), "the deadline's timer was dropped");
  }
  return terminal;
}

// Posts, records the id, polls to a terminal state and maps the outcome. Terminal yields the
// response and Failed yields an error outcome, both with the statement id and whether polling
// happened. A failure before any terminal state comes back as TerminalExecutionFailure.
SeaRestTransport::Terminal SeaRestTransport::execute_to_terminal(std::string_view session_id, std::string_view sql,
                                                                 const types::sea::ExecuteParams& params,
                                                                 const transport::TimeoutMode& timeout,
                                                                 std::atomic<bool>& status_in_flight,
                                                                 RequestType request_type, std::stop_token stop) {
  // A failed post has no statement id, so nothing is closed for it.
  auto first = post_statement(session_id, sql, params, request_type, stop);
  if (!first) return std::unexpected(TerminalExecutionFailure{std::move(first).error(), std::nullopt});
  std::string statement_id = first->statement_id;
  // The id is recorded in the caller's slot right after the post, so timeout errors can name the
  // statement.
  if (params.statement_id_slot) transport::record_statement_id(*this, *params.statement_id_slot, *first, stop);

  bool polled = false;
  auto last = wait_for_terminal(std::move(*first), timeout, status_in_flight, polled, stop);
  // A polling failure keeps the statement id, so execute_and_read closes the statement unless the
  // failure is the client deadline.
  if (!last) return std::unexpected(TerminalExecutionFailure{std::move(last).error(), statement_id});

  StatementOutcome outcome = terminal_outcome(std::move(*last));
  if (auto* done = std::get_if<StatementOutcome::Terminal>(&outcome.value))
    return TerminalExecution{std::move(done->response), std::move(statement_id), polled};
  if (auto* failed = std::get_if<StatementOutcome::Failed>(&outcome.value))
    return TerminalExecution{Err(std::move(failed->error)), std::move(statement_id), polled};
  // The loop only ends on a terminal answer.
  return std::unexpected(TerminalExecutionFailure{
      Error::internal().message("polling ended on a statement that is still running"), statement_id});
}

// Sleeps poll_interval between status requests until the state is terminal. A first answer that is
// already terminal returns at once, with polled left false.
Result<ExecuteResponse> SeaRestTransport::wait_for_terminal(ExecuteResponse current,
                                                            const transport::TimeoutMode& timeout,
                                                            std::atomic<bool>& status_in_flight, bool& polled,
                                                            std::stop_token stop) {
  const auto start = Clock::now();
  const auto* deadline = std::get_if<transport::Deadline>(&timeout);
  auto deadline_passed = [&] { return deadline && Clock::now() >= deadline->at; };
  auto deadline_error = [&] { return Err(transport::client_query_timeout_error(current.statement_id)); };

  while (!types::sea::is_terminal(current.status.state)) {
    // The deadline is checked before and after the sleep, so a deadline reached during the sleep
    // is reported without another status request.
    if (deadline_passed()) return deadline_error();
    // Only the PollLimit mode has this limit: polling longer than config_.poll_timeout fails as a
    // timeout.
    if (std::holds_alternative<transport::PollLimit>(timeout) && Clock::now() - start > config_.poll_timeout)
      return Err(Error::timeout().message("Statement execution timed out"));
    // A stop during the sleep is reported as the cancelled-execution error, not as a timeout.
    if (!util::runtime::sleep_for(config_.poll_interval, stop)) return Err(abandoned());
    if (deadline_passed()) return deadline_error();
    logging::debug("Polling statement status",
                   {{"statement_id", current.statement_id},
                    logging::Field::verbatim("state", types::sea::state_name(current.status.state))});
    // The flag is raised around the status request only, so the deadline timer knows to wait out
    // the grace.
    status_in_flight.store(true);
    // attached is false here, so a session version in the status answer is raised into the shared
    // version.
    auto next = get_statement_status_raw(current.statement_id, false, stop);
    status_in_flight.store(false);
    if (!next) return Err(std::move(next).error());
    current = std::move(*next);
    polled = true;
  }
  return current;
}

// Needs an installed reader factory. When the reader cannot be created, the statement is closed
// unless the service already reports it Closed.
Result<ExecuteResult> SeaRestTransport::read_result(ExecuteResponse response, std::string_view statement_id,
                                                    std::string_view phase, std::stop_token stop) {
  auto* factory = reader_factory();
  if (!factory) return Err(factory_missing());
  auto reader = factory->create_reader(response.statement_id, response, stop);
  if (!reader) {
    // A statement the service reports closed needs no close.
    if (response.status.state != StatementState::Closed) close_orphaned_statement(statement_id, phase, stop);
    return Err(std::move(reader).error());
  }
  return make_result(std::move(response), std::move(*reader));
}

// Used on failure paths once a statement id is known; a failed close is only logged.
void SeaRestTransport::close_orphaned_statement(std::string_view statement_id, std::string_view phase,
                                                std::stop_token stop) {
  // An empty id means there is nothing to close.
  if (statement_id.empty()) return;
  // The close is clean-up of its own: a caller that stops waiting for it (an
  // interrupt, the end of a cancel's grace) leaves it running, so that the
  // statement is closed once whatever the caller does next.
  auto close = runtime_.spawn_blocking([self = shared_from_this(), id = std::string(statement_id),
                                        phase = std::string(phase),
                                        cleanup = hold_cleanup()](std::stop_token task_stop) {
    logging::debug("execute_and_read: closing orphaned statement after failure",
                   {{"statement_id", id}, {"phase", phase}});
    auto closed = self->close_statement(id, task_stop);
    if (!closed)
      logging::warn(
          "execute_and_read: closing the orphaned statement failed; it may linger on the service until its "
          "inactivity timeout reclaims it",
          {{"statement_id", id}, {"phase", phase}, {"error", closed.error().to_string()}});
  });
  if (!close.wait(std::move(stop)))
    logging::debug("execute_and_read: stopped waiting for the close of the orphaned statement; it goes on in the "
                   "background",
                   {{"statement_id", statement_id}, {"phase", phase}});
}

// Bundles a hold on the run time's clean-up and one on this session's clean-ups into one shared
// object. Both are released when its last copy is dropped.
std::shared_ptr<void> SeaRestTransport::hold_cleanup() const {
  struct Held {
    std::shared_ptr<void> process;
    std::shared_ptr<void> session;
  };
  return std::make_shared<Held>(Held{runtime_.hold_cleanup(), cleanups().hold()});
}

Result<transport::DirectExecuteOutcome> SeaRestTransport::execute_statement_direct(
    std::string_view session_id, std::string_view sql, const types::sea::ExecuteParams& params, std::stop_token stop) {
  // A direct execute posts once and never polls.
  KERNEL_ASSIGN_OR_RETURN(auto answer, post_statement(session_id, sql, params, RequestType::ExecuteStatement, stop));
  const std::string statement_id = answer.statement_id;
  if (params.statement_id_slot) transport::record_statement_id(*this, *params.statement_id_slot, answer, stop);

  StatementOutcome outcome = terminal_outcome(std::move(answer));
  // A statement still running is handed back with its response and is not closed.
  if (auto* running = std::get_if<StatementOutcome::Running>(&outcome.value))
    return transport::DirectExecuteOutcome{transport::DirectExecuteOutcome::Running{std::move(running->response)}};
  if (auto* failed = std::get_if<StatementOutcome::Failed>(&outcome.value)) {
    // A failed or canceled statement is closed before its error is returned.
    close_orphaned_statement(statement_id, "execute_statement_direct", stop);
    return Err(std::move(failed->error));
  }
  auto& done = std::get<StatementOutcome::Terminal>(outcome.value);
  KERNEL_ASSIGN_OR_RETURN(auto result,
                          read_result(std::move(done.response), statement_id, "create_reader (direct)", stop));
  return transport::DirectExecuteOutcome{transport::DirectExecuteOutcome::Finished{std::move(result)}};
}

// ---------------------------------------------------------------- asynchronous statements

Result<ExecuteResponse> SeaRestTransport::submit_statement(std::string_view session_id, std::string_view sql,
                                                           const types::sea::ExecuteParams& params,
                                                           std::stop_token stop) {
  // A zero wait with CONTINUE asks the service to answer at once and keep running the statement.
  // The caller's params are copied, not changed.
  types::sea::ExecuteParams submitted = params;
  submitted.wait_timeout = "0s";
  submitted.on_wait_timeout = "CONTINUE";
  return call_execute_api(session_id, sql, submitted, RequestType::ExecuteStatement, std::move(stop));
}

Result<ExecuteResponse> SeaRestTransport::statement_status(std::string_view statement_id, bool attached,
                                                           std::stop_token stop) {
  return get_statement_status(statement_id, attached, std::move(stop));
}

Result<std::optional<ExecuteResult>> SeaRestTransport::fetch_completed_result(std::string_view statement_id,
                                                                              bool attached, std::stop_token stop) {
  // Makes one status check. Running gives an empty optional, Failed gives the error, and Terminal
  // gives a result with a new reader.
  KERNEL_ASSIGN_OR_RETURN(auto response, get_statement_status(statement_id, attached, stop));
  StatementOutcome outcome = terminal_outcome(std::move(response));
  if (std::holds_alternative<StatementOutcome::Running>(outcome.value)) return std::optional<ExecuteResult>();
  if (auto* failed = std::get_if<StatementOutcome::Failed>(&outcome.value)) return Err(std::move(failed->error));
  auto& done = std::get<StatementOutcome::Terminal>(outcome.value);
  auto* factory = reader_factory();
  if (!factory) return Err(factory_missing());
  // Unlike read_result, a reader failure here does not close the statement.
  KERNEL_ASSIGN_OR_RETURN(auto reader, factory->create_reader(done.response.statement_id, done.response, stop));
  return std::optional<ExecuteResult>(make_result(std::move(done.response), std::move(reader)));
}

Result<ExecuteResponse> SeaRestTransport::get_statement_status_raw(std::string_view statement_id, bool attached,
                                                                   std::stop_token stop) {
  // Fetches one status without looking up affected rows.
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(statement_id, "statement id"));
  const std::string url = fmt::format("{}/statements/{}", base_url(), id);
  logging::debug(fmt::format("Getting statement status at {}", url));
  KERNEL_ASSIGN_OR_RETURN(auto response, http_client_->execute({"GET", url, {}, std::nullopt, std::nullopt},
                                                               RequestType::GetStatementStatus, stop));
  KERNEL_ASSIGN_OR_RETURN(auto answer, parse_body<types::sea::StatementExecutionResponse>(
                                           response, "Failed to parse status response"));
  // A status answer naming another statement is rejected as data loss, tagged with the id that was
  // asked about.
  if (answer.statement_id != statement_id)
    return Err(Error::data_loss()
                   .format("The status response names statement {} instead of {}, the statement asked about",
                           util::text::debug_quote(answer.statement_id), statement_id)
                   .with_query_id(statement_id));
  // Ids seen in status answers are recorded too, so a later post answer naming one of them is
  // rejected.
  note_statement(answer.statement_id);
  // Calls with attached set leave the session version as it is.
  if (!attached && answer.status.session_version)
    raise_session_version(session_version_, answer.status.session_version->version_id);
  logging::debug(fmt::format("Status response: statement_id={}, status={}", answer.statement_id,
                             types::sea::state_name(answer.status.state)));
  redact_status_texts(answer.status, response);
  return redacted(convert_response(std::move(answer)), response);
}

Result<ExecuteResponse> SeaRestTransport::get_statement_status(std::string_view statement_id, bool attached,
                                                               std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(auto response, get_statement_status_raw(statement_id, attached, stop));
  // This is what separates it from the raw variant: the affected-row count is added when a reader
  // factory can read it.
  enrich_num_modified_rows(response, stop);
  return response;
}

// ---------------------------------------------------------------- cancel and close

Status SeaRestTransport::cancel_statement(std::string_view statement_id, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(statement_id, "statement id"));
  const std::string url = fmt::format("{}/statements/{}/cancel", base_url(), id);
  logging::debug(fmt::format("Canceling statement at {}", url));
  // Any failure of the cancel request is returned to the caller.
  KERNEL_RETURN_NOT_OK(
      http_client_->execute({"POST", url, {}, std::nullopt, std::nullopt}, RequestType::CancelStatement, stop));
  logging::debug(fmt::format("Canceled statement: {}", statement_id));
  return {};
}

Status SeaRestTransport::close_statement(std::string_view statement_id, std::stop_token stop) {
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(statement_id, "statement id"));
  const std::string url = fmt::format("{}/statements/{}", base_url(), id);
  logging::debug(fmt::format("Closing statement at {}", url));
  auto response =
      http_client_->execute({"DELETE", url, {}, std::nullopt, std::nullopt}, RequestType::CloseStatement, stop);
  // A failed close is always returned to the caller; failures other than an unbuildable request
  // are also logged.
  if (!response) {
    if (!is_build_failure(response.error()))
      logging::warn("close_statement failed after HTTP retries; surfacing to caller (Drop fallback close will run)",
                    {{"statement_id", statement_id}, {"error", response.error().to_string()}});
    return Err(std::move(response).error());
  }
  logging::debug(fmt::format("Closed statement: {}", statement_id));
  return {};
}

// ---------------------------------------------------------------- result chunks

Result<transport::ChunkLinkFetchResult> SeaRestTransport::get_result_chunks(std::string_view statement_id,
                                                                            std::int64_t chunk_index,
                                                                            std::int64_t row_offset,
                                                                            std::stop_token stop) {
  // Fetches one page of external links starting at chunk_index.
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(statement_id, "statement id"));
  std::string url = fmt::format("{}/statements/{}/result/chunks/{}", base_url(), id, chunk_index);
  // row_offset is added to the URL only when positive.
  if (row_offset > 0) url += fmt::format("?row_offset={}", row_offset);
  logging::debug(fmt::format("Getting result chunks at {}", url));
  KERNEL_ASSIGN_OR_RETURN(auto response, http_client_->execute({"GET", url, {}, std::nullopt, std::nullopt},
                                                               RequestType::GetResultChunks, stop));
  KERNEL_ASSIGN_OR_RETURN(auto answer, parse_body<types::sea::GetChunksResponse>(
                                           response, "Failed to parse chunks response"));

  transport::ChunkLinkFetchResult page;
  page.next_chunk_index = answer.next_chunk_index;
  if (answer.external_links) {
    KERNEL_ASSIGN_OR_RETURN(page.links, redacted(types::morvelkast::from_external_links(*answer.external_links),
                                                 response));
    // Without a top-level next index, the last link's next index is used.
    if (!page.next_chunk_index && !page.links.empty()) page.next_chunk_index = page.links.back().next_chunk_index;
    // The next row offset follows the last link, its offset plus its row count: 1000 + 500 gives
    // 1500, saturating at INT64 max.
    if (page.next_chunk_index && !page.links.empty())
      page.next_row_offset = saturating_add(page.links.back().row_offset, page.links.back().row_count);
  }
  // has_more is true exactly when a next chunk index was found.
  page.has_more = page.next_chunk_index.has_value();
  logging::debug(fmt::format("Chunks response: {} links, next_chunk_index={}, next_row_offset={}, has_more={}",
                             page.links.size(), util::text::debug_optional(page.next_chunk_index),
                             util::text::debug_optional(page.next_row_offset), page.has_more));
  return page;
}

Result<transport::InlineChunkFetchResult> SeaRestTransport::get_inline_chunk(std::string_view statement_id,
                                                                             std::int64_t chunk_index,
                                                                             std::int64_t row_offset,
                                                                             std::stop_token stop) {
  // A negative offset is sent as 0, and row_offset is always present in this URL.
  const std::int64_t offset = row_offset > 0 ? row_offset : 0;
  KERNEL_ASSIGN_OR_RETURN(std::string id, url_segment(statement_id, "statement id"));
  const std::string url =
      fmt::format("{}/statements/{}/result/chunks/{}?row_offset={}", base_url(), id, chunk_index, offset);
  logging::debug(fmt::format("Getting inline chunk {} at {} (row_offset={})", chunk_index, url, offset));
  KERNEL_ASSIGN_OR_RETURN(auto response, http_client_->execute({"GET", url, {}, std::nullopt, std::nullopt},
                                                               RequestType::GetResultChunks, stop));
  KERNEL_ASSIGN_OR_RETURN(auto answer, parse_body<types::sea::GetChunksResponse>(
                                           response, "Failed to parse inline chunk response"));
  // An answer without inline data fails with the body quoted after link and credential redaction;
  // utf8_lossy keeps the quoted body valid text.
  if (!answer.attachment)
    return Err(response.redactor().apply(Error::data_loss().format(
        "Inline chunk {} response missing `attachment` field — server may have ignored the INLINE disposition and "
        "returned a Morvelkast response. Body: {}",
        chunk_index, util::redact::redact_links(utf8_lossy(response.body)))));

  transport::InlineChunkFetchResult chunk;
  // A missing chunk index or row offset falls back to the values requested.
  chunk.chunk_index = answer.chunk_index.value_or(chunk_index);
  chunk.row_offset = answer.row_offset.value_or(offset);
  // A missing row_count fails the call, because without it the next row offset cannot be derived.
  if (!answer.row_count)
    return Err(response.redactor().apply(Error::data_loss().format(
        "Inline chunk {} response carries `attachment` but no `row_count` — cannot derive next-fetch row_offset "
        "safely. Body: {}",
        chunk.chunk_index, util::redact::redact_links(utf8_lossy(response.body)))));
  chunk.row_count = *answer.row_count;
  chunk.next_chunk_index = answer.next_chunk_index;
  chunk.data = std::move(*answer.attachment);
  logging::debug(fmt::format("Inline chunk {} response: row_offset={}, row_count={}, next_chunk_index={}, bytes={}",
                             chunk.chunk_index, chunk.row_offset, chunk.row_count,
                             util::text::debug_optional(chunk.next_chunk_index), chunk.data.size()));
  return chunk;
}

}  // namespace client::sea

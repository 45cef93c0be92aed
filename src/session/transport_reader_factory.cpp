/*
 * Adapts the session's ResultReaderFactory to the transport's ReaderFactory interface. Readers are
 * forwarded unchanged, and DML-count results are read through a result stream into one
 * affected-row count.
 */
#include "session/transport_reader_factory.hpp"

#include "reader/result_reader.hpp"
#include "result_stream/result_stream.hpp"
#include "statement/dml_count.hpp"

namespace session {

Result<std::unique_ptr<reader::ResultReader>> TransportReaderFactory::create_reader(
    std::string_view statement_id, const client::transport::ExecuteResponse& response, std::stop_token stop) {
  return factory_->create_reader(statement_id, response, std::move(stop));
}

std::optional<std::int64_t> TransportReaderFactory::read_dml_affected_rows(
    const client::transport::ExecuteResponse& response, std::stop_token stop) {
  // Any failure along the way (a non-DML manifest, no reader, no stream, no count) gives nullopt,
  // so callers cannot tell failure from "no count".
  if (!response.manifest || !statement::dml_count::manifest_is_dml_count(*response.manifest)) return std::nullopt;
  auto reader = factory_->create_reader(response.statement_id, response, stop);
  if (!reader) return std::nullopt;
  auto stream = result_stream::ResultStream::from_reader(std::move(*reader), stop);
  if (!stream) return std::nullopt;
  auto rows = statement::dml_count::read_dml_affected_rows(*stream, stop);
  if (!rows) return std::nullopt;
  return *rows;
}

}  // namespace session

#pragma once
// What the transport asks of the layers above when an answer carries rows.
// The session supplies it (its result reader factory, see
// session/transport_reader_factory.hpp) through
// SeaRestTransport::set_reader_factory.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "client/transport/records.hpp"
#include "util/result.hpp"

namespace client::transport {

class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;

  // The reader that streams a finished statement's result.
  virtual Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view statement_id,
                                                                      const ExecuteResponse& response,
                                                                      std::stop_token stop) = 0;

  // The modified-row count in the single row of a DML-count result, read
  // through a reader of its own; nothing for another shape or when reading fails.
  virtual std::optional<std::int64_t> read_dml_affected_rows(const ExecuteResponse& response,
                                                             std::stop_token stop) = 0;
};

}  // namespace client::transport

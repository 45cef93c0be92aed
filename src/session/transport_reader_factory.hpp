#pragma once
// The session's result reader factory as its transport sees it: readers for
// answers, and the modified-row count of DML-count results, which takes the
// statement layer's rule and a result stream, both above the transport.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "client/transport/reader_factory.hpp"
#include "reader/result_reader_factory.hpp"

namespace session {

class TransportReaderFactory final : public client::transport::ReaderFactory {
 public:
  explicit TransportReaderFactory(std::shared_ptr<reader::ResultReaderFactory> factory)
      : factory_(std::move(factory)) {}

  Result<std::unique_ptr<reader::ResultReader>> create_reader(std::string_view statement_id,
                                                              const client::transport::ExecuteResponse& response,
                                                              std::stop_token stop) override;

  // Makes a reader only for a manifest of DML-count columns.
  std::optional<std::int64_t> read_dml_affected_rows(const client::transport::ExecuteResponse& response,
                                                     std::stop_token stop) override;

 private:
  const std::shared_ptr<reader::ResultReaderFactory> factory_;
};

}  // namespace session

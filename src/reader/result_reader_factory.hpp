#pragma once
// Makes the reader that streams a finished statement's result. One per
// session, installed once in the session's transport.
#include <memory>
#include <stop_token>
#include <string_view>

#include "client/transport/records.hpp"
#include "reader/result_reader_fwd.hpp"
#include "util/result.hpp"

namespace reader {

class ResultReaderFactory {
 public:
  virtual ~ResultReaderFactory() = default;

  // Chooses the reader from the answer's manifest, result data and state.
  // Blocks; stops early when `stop` is requested. The answer is only read:
  // the reader copies what it needs, and every call gives an independent reader.
  virtual Result<std::unique_ptr<ResultReader>> create_reader(std::string_view statement_id,
                                                              const client::transport::ExecuteResponse& response,
                                                              std::stop_token stop) = 0;
};

}  // namespace reader

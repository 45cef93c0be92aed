#pragma once
// Transaction control and the connection test, as plain statements on a
// session. With the session's ignore_transactions, autocommit, commit and
// rollback succeed without sending anything.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "session/session.hpp"
#include "util/result.hpp"

namespace statement::transactions {

// "SET AUTOCOMMIT = TRUE" / "= FALSE"; the session's flag follows only a success.
Status set_autocommit(const session::Session& session, bool enabled, std::stop_token stop = {});
Status commit(const session::Session& session, std::stop_token stop = {});
Status rollback(const session::Session& session, std::stop_token stop = {});
// Executes `sql` on a fresh statement and releases the handle unread.
Status run_txn_statement(const session::Session& session, std::string_view sql, std::stop_token stop = {});

// "SELECT 1", whatever ignore_transactions says.
Status test_connection(const session::Session& session, std::stop_token stop = {});
// Past `limit` the test is abandoned (its statement cancelled in the
// background) and a Timeout, not retryable, is returned.
Status test_connection_with_timeout(const session::Session& session, std::optional<std::chrono::nanoseconds> limit,
                                    std::stop_token stop = {});

}  // namespace statement::transactions

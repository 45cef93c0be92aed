#pragma once
// Turns a failed HTTP answer into the kernel's error: the kind from the status,
// the message from the service's error document when the body is one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_error/error.hpp"
#include "types/sea/statement_status.hpp"
#include "util/json/reader.hpp"

namespace client::http {

// The wrapped form of the service's error document: {"error": {...}}.
struct ErrorWrapper {
  types::sea::ServiceError error;
};

// Pure: the message is "{context}: {detail}".
kernel_error::Error http_error(std::uint16_t status, std::string_view body, std::string_view context);

// Cancelled "request cancelled": a call whose `stop` was requested.
kernel_error::Error request_cancelled();

}  // namespace client::http

template <>
struct util::json::FromJson<client::http::ErrorWrapper> {
  static Parsed<client::http::ErrorWrapper> read(const Value& value);
};

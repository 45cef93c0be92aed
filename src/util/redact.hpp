#pragma once
// Redaction of secrets in texts that reach logs, errors and telemetry: the
// credentials a request carried, echoed in its answer; presigned links quoted
// from a service body; the user info of URLs.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kernel_error/error.hpp"

namespace util::redact {

// What stands in a text where a credential was.
inline constexpr std::string_view kRedacted = "<redacted>";

// Replaces each of the given credentials in a text. A quote is found as
// written and once percent escapes (either case) or JSON escapes are undone,
// one kind at a time, up to three times over in any order; line breaks are
// skipped and '+' reads as a space.
// Any 16 characters of a credential in a row are a quote, so that cut and
// split quotes are found too; a shorter credential counts whole. Time and
// memory are linear in the text's length.
struct CredentialRuns;  // what a Redactor looks for

class Redactor {
 public:
  // Empty credentials are left out; with none, texts come back as they are.
  explicit Redactor(std::span<const std::string_view> credentials);
  std::string apply(std::string_view text) const;
  // Every text of the error and of its causes.
  kernel_error::Error apply(kernel_error::Error error) const;

 private:
  std::shared_ptr<const CredentialRuns> runs_;
};

// The body with every "external_link" value and every "http_headers" value
// replaced by "[REDACTED]", and the query of any other URL-like string cut to
// "?[REDACTED]". Works on any text, also JSON cut short or malformed.
std::string redact_links(std::string_view body);

// The text with the user info of every URL in it ("scheme://user:password@")
// replaced by "[REDACTED]@". A URL runs to the next white space; its user info
// ends at its last '@', whatever characters the password holds ('/', '?' and
// '#' included), so an '@' in a path or query hides the host too.
std::string redact_userinfo(std::string_view text);
// The same for every text of the error and of its causes.
kernel_error::Error redact_userinfo(kernel_error::Error error);

// The user info of a URL ("user:password" before its last '@'), or empty.
std::string_view userinfo(std::string_view url);
// The URL with its user info and the '@' after it taken out.
std::string without_userinfo(std::string_view url);

// The URL without user info and, when `drop_query`, without its query and
// fragment (presigned links carry their signature there).
std::string loggable_url(std::string_view url, bool drop_query);

}  // namespace util::redact

#pragma once
// The personal access token provider: sends the configured token as it stands.
#include <string>

#include "auth/provider.hpp"

namespace auth::pat {

// Immutable after construction; safe to share between threads.
class PersonalAccessToken final : public AuthProvider {
 public:
  // The configuration refuses an empty token before this is built.
  explicit PersonalAccessToken(std::string token) : token_(std::move(token)) {}

  // The token is never shown.
  std::string debug_description() const override;
  // "Bearer " and the token, unchanged (blanks included).
  Result<std::string> get_auth_header() override;

 private:
  std::string token_;
};

}  // namespace auth::pat

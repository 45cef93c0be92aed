#pragma once
// The one interface between authentication and the rest of the kernel. Providers
// are shared between threads and called concurrently; each guards its own state.
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // Debug form for logs and diagnostics; never contains a secret.
  virtual std::string debug_description() const = 0;
  // The complete Authorization value ("Bearer " and a token). May block while a
  // token is fetched or refreshed.
  virtual Result<std::string> get_auth_header() = 0;
  // Further headers for the same request; none by default.
  virtual Result<HeaderList> extra_headers() { return HeaderList{}; }
};

}  // namespace auth

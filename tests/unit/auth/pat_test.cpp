/*
 * Checks that a personal access token is sent as given after "Bearer ", surrounding whitespace
 * included, adds no headers, and is redacted in its debug text.
 */
#include <gtest/gtest.h>

#include "auth/pat.hpp"

TEST(AuthPat, HeaderKeepsTheTokenAsGivenAndAddsNoHeaders) {
  auth::pat::PersonalAccessToken pat("  dapi-secret\t");
  EXPECT_EQ(pat.get_auth_header().value(), "Bearer   dapi-secret\t");
  auto extra = pat.extra_headers();
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->empty());
}

TEST(AuthPat, DebugFormHidesTheToken) {
  auth::pat::PersonalAccessToken pat("dapi-secret");
  EXPECT_EQ(pat.debug_description(), "PersonalAccessToken { token: \"[REDACTED]\" }");
}

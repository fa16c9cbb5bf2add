#include <gtest/gtest.h>

#include "oci/registry.hpp"

namespace davuriderivo::oci {
namespace {

TEST(ForwardedHeaders, AuthorizationStaysOnTheOriginUnderHardening) {
  const HttpHeaders headers{{"Accept", "a"}, {"AUTHORIZATION", "Basic x"}, {"authorization", "Bearer y"}, {"X", "1"}};
  EXPECT_EQ(filter_forwarded_headers(headers, true, false), (HttpHeaders{{"Accept", "a"}, {"X", "1"}}));
  EXPECT_EQ(filter_forwarded_headers(headers, true, true), headers);
  EXPECT_EQ(filter_forwarded_headers(headers, false, false), headers);
  EXPECT_TRUE(keep_request_header("Authorizations", true, false));
}

TEST(ChallengeScheme, IsTheFirstWordAfterAnyWhiteSpace) {
  EXPECT_EQ(challenge_scheme_word("BASIC realm=x"), "BASIC");
  EXPECT_EQ(challenge_scheme_word(" \t Basic\trealm=x"), "Basic");
  EXPECT_EQ(challenge_scheme_word("\u00a0Basic\u2003realm"), "Basic");
  EXPECT_EQ(challenge_scheme_word("Bearer"), "Bearer");
  EXPECT_EQ(challenge_scheme_word("   "), "");
  EXPECT_EQ(challenge_scheme_word(""), "");
}

}  // namespace
}  // namespace davuriderivo::oci

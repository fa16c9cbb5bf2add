/*
 * Checks the Bearer token helpers against literal inputs and exact outputs or error texts. The
 * groups follow the order of the flow: the challenge is split into parameters, its realm is judged
 * against the challenged URL, and then the token URL or form body is built. The one call that
 * would fetch a token ends in a challenge error, so the tests need no token service. They share no
 * state, and each expected text is a contract with callers.
 */
#include <gtest/gtest.h>

#include "oci/bearer.hpp"

namespace davuriderivo::oci {
namespace {

// Covers five splitting rules in one header. The comma inside the scope value does not cut, spaces
// around a comma are dropped, and `flag` has no "=" and leaves no entry. The second `realm`
// replaces the first, while `Realm` stays a separate key because names keep their case.
TEST(BearerChallenge, ParametersAreUnquotedAndCutOutsideQuotes) {
  const auto params = parse_bearer_challenge(
      R"(bEaReR realm="https://a.b/token",service="a.b" , scope="repository:x/y:pull,push",flag, odd="a\"b",)"
      R"(Realm=caps, realm="https://a.b/second")");
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(*params, (AuthChallengeParams{{"realm", "https://a.b/second"},
                                          {"service", "a.b"},
                                          {"scope", "repository:x/y:pull,push"},
                                          {"odd", "a\"b"},
                                          {"Realm", "caps"}}));
}

// The error repeats the challenge unchanged, so the empty challenge gives the bare prefix. A tab
// does not count as the separating space.
TEST(BearerChallenge, OnlyBearerFollowedByASpaceIsSupported) {
  for (const char* challenge : {"Bearer\trealm=x", "Basic realm=x", "Bearer", "Bearers realm=x", ""}) {
    EXPECT_EQ(parse_bearer_challenge(challenge).error(), std::string("Unsupported OCI auth challenge: ") + challenge);
  }
  // An escaped quote neither closes the value nor lets a comma cut; a final backslash stays.
  const auto quoted = parse_bearer_challenge(R"(Bearer a="x\\", b="\", c="q\")");
  ASSERT_TRUE(quoted);
  // In `b`, the backslash escapes the second quote, so the text that looks like a parameter `c`
  // belongs to b's value and the map has two entries.
  EXPECT_EQ(*quoted, (AuthChallengeParams{{"a", "x\\"}, {"b", "\", c=\"q\\"}}));
}

// `Realm` does not stand in for `realm`. The error shows the parameters without the scheme word.
TEST(BearerChallenge, AMissingRealmFailsBeforeAnyRequest) {
  EXPECT_EQ(fetch_bearer_token("a.b", "https://a.b/v2/", R"(Bearer Realm="https://a.b/t",service=s)", std::nullopt,
                               std::nullopt, true)
                .error(),
            R"(OCI auth challenge is missing a realm: Realm="https://a.b/t",service=s)");
}

TEST(RealmTrust, SameAuthorityCrossOriginPairsAndLocalhost) {
  const OciAuthOptions none;
  const OciAuthOptions allowed{{"Registry.Example:443=auth.example"}, true};
  struct Case {
    std::string realm;
    std::string challenged;
    const OciAuthOptions* options;
    bool trusted;
  };
  // Port 443 equals no port under https, but localhost ports 5000 and 5001 are different
  // authorities. A mapping does not lift the https requirement, and the built-in Docker pair holds
  // for its own registry, not for ghost.example. A URL that cannot be parsed, on either side,
  // gives false.
  const std::vector<Case> cases = {
      {"https://registry.example/token", "https://registry.example:443/v2/", &none, true},
      {"http://registry.example/token", "http://registry.example/v2/", &none, false},
      {"http://localhost:5000/token", "http://localhost:5000/v2/", &none, true},
      {"http://LOCALHOST:5000/token", "http://localhost:5001/v2/", &none, false},
      {"https://auth.example/token", "https://registry.example/v2/", &none, false},
      {"https://auth.example:443/token", "https://registry.example/v2/", &allowed, true},
      {"http://auth.example/token", "https://registry.example/v2/", &allowed, false},
      {"https://auth.docker.io/token", "https://registry-1.docker.io/v2/", &none, true},
      {"https://auth.docker.io/token", "https://ghost.example/v2/", &none, false},
      {"not a url", "https://registry.example/v2/", &none, false},
      {"https://registry.example/token", "garbage", &none, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_realm(c.realm, c.challenged, *c.options), c.trusted) << c.realm << " for " << c.challenged;
  }
  // An invalid command entry makes the pairs unusable: only same-authority realms stay trusted.
  const OciAuthOptions broken{{"registry.example=auth.example", "bad"}, true};
  // The first entry alone would map this realm; the malformed second one voids it as well.
  EXPECT_FALSE(is_trusted_realm("https://auth.example/t", "https://registry.example/v2/", broken));
}

TEST(TokenUrl, KeepsRealmQueryButReplacesServiceAndScope) {
  EXPECT_EQ(build_token_url("https://a.b/token", "a.b", "repository:a/b:pull").value(),
            "https://a.b/token?service=a.b&scope=repository%3Aa%2Fb%3Apull");
  // `scop%65` decodes to `scope` and is dropped with the plain names, the empty piece between the
  // two "&" disappears, and the fragment is cut. An empty scope is still sent as "scope=".
  EXPECT_EQ(build_token_url("https://a.b/token?service=old&x=1&scope=old&scop%65=1&a=1&&b=2#frag", "s v", "").value(),
            "https://a.b/token?x=1&a=1&b=2&service=s+v&scope=");
  // Broken escapes such as `%7` and `%zz` are no error: those pieces are copied as written.
  EXPECT_EQ(build_token_url("https://a.b/t?%7=1&sc+ope=2&%zz", "s", "p").value(),
            "https://a.b/t?%7=1&sc+ope=2&%zz&service=s&scope=p");
  EXPECT_EQ(build_token_url("ftp://a.b/t", "s", "p").error(), "Invalid URL scheme: ftp");
  EXPECT_EQ(build_token_url("/relative", "s", "p").error(), "Invalid URL: /relative");
}

TEST(TokenUrl, QueryPiecesAreJudgedByTheirDecodedName) {
  for (const char* dropped : {"service=x", "scope", "scop%65=1", "%73ervice=1"}) {
    EXPECT_FALSE(is_kept_realm_query_pair(dropped)) << dropped;
  }
  // Names are compared by case and in full, and the value plays no part. A "+" decodes to a space,
  // so `sco+pe` is another name.
  for (const char* kept : {"SERVICE=x", "services=1", "x=service", "sco+pe=1", "%=1", "%7", "scope%"}) {
    EXPECT_TRUE(is_kept_realm_query_pair(kept)) << kept;
  }
}

TEST(FormEncoding, EncodesEveryByteButTheUnreservedFew) {
  // "~" is encoded here although URLs usually leave it alone, because the form encoding does not
  // keep it.
  EXPECT_EQ(form_urlencode("a b*~"), "a+b*%7E");
  EXPECT_EQ(form_urlencode("AZaz09-._"), "AZaz09-._");
  // "é" is two bytes in UTF-8, so it becomes two escapes.
  EXPECT_EQ(form_urlencode("é/&="), "%C3%A9%2F%26%3D");
  EXPECT_EQ(form_encode_pairs({{"refresh_token", "a&b"}, {"scope", ""}}),
            (std::vector<std::string>{"refresh_token=a%26b", "scope="}));
  EXPECT_EQ(build_token_form("reg.example", "repository:a:pull", "tok en"),
            "client_id=davuriderivo&grant_type=refresh_token&service=reg.example&scope=repository%3Aa%3Apull"
            "&refresh_token=tok+en");
  EXPECT_EQ(format_cross_origin_hint("r.example", "auth.example:8443"),
            " Use '--allow-cross-origin-auth-host r.example=auth.example:8443' to trust this registry-to-auth-host "
            "mapping.");
}

}  // namespace
}  // namespace davuriderivo::oci

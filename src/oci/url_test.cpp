#include <gtest/gtest.h>

#include <optional>

#include "oci/url.hpp"

namespace davuriderivo::oci {
namespace {

TEST(RegistryUrl, ParsesSchemeAndNormalisedAuthority) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string authority;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Registry.Example:443/v2/x", "https", "registry.example", "registry.example"},
      {"https://Registry.Example:8443?q", "https", "registry.example:8443", "registry.example"},
      {"http://localhost:80#frag", "http", "localhost", "localhost"},
      {"http://localhost:443/", "http", "localhost:443", "localhost"},
      {"https://[::1]:5000/token", "https", "[::1]:5000", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->authority, c.authority);
    EXPECT_EQ(parsed->host, c.host);
  }
  EXPECT_EQ(parse_url("registry.example/v2").error(), "Invalid URL: registry.example/v2");
  EXPECT_EQ(parse_url("FTP://a.b/").error(), "Invalid URL scheme: ftp");
  EXPECT_EQ(parse_url("https://user@a.b/").error(), "Invalid authority: user@a.b");
  EXPECT_EQ(parse_url("https:///x").error(), "Invalid authority: ");
}

TEST(RegistryUrl, OnlyLocalhostIsSpokenToOverHttp) {
  for (const char* registry : {"localhost", "localhost:5000", "LocalHost:1"}) {
    EXPECT_EQ(choose_registry_scheme(registry), "http") << registry;
  }
  for (const char* registry : {"127.0.0.1:5000", "registry.example", "localhost.example", "bad host", "", "[::1]"}) {
    EXPECT_EQ(choose_registry_scheme(registry), "https") << registry;
  }
  EXPECT_EQ(registry_base_url("localhost:5000"), "http://localhost:5000/");
}

TEST(RegistryUrl, OriginsCompareSchemeAndAuthority) {
  EXPECT_TRUE(is_same_registry_origin("http://LOCALHOST:5000/v2/a", "localhost:5000"));
  EXPECT_TRUE(is_same_registry_origin("https://registry.example:443/v2/", "registry.example"));
  EXPECT_FALSE(is_same_registry_origin("http://localhost:5001/v2/a", "localhost:5000"));
  EXPECT_FALSE(is_same_registry_origin("https://localhost:5000/v2/a", "localhost:5000"));
  EXPECT_FALSE(is_same_registry_origin("http://registry.example/v2/", "registry.example"));
  EXPECT_FALSE(is_same_registry_origin("https://cdn.example/blob", "registry.example"));
  // The public hub's hosts are one origin over https.
  EXPECT_TRUE(is_same_registry_origin("https://registry-1.docker.io/v2/x", "docker.io"));
  EXPECT_TRUE(is_same_registry_origin("https://index.docker.io/v2/x", "registry.hub.docker.com"));
  EXPECT_FALSE(is_same_registry_origin("https://registry-1.docker.io/v2/x", "registry.example"));
  EXPECT_FALSE(is_same_registry_origin("not a url", "registry.example"));
  EXPECT_FALSE(is_same_registry_origin("https://registry.example/", "bad/registry"));
}

TEST(RegistryUrl, DigestsAreComparedExactly) {
  const std::string abc = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verify_digest(abc, "abc", "Feature layer"));
  std::string upper = abc;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(verify_digest(upper, "abc", "Feature layer").error(),
            "Feature layer digest mismatch: expected " + upper + ", got " + abc);
  EXPECT_FALSE(verify_digest("sha512:x", "abc", "blob"));
}

TEST(RegistryUrl, RedirectLocationsResolveAgainstTheAnsweredUrl) {
  const std::string base = "http://localhost:5000/auth/token?x=1";
  EXPECT_EQ(resolve_location(base, "https://other.example/t"), "https://other.example/t");
  EXPECT_EQ(resolve_location(base, "//other.example/t"), "http://other.example/t");
  EXPECT_EQ(resolve_location(base, "/v2/token"), "http://localhost:5000/v2/token");
  EXPECT_EQ(resolve_location(base, "next?y=2"), "http://localhost:5000/auth/next?y=2");
  EXPECT_EQ(resolve_location("http://localhost:5000", "next"), "http://localhost:5000/next");
  EXPECT_EQ(resolve_location(base, "/x?u=http://evil.example/"), "http://localhost:5000/x?u=http://evil.example/");
}

// Credentials written into an URL must reach the server in a header and no message.
TEST(RegistryUrl, UserPartsAreTakenOutAndPasswordsHidden) {
  struct Case {
    std::string url;
    std::string bare;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://me:s3cret@h.example/f.tgz", "https://h.example/f.tgz", "me", "s3cret",
       "https://me:***@h.example/f.tgz"},
      {"http://me:p%40ss%3Aw%2Fd@h:8080/a@b", "http://h:8080/a@b", "me", "p@ss:w/d", "http://me:***@h:8080/a@b"},
      {"https://a%20b:x:y@h/", "https://h/", "a b", "x:y", "https://a%20b:***@h/"},
      {"https://a@b:c@h/", "https://h/", "a@b", "c", "https://a@b:***@h/"},
      {"https://me:@h/", "https://h/", "me", "", "https://me:***@h/"},
      {"https://token@h/f.tgz", "https://h/f.tgz", "token", std::nullopt, "https://token@h/f.tgz"},
      {"https://h/f.tgz?u=a:b@c", "https://h/f.tgz?u=a:b@c", std::nullopt, std::nullopt, "https://h/f.tgz?u=a:b@c"},
      {"https://h/x#a:b@c", "https://h/x#a:b@c", std::nullopt, std::nullopt, "https://h/x#a:b@c"},
      {"not-an-url:b@c", "not-an-url:b@c", std::nullopt, std::nullopt, "not-an-url:b@c"},
      {"https://me:%zz@h/", "https://h/", "me", "%zz", "https://me:***@h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlCredentials split = split_url_credentials(c.url);
    EXPECT_EQ(split.url, c.bare);
    EXPECT_EQ(split.user, c.user);
    EXPECT_EQ(split.password, c.password);
    EXPECT_EQ(redact_url_password(c.url), c.shown);
  }
}

}  // namespace
}  // namespace davuriderivo::oci

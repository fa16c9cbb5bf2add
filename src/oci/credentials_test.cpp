/*
 * Exercises the credential lookup with real environment variables, config files and small shell
 * scripts in place of helper programs. The encoding is first pinned against literal strings,
 * because the later tests build their expected values with the same encoder. The Credentials
 * fixture gives its tests a private folder that serves as the DOCKER_CONFIG folder and holds the
 * helper scripts. Tests then add one source at a time and check which of them answers, and what
 * happens when it is unusable.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/settings.hpp"
#include "oci/credentials.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::ScopedEnv;
using testbed::TempDir;

// Shortens the expectations below. It calls the encoder under test, so the literal strings in the
// next test are what fixes the format.
std::string basic(std::string_view user, std::string_view password) {
  return format_basic_authorization(user, password);
}

TEST(BasicAuthorization, EncodesPaddedBase64AndDecodesStrictly) {
  // Nine bytes need no padding. The cases after it encode two bytes and one byte, which end in "="
  // and "==".
  EXPECT_EQ(format_basic_authorization("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(format_basic_authorization("a", ""), "Basic YTo=");
  EXPECT_EQ(format_basic_authorization("", ""), "Basic Og==");
  // In UTF-8 the user takes two bytes, so with the colon and 0xff there are four bytes to encode.
  // Bytes above 0x7f would show a sign extension in the encoder.
  EXPECT_EQ(format_basic_authorization("ü", "\xff"), "Basic w7w6/w==");
  EXPECT_EQ(decode_base64("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(decode_base64("YTo="), "a:");
  EXPECT_EQ(decode_base64(""), "");
  // In order: a length of 3, dropped bits that are not zero, "=" before the last character, "=" in
  // second place, a space that makes the length 9, a line feed within a length of 4, and padding
  // in a group that is not the last.
  for (const char* bad : {"YTo", "YTp=", "Og=A", "Y=o=", "dXNl cjpw", "YT\n=", "Og==Og=="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

// Every credential source unset; helpers are stand-in scripts on PATH that log their stdin.
class Credentials : public testing::Test {
 protected:
  Credentials()
      : auth_("DAVURIDERIVOS_OCI_AUTH", nullptr),
        docker_config_("DOCKER_CONFIG", dir_.path().string()),
        home_("HOME", nullptr),
        github_host_("GITHUB_HOST", nullptr),
        github_token_("GITHUB_TOKEN", nullptr),
        path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {}

  void config(const std::string& json) { dir_.write("config.json", json); }

  // A helper that prints `answer` and exits with `status`, logging what it read to <name>.stdin.
  void helper(const std::string& name, const std::string& answer, int status = 0) {
    // The script exits with 9 unless its argument is "get". It also writes to standard error, so a
    // test would notice if that text got into the answer. The answer stands in single quotes and
    // so must not contain one.
    const auto path =
        dir_.write("bin/docker-credential-" + name,
                   "#!/bin/sh\n[ \"$1\" = get ] || exit 9\ncat > '" + (dir_.path() / name).string() +
                       ".stdin'\necho oops >&2\nprintf '%s' '" + answer + "'\nexit " + std::to_string(status) + "\n");
    // Without the execute permission the helper could not be started and would look like a missing
    // one.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::optional<std::string> helper_stdin(const std::string& name) const { return dir_.read(name + ".stdin"); }

  // Must be declared before the variables below: members are initialized in declaration order, and
  // two of the values are built from this folder's path.
  TempDir dir_;
  ScopedEnv auth_, docker_config_, home_, github_host_, github_token_, path_;
};

TEST_F(Credentials, EnvironmentEntriesMatchTheRegistryExactly) {
  // r0 has a field too many, and " r2" differs from r2 by a space. Two r2 entries have an empty
  // user or password, so "r2|u2|p:2" is the first usable one and the later r2 entry is not
  // reached.
  ScopedEnv auth("DAVURIDERIVOS_OCI_AUTH", "r0|a|b|c,r1|u1|p1, r2|x|y,|u|p,r2||p,r2|u|,r2|u2|p:2,r2|late|p");
  config(R"({"auths": {"r3": {"username": "cfg", "password": "pw"}}})");
  EXPECT_EQ(lookup_registry_credentials("r1").basic_authorization, basic("u1", "p1"));
  EXPECT_EQ(lookup_registry_credentials("r2").basic_authorization, basic("u2", "p:2"));
  // An environment list without this registry does not end the lookup, and the config file
  // answers.
  EXPECT_EQ(lookup_registry_credentials("r3").basic_authorization, basic("cfg", "pw"));
  EXPECT_FALSE(lookup_registry_credentials("r0").basic_authorization) << "four fields never match";
  // The entry "|u|p" would equal an empty registry, so the separate check for an empty host is
  // what refuses it.
  EXPECT_FALSE(lookup_registry_credentials("").basic_authorization);
}

TEST_F(Credentials, StoredEntriesAreTriedUnderThreeKeys) {
  config(R"({"auths": {
    "https://v1.example/v1/": {"auth": "dXNlcjpwYTpzcw=="},
    "https://both.example": {"identitytoken": "refresh", "auth": "dXNlcjpwYXNz"},
    "fallback.example": {"auth": "not base64", "username": "u", "password": "p"},
    "nocolon.example": {"auth": "dXNlcg=="},
    "empty.example": {},
    "https://empty.example": {"username": "second", "password": "key"}
  }})");
  const auto v1 = lookup_registry_credentials("v1.example");
  // Stored under the third spelling of the key, and the split is made at the first colon.
  EXPECT_EQ(v1.basic_authorization, basic("user", "pa:ss"));
  EXPECT_FALSE(v1.identity_token);
  const auto both = lookup_registry_credentials("both.example");
  // Both members are present in the entry, and the identity token wins.
  EXPECT_EQ(both.identity_token, "refresh");
  EXPECT_FALSE(both.basic_authorization);
  // The unusable "auth" does not spoil the entry: its user name and password are used instead.
  EXPECT_EQ(lookup_registry_credentials("fallback.example").basic_authorization, basic("u", "p"));
  EXPECT_FALSE(lookup_registry_credentials("nocolon.example").basic_authorization);
  EXPECT_EQ(lookup_registry_credentials("empty.example").basic_authorization, basic("second", "key"));
  EXPECT_FALSE(lookup_registry_credentials("other.example").basic_authorization);
}

TEST_F(Credentials, HelpersAnswerBeforeStoredEntries) {
  helper("pair", R"({"Username": "hu", "Secret": "hs"})");
  helper("token", R"({"Username": "<token>", "Secret": "refresh"})");
  helper("empty", "{}");
  helper("broken", "not json");
  helper("failing", R"({"Username": "x", "Secret": "y"})", 1);
  // No script is written for "missing", which covers a helper that cannot start. Only e.example
  // and b.example also have stored entries, so they show whether the lookup went on.
  config(R"({"credHelpers": {"a.example": "pair", "t.example": "token", "e.example": "empty",
                             "b.example": "broken", "f.example": "failing", "m.example": "missing"},
             "auths": {"e.example": {"username": "u", "password": "p"}, "b.example": {"username": "u", "password": "p"}}})");

  EXPECT_EQ(lookup_registry_credentials("a.example").basic_authorization, basic("hu", "hs"));
  // Shows that the helper ran and received the registry text unchanged.
  EXPECT_EQ(helper_stdin("pair"), "a.example") << "the registry goes in without a line feed";
  const auto token = lookup_registry_credentials("t.example");
  EXPECT_EQ(token.identity_token, "refresh");
  EXPECT_FALSE(token.basic_authorization);
  // An answer without a user ends the lookup; a broken helper is as if it did not exist.
  const auto empty = lookup_registry_credentials("e.example");
  // The stored user for e.example must not appear, because "{}" counts as an answer.
  EXPECT_FALSE(empty.basic_authorization);
  EXPECT_FALSE(empty.identity_token);
  EXPECT_EQ(lookup_registry_credentials("b.example").basic_authorization, basic("u", "p"));
  // The helper prints usable JSON, but its exit status 1 makes the lookup ignore it, and no stored
  // entry follows.
  EXPECT_FALSE(lookup_registry_credentials("f.example").basic_authorization);
  EXPECT_FALSE(lookup_registry_credentials("m.example").basic_authorization);
}

TEST_F(Credentials, AStoreHelperIsTriedWhenTheRegistryHelperFails) {
  helper("store", R"({"Username": "su", "Secret": "ss"})");
  helper("failing", "{}", 1);
  config(R"({"credHelpers": {"a.example": "failing"}, "credsStore": "store"})");
  EXPECT_EQ(lookup_registry_credentials("a.example").basic_authorization, basic("su", "ss"));
  // The store helper must be asked about the same registry as the helper that failed.
  EXPECT_EQ(helper_stdin("store"), "a.example");
}

TEST_F(Credentials, AHelperNameWithASlashIsNeverRun) {
  // Would otherwise run <dir>/bin/docker-credential-../evil, i.e. <dir>/evil.
  const auto evil = dir_.write("evil", "#!/bin/sh\ntouch '" + (dir_.path() / "ran").string() +
                                           "'\nprintf '{\"Username\":\"e\",\"Secret\":\"e\"}'\n");
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir_.path() / "bin/docker-credential-..");
  config(R"({"credsStore": "../../evil", "auths": {"a.example": {"username": "u", "password": "p"}}})");
  EXPECT_FALSE(run_credential_helper("../../evil", "a.example"));
  // A refused name is treated like a failed helper, so the stored entry still answers.
  EXPECT_EQ(lookup_registry_credentials("a.example").basic_authorization, basic("u", "p"));
  // The script would create this file, so its absence shows that the script did not run.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran"));
}

TEST_F(Credentials, ConfigFileIsFoundThroughDockerConfigOrHome) {
  TempDir home;
  home.write(".docker/config.json", R"({"auths": {"h.example": {"username": "home", "password": "p"}}})");
  ScopedEnv home_env("HOME", home.path().string());
  // The DOCKER_CONFIG folder holds no config.json at this point, yet the one under HOME is not
  // used.
  EXPECT_FALSE(lookup_registry_credentials("h.example").basic_authorization) << "DOCKER_CONFIG wins";
  {
    // Limited to this block, so the following checks see the fixture's folder again.
    ScopedEnv unset("DOCKER_CONFIG", nullptr);
    EXPECT_EQ(lookup_registry_credentials("h.example").basic_authorization, basic("home", "p"));
  }
  config("{ // comments are not JSON\n}");
  EXPECT_FALSE(lookup_registry_credentials("h.example").basic_authorization);
  // An empty DOCKER_CONFIG means config.json in the current folder.
  const auto cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process. It is put back before the result is checked,
  // so a failed expectation cannot leave other tests in the wrong folder.
  std::filesystem::current_path(home.path() / ".docker");
  ScopedEnv empty("DOCKER_CONFIG", "");
  const auto found = lookup_registry_credentials("h.example");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found.basic_authorization, basic("home", "p"));
}

TEST_F(Credentials, GithubTokenServesOnlyTheDefaultRegistry) {
  const std::string registry(base::kDefaultRegistryHost);
  ScopedEnv token("GITHUB_TOKEN", "ghs_123");
  // The token takes the password's place, beside a fixed user name.
  EXPECT_EQ(lookup_registry_credentials(registry).basic_authorization, basic("x-access-token", "ghs_123"));
  EXPECT_FALSE(lookup_registry_credentials("other.example").basic_authorization);
  {
    ScopedEnv host("GITHUB_HOST", std::string(kExpectedGithubHost));
    EXPECT_TRUE(lookup_registry_credentials(registry).basic_authorization);
  }
  {
    // With another site named, the same token must not be offered to the default registry.
    ScopedEnv host("GITHUB_HOST", "enterprise.example");
    EXPECT_FALSE(lookup_registry_credentials(registry).basic_authorization);
  }
  {
    // Replaces the outer token with an empty one, which counts as no token.
    ScopedEnv empty("GITHUB_TOKEN", "");
    EXPECT_FALSE(lookup_registry_credentials(registry).basic_authorization);
  }
  // The token is still set here, so this shows that a stored entry for the default registry comes
  // before it.
  config(R"({"auths": {")" + registry + R"(": {"username": "cfg", "password": "p"}}})");
  EXPECT_EQ(lookup_registry_credentials(registry).basic_authorization, basic("cfg", "p"));
}

}  // namespace
}  // namespace davuriderivo::oci

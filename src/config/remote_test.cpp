/*
 * Checks user and environment resolution with small JSON texts, covering which source wins and
 * what absent or mistyped input yields. The first user table leaves the container's user unknown
 * to show the configured part alone; the second adds it to show when it fills in. The environment
 * tests layer three sources over the same names, then drop the configuration.
 */
#include "config/remote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::config {
namespace {

using base::EnvMap;

// A present but unusable `remoteUser` ends the search: null beside a valid "node" still gives
// "root". An empty string counts as configured, so the result is "" and not "root".
TEST(RemoteUserTest, RemoteUserDecidesWheneverPresent) {
  struct Case {
    const char* config;
    std::string remote_user;
    std::optional<std::string> configured_user;
  };
  const std::vector<Case> cases = {
      {R"({"remoteUser": "dev", "containerUser": "node"})", "dev", "dev"},
      {R"({"containerUser": "node"})", "node", "node"},
      {R"({})", "root", std::nullopt},
      {R"({"remoteUser": null, "containerUser": "node"})", "root", std::nullopt},
      {R"({"remoteUser": 3})", "root", std::nullopt},
      {R"({"containerUser": false})", "root", std::nullopt},
      {R"({"remoteUser": ""})", "", ""},
      {R"(["remoteUser"])", "root", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto config = nlohmann::json::parse(c.config);
    EXPECT_EQ(resolve_remote_user(config, std::nullopt), c.remote_user) << c.config;
    EXPECT_EQ(find_configured_user(config), c.configured_user) << c.config;
  }
}

// Without a configured user the commands run as the container's own user, so that is the one named.
TEST(RemoteUserTest, TheContainersOwnUserWhenNoneIsConfigured) {
  struct Case {
    const char* config;
    std::optional<std::string> container_user;
    std::string remote_user;
  };
  // An empty container user counts as unknown and gives "root". The group is cut from either
  // source: "app:staff" gives "app", "node:node" gives "node".
  const std::vector<Case> cases = {
      {R"({})", "dvuser", "dvuser"},
      {R"({})", "1000:1000", "1000"},
      {R"({})", "", "root"},
      {R"({"remoteUser": null, "containerUser": "node"})", "dvuser", "dvuser"},
      {R"({"remoteUser": 3})", "app:staff", "app"},
      {R"({"containerUser": "node:node"})", "dvuser", "node"},
      {R"({"remoteUser": "dev"})", "dvuser", "dev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_remote_user(nlohmann::json::parse(c.config), c.container_user), c.remote_user)
        << c.config << " " << c.container_user.value_or("(none)");
  }
}

TEST(RemoteEnvTest, CommandLineBeatsSecretsBeatsConfiguration) {
  const auto config = nlohmann::json::parse(R"({"remoteEnv": {"A": "cfg-a", "B": "cfg-b", "C": "cfg-c",
                                                                "NULLED": null, "NUM": 1}})");
  // C comes from every source and twice from the command line, where the last one wins. "X=a=b"
  // splits at its first "=", and "NOEQUALS" adds nothing.
  const options::RemoteEnvOptions request{.secrets = {{"B", "secret-b"}, {"C", "secret-c"}, {"T", "true"}},
                                          .remote_env = {"C=cli-c", "X=a=b", "NOEQUALS", "C=cli-c2"}};
  const EnvMap expected = {{"A", "cfg-a"}, {"B", "secret-b"}, {"C", "cli-c2"}, {"T", "true"}, {"X", "a=b"}};
  EXPECT_EQ(resolve_remote_env(request, &config), expected);
}

TEST(RemoteEnvTest, WorksWithoutConfigurationOrAnObjectRemoteEnv) {
  EXPECT_EQ(resolve_remote_env({.remote_env = {"A=1"}}, nullptr), (EnvMap{{"A", "1"}}));
  const auto not_object = nlohmann::json::parse(R"({"remoteEnv": ["A=1"]})");
  EXPECT_EQ(resolve_remote_env({.secrets = {{"S", "1"}}}, &not_object), (EnvMap{{"S", "1"}}));
}

}  // namespace
}  // namespace davuriderivo::config

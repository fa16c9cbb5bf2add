#include "config/remote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::config {
namespace {

using base::EnvMap;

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
    EXPECT_EQ(resolve_remote_user(config), c.remote_user) << c.config;
    EXPECT_EQ(find_configured_user(config), c.configured_user) << c.config;
  }
}

TEST(RemoteEnvTest, CommandLineBeatsSecretsBeatsConfiguration) {
  testbed::TempDir dir;
  const auto secrets = dir.write("secrets.json", R"({
    // comments are fine here
    "B": "secret-b", "C": "secret-c", "N": null, "T": true,
  })");
  const auto config = nlohmann::json::parse(R"({"remoteEnv": {"A": "cfg-a", "B": "cfg-b", "C": "cfg-c",
                                                                "NULLED": null, "NUM": 1}})");
  const options::RemoteEnvOptions request{.secrets_file = secrets.string(),
                                          .remote_env = {"C=cli-c", "X=a=b", "NOEQUALS", "C=cli-c2"}};
  const auto env = resolve_remote_env(request, &config);
  ASSERT_TRUE(env.has_value()) << env.error();
  const EnvMap expected = {{"A", "cfg-a"}, {"B", "secret-b"}, {"C", "cli-c2"}, {"T", "true"}, {"X", "a=b"}};
  EXPECT_EQ(*env, expected);
}

TEST(RemoteEnvTest, WorksWithoutConfigurationAndReportsSecretsErrors) {
  auto env = resolve_remote_env({.remote_env = {"A=1"}}, nullptr);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (EnvMap{{"A", "1"}}));

  const auto not_object = nlohmann::json::parse(R"({"remoteEnv": ["A=1"]})");
  env = resolve_remote_env({}, &not_object);
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(env->empty());

  testbed::TempDir dir;
  const auto array = dir.write("secrets.json", "[1]");
  env = resolve_remote_env({.secrets_file = array.string()}, nullptr);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error(), "--secrets-file must point to a JSON object");
}

}  // namespace
}  // namespace davuriderivo::config

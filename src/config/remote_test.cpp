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

TEST(RemoteEnvTest, SecretsFileObjectMembersAsVariables) {
  const testbed::TempDir dir;
  const auto secrets = [&](const std::string& name) {
    return options::RemoteEnvOptions{.secrets_file = (dir.path() / name).string()};
  };
  dir.write("ok.json", R"({"n": null, "t": true, "f": false, "i": 42, "x": 1.5, "s": "v=1", "o": {"k": [1]}, // c
    })");
  dir.write("array.json", R"(["secret-value"])");
  dir.write("broken.json", R"({"token": "hunter2)");
  dir.write("latin1.json", "{\"token\": \"caf\xe9\"}");

  const auto read = read_secrets(secrets("ok.json"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (base::EnvMap{
                       {"f", "false"}, {"i", "42"}, {"o", R"({"k":[1]})"}, {"s", "v=1"}, {"t", "true"}, {"x", "1.5"}}));

  EXPECT_EQ(read_secrets({}), base::EnvMap{});
  EXPECT_EQ(read_secrets(secrets("array.json")),
            std::unexpected(std::string("--secrets-file must point to a JSON object")));
  // A file that cannot be read is named, and so is what it was for.
  const std::string cannot_read = "Cannot read the --secrets-file " + dir.path().string();
  EXPECT_EQ(read_secrets(secrets("missing.json")),
            std::unexpected(cannot_read + "/missing.json: No such file or directory (os error 2)"));
  EXPECT_EQ(read_secrets(secrets("latin1.json")),
            std::unexpected(cannot_read + "/latin1.json: stream did not contain valid UTF-8"));

  // A broken file must not echo the secret back in the error.
  const auto broken = read_secrets(secrets("broken.json"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos) << broken.error();
  EXPECT_NE(broken.error().find("at line 1 column"), std::string::npos) << broken.error();

  // Nor a number too large for the reader, however long it is.
  dir.write("huge.json", "{\"PIN\": 1e99999123456}");
  EXPECT_EQ(read_secrets(secrets("huge.json")), std::unexpected(std::string("number overflow at line 1 column 9")));
}

}  // namespace
}  // namespace davuriderivo::config

#include "options/container_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

TEST(MountOptionsParse, ValuesUnchangedOrAMissingValue) {
  struct Case {
    Words args;
    std::expected<Words, std::string> mounts;
  };
  const auto missing = std::unexpected(std::string("Missing value for option: --mount"));
  const std::vector<Case> cases = {
      {{}, Words{}},
      {{"--mount", "type=volume,target=/a", "--mount", "bogus"}, Words{"type=volume,target=/a", "bogus"}},
      {{"--", "--mount", "bogus"}, Words{}},
      {{"--mount", "-"}, Words{"-"}},
      {{"--mount"}, missing},
      {{"--mount", "type=volume,target=/a", "--mount", "--remove-existing-container"}, missing},
      {{"--mount", "--", "--mount", "x"}, missing},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mount_options(c.args);
    if (c.mounts) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->mounts, *c.mounts) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed.error(), c.mounts.error()) << ::testing::PrintToString(c.args);
    }
  }
}

TEST(LifecycleRequestParse, EachFlagByPresenceBeforeTheEndOfOptions) {
  struct Case {
    Words args;
    bool skip_post_create;
    bool skip_post_attach;
    bool skip_non_blocking_commands;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{"--skip-post-create"}, true, false, false},
      {{"--skip-post-create", "false"}, true, false, false},
      {{"--skip-post-attach", "--skip-non-blocking-commands"}, false, true, true},
      {{"--skip-non-blocking-commands", "--", "--skip-post-create", "--skip-post-attach"}, false, false, true},
  };
  for (const auto& c : cases) {
    const LifecycleRequest parsed = parse_lifecycle_request(c.args);
    EXPECT_EQ(parsed.skip_post_create, c.skip_post_create) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.skip_post_attach, c.skip_post_attach) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.skip_non_blocking_commands, c.skip_non_blocking_commands) << ::testing::PrintToString(c.args);
  }
}

TEST(RemoteEnvOptionsParse, ValuesAsGivenBeforeTheEndOfOptions) {
  struct Case {
    Words args;
    std::optional<std::string> secrets_file;
    Words remote_env;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, {}},
      {{"--remote-env", "A=1", "--secrets-file", "/s.json", "--remote-env", "B", "--remote-env", "A=2"},
       "/s.json",
       {"A=1", "B", "A=2"}},
      {{"--secrets-file", "/a", "--secrets-file", "/b"}, "/a", {}},
      {{"--secrets-file"}, std::nullopt, {}},
      {{"--remote-env", "A=1", "--", "--remote-env", "B=2", "--secrets-file", "/s"}, std::nullopt, {"A=1"}},
  };
  for (const auto& c : cases) {
    const RemoteEnvOptions parsed = parse_remote_env_options(c.args);
    EXPECT_EQ(parsed.secrets_file, c.secrets_file) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.remote_env, c.remote_env) << ::testing::PrintToString(c.args);
  }
}

TEST(RemoteEnvOptionsSecretsFile, ObjectMembersAsVariables) {
  const testbed::TempDir dir;
  const auto secrets = [&](const std::string& name) {
    return RemoteEnvOptions{.secrets_file = (dir.path() / name).string()};
  };
  dir.write("ok.json", R"({"n": null, "t": true, "f": false, "i": 42, "x": 1.5, "s": "v=1", "o": {"k": [1]}, // c
    })");
  dir.write("array.json", R"(["secret-value"])");
  dir.write("broken.json", R"({"token": "hunter2)");
  dir.write("latin1.json", "{\"token\": \"caf\xe9\"}");

  const auto read = read_secrets_file(secrets("ok.json"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (base::EnvMap{
                       {"f", "false"}, {"i", "42"}, {"o", R"({"k":[1]})"}, {"s", "v=1"}, {"t", "true"}, {"x", "1.5"}}));

  EXPECT_EQ(read_secrets_file({}), base::EnvMap{});
  EXPECT_EQ(read_secrets_file(parse_remote_env_options({"--", "--secrets-file", (dir.path() / "array.json").string()})),
            base::EnvMap{});
  EXPECT_EQ(read_secrets_file(secrets("array.json")),
            std::unexpected(std::string("--secrets-file must point to a JSON object")));
  EXPECT_EQ(read_secrets_file(secrets("missing.json")),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_EQ(read_secrets_file(secrets("latin1.json")),
            std::unexpected(std::string("stream did not contain valid UTF-8")));

  // A broken file must not echo the secret back in the error.
  const auto broken = read_secrets_file(secrets("broken.json"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos) << broken.error();
  EXPECT_NE(broken.error().find("at line 1 column"), std::string::npos) << broken.error();

  // Nor a number too large for the reader, however long it is.
  dir.write("huge.json", "{\"PIN\": 1e99999123456}");
  EXPECT_EQ(read_secrets_file(secrets("huge.json")),
            std::unexpected(std::string("number overflow at line 1 column 9")));
}

}  // namespace
}  // namespace davuriderivo::options

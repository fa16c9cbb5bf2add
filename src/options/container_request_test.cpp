#include "options/container_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(LifecycleRequestParse, EachFlagByTheBooleanWordRuleBeforeTheEndOfOptions) {
  struct Case {
    Words args;
    bool skip_post_create;
    bool skip_post_attach;
    bool skip_non_blocking_commands;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{"--skip-post-create"}, true, false, false},
      {{"--skip-post-create", "false"}, false, false, false},
      {{"--skip-post-create", "true", "--skip-post-attach", "0", "--skip-non-blocking-commands", "off"},
       true,
       false,
       false},
      {{"--skip-post-attach", "no", "--skip-non-blocking-commands", "yes"}, false, false, true},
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

}  // namespace
}  // namespace davuriderivo::options

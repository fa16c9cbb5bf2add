/*
 * Checks that the configuration request takes each value from the right source: the words before
 * "--", or for some options an environment variable. The main table sets up words and variable for
 * each row and compares every plain field, so a value that lands in the wrong field shows up too.
 * The workspace mount options have a test of their own.
 */
#include "options/config_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;
using testbed::ScopedEnv;

TEST(ConfigRequestParser, ValuesEnvironmentFallbackAndMissingValues) {
  struct Case {
    std::string name;
    Words args;
    std::optional<std::string> env_config;
    std::optional<std::string> workspace_folder;
    std::optional<std::string> config;
    std::optional<std::string> override_config;
    std::optional<std::string> container_id;
    Words id_labels;
    std::optional<std::string> missing_value;
  };
  // In "--workspace-folder --config x" each option is looked up separately, so "--config" serves
  // both as the folder's value and as an option with the value "x"; missing_value is what marks
  // the request as faulty. A --container-id without a value leaves no such mark, because it is not
  // among the options checked.
  const std::vector<Case> cases = {
      {"nothing given", {}, {}, {}, {}, {}, {}, {}, {}},
      {"every value",
       {"--workspace-folder", "w", "--config", "c.json", "--override-config", "o.json", "--container-id", "abc",
        "--id-label", "a=1", "--id-label", "b=2"},
       {},
       "w",
       "c.json",
       "o.json",
       "abc",
       {"a=1", "b=2"},
       {}},
      {"repeated labels kept in order, as given",
       {"--id-label", "a=1", "--id-label", "a=2", "--id-label", "novalue"},
       {},
       {},
       {},
       {},
       {},
       {"a=1", "a=2", "novalue"},
       {}},
      {"the configuration from the environment, trimmed", {}, " env.json ", {}, "env.json", {}, {}, {}, {}},
      {"an empty variable counts as absent", {}, " ", {}, {}, {}, {}, {}, {}},
      {"the option beats the environment", {"--config", "c.json"}, "env.json", {}, "c.json", {}, {}, {}, {}},
      {"nothing after -- is read",
       {"--id-label", "a=1", "--", "--config", "c.json", "--id-label", "b=2", "--container-id", "x"},
       "env.json",
       {},
       "env.json",
       {},
       {},
       {"a=1"},
       {}},
      {"a container id without a value is absent", {"--container-id"}, {}, {}, {}, {}, {}, {}, {}},
      {"the first of the located options without a value",
       {"--workspace-folder", "--config", "x"},
       {},
       "--config",
       "x",
       {},
       {},
       {},
       "Missing value for option: --workspace-folder"},
      {"a value standing last", {"--config"}, {}, {}, {}, {}, {}, {}, "Missing value for option: --config"},
      {"a value that looks like an option",
       {"--workspace-folder", ".", "--override-config", "--x"},
       {},
       ".",
       {},
       "--x",
       {},
       {},
       "Missing value for option: --override-config"},
  };
  for (const auto& c : cases) {
    // Has to be in place before the parse, which reads the environment during the call. It is
    // built anew for each row, so that one row's variable does not decide the next one's result.
    const ScopedEnv env(std::string(kEnvConfig), c.env_config);
    const ConfigRequest request = parse_config_request(c.args);
    EXPECT_EQ(request.workspace_folder, c.workspace_folder) << c.name;
    EXPECT_EQ(request.config, c.config) << c.name;
    EXPECT_EQ(request.override_config, c.override_config) << c.name;
    EXPECT_EQ(request.container_id, c.container_id) << c.name;
    EXPECT_EQ(request.id_labels, c.id_labels) << c.name;
    EXPECT_EQ(request.missing_value, c.missing_value) << c.name;
  }
}

TEST(ConfigRequestParser, CarriesTheWorkspaceMountOptions) {
  // The two results come from different sources: the first from the word "false", with its
  // variable given no value, the second from the variable alone, as no word names it.
  const ScopedEnv git_root(std::string(kEnvMountWorkspaceGitRoot), nullptr);
  const ScopedEnv common_dir(std::string(kEnvMountGitWorktreeCommonDir), "true");
  const ConfigRequest request = parse_config_request({"--mount-workspace-git-root", "false"});
  EXPECT_FALSE(request.workspace_mount.mount_git_root);
  EXPECT_TRUE(request.workspace_mount.mount_worktree_common_dir);
}

}  // namespace
}  // namespace davuriderivo::options

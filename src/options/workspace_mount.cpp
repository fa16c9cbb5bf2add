/*
 * Reads both mount options without ever failing: value_or repeats each default when the variable
 * is unreadable, so `maybe` for the Git root gives true.
 */
#include "options/workspace_mount.hpp"

namespace davuriderivo::options {

WorkspaceMountOptions parse_workspace_mount_options(const Args& args) {
  return WorkspaceMountOptions{
      .mount_git_root =
          get_bool_option_or_env(args, "--mount-workspace-git-root", kEnvMountWorkspaceGitRoot, true).value_or(true),
      .mount_worktree_common_dir =
          get_bool_option_or_env(args, "--mount-git-worktree-common-dir", kEnvMountGitWorktreeCommonDir, false)
              .value_or(false),
  };
}

}  // namespace davuriderivo::options

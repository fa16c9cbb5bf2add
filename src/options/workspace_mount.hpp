#pragma once
// How the workspace folder is mounted: each of these options is read here and nowhere else. The
// configuration request carries it to the layers below.

#include "options/args.hpp"

namespace davuriderivo::options {

/// How the workspace folder is mounted when the configuration names no `workspaceMount`.
struct WorkspaceMountOptions {
  /// --mount-workspace-git-root, else DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT (unreadable: true):
  /// mount the root of the Git repository that holds the workspace folder.
  bool mount_git_root = true;
  /// --mount-git-worktree-common-dir, else DAVURIDERIVO_MOUNT_GIT_WORKTREE_COMMON_DIR (unreadable:
  /// false): also mount a worktree's common Git folder.
  bool mount_worktree_common_dir = false;
};

/// Reads the workspace mount options from the words and the environment at this moment; never
/// fails (options::parse_run_options reports an unreadable variable).
WorkspaceMountOptions parse_workspace_mount_options(const Args& args);

}  // namespace davuriderivo::options

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memo.hpp"
#include "config/resolved_config.hpp"
#include "options/workspace_mount.hpp"

namespace davuriderivo::config {

/// The default workspace mount of a workspace folder.
struct DerivedWorkspaceMount {
  /// Host path that is mounted: the Git root or the workspace folder.
  std::filesystem::path source;
  /// Mount point in the container.
  std::string target;
  /// The workspace folder inside the container.
  std::string container_workspace_folder;
  /// `--mount` texts added after the workspace mount (at most the worktree common-folder mount).
  std::vector<std::string> extra_mounts;
};

/// The common Git folder of a worktree and both paths relative to their nearest shared ancestor.
struct GitWorktreeCommonDir {
  std::filesystem::path common_dir;
  std::filesystem::path source_relative;
  std::filesystem::path common_relative;
};

/// While alive, a folder's Git root is asked of `git rev-parse --show-cdup` once: later lookups of
/// the same folder, from any thread, get the first answer. A command holds one for its whole run,
/// so resolving the configuration again (with a container's labels) starts no second git.
class GitRootMemoScope : public base::MemoScope<GitRootMemoScope, std::string, std::optional<std::filesystem::path>,
                                                base::MemoSharing::Process> {};

/// Derives what is mounted (workspace folder or its Git root), where, and the container workspace
/// folder, as the workspace mount options ask. Never fails.
DerivedWorkspaceMount derive_workspace_mount(const std::filesystem::path& workspace_folder,
                                             const options::WorkspaceMountOptions& options);

/// The common Git folder of a worktree recorded with a relative gitdir; none for anything else,
/// including a gitdir that does not lead into a real repository's worktrees folder.
std::optional<GitWorktreeCommonDir> find_git_worktree_common_dir(const std::filesystem::path& source);

/// The base followed by each normal component of the path ("/"-separated); root, "." and ".."
/// components are skipped. Reads nothing from disk.
std::string join_path_lexically(std::string_view base, const std::filesystem::path& path);

/// The workspace folder inside the container: compose rule, `workspaceFolder`, the target of
/// `workspaceMount`, else the derived folder. `derived` saves a second derivation when given.
std::string resolve_container_workspace_folder(const ResolvedConfig& config,
                                               const options::WorkspaceMountOptions& options,
                                               const DerivedWorkspaceMount* derived = nullptr);

/// The workspace mount text: `workspaceMount` unchanged, else a bind mount of the derived source.
std::string resolve_workspace_mount(const ResolvedConfig& config, std::string_view container_workspace_folder,
                                    const options::WorkspaceMountOptions& options,
                                    const DerivedWorkspaceMount* derived = nullptr);

/// The mounts added after the workspace mount: the worktree common-folder mount or nothing.
std::vector<std::string> collect_workspace_mounts(const ResolvedConfig& config,
                                                  std::string_view container_workspace_folder,
                                                  const options::WorkspaceMountOptions& options,
                                                  const DerivedWorkspaceMount* derived = nullptr);

}  // namespace davuriderivo::config

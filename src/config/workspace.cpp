/*
 * Decides which host folder is mounted as the workspace, where it lands in the container and which
 * folder there is the workspace folder. The derivation picks a source (the folder or its Git
 * root), names a target under a fixed mount root and may add a mount for a worktree's common Git
 * folder. The resolvers then let configuration members override parts of that result. They accept
 * a derivation made earlier; given null, they make their own where needed, which can run git.
 */
#include "config/workspace.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/labels.hpp"
#include "config/mounts.hpp"
#include "config/substitution.hpp"

namespace davuriderivo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMountRoot = "/workspaces";
constexpr std::string_view kFallbackName = "workspace";

// The normal components of a path, as a lexical comparison sees them ("." and empty pieces dropped).
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part.native() == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// Compares whole components, so "/a/b" is no prefix of "/a/bc". Equal paths give an empty path,
// which is distinct from nullopt for "not inside". A ".." is compared as written.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  const auto whole = components(path);
  const auto head = components(prefix);
  if (head.size() > whole.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

// The error_code overload turns a failed lookup into false instead of an exception; the next two
// helpers do the same.
bool path_exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The root, or a name that is not valid UTF-8, becomes "workspace", so "/" is mounted at
// "/workspaces/workspace".
std::string mount_name(const fs::path& path) {
  auto name = last_path_component(path.native());
  if (name && base::is_valid_utf8(*name)) return *name;
  return std::string(kFallbackName);
}

std::string bind_mount_text(const fs::path& source, std::string_view target) {
  // A comma in a path would otherwise start a new option (a folder "N,readonly" mounting "N").
  return fmt::format("type=bind,{},{}", format_mount_field("source", path_display_text(source)),
                     format_mount_field("target", target));
}

// The root of the Git repository holding the folder, or none (no git, not a repository, no root).
std::optional<fs::path> ask_git_root(const fs::path& workspace_folder) {
  base::ProcessCommand command;
  command.program = "git";
  command.args = {"rev-parse", "--show-cdup"};
  command.cwd = workspace_folder.string();
  // A probe, not an engine call: it is never traced.
  command.trace = base::TraceLevel::Info;
  auto output = base::run_process_capture(command);
  if (!output || output->exit_code != 0) return std::nullopt;
  const auto cdup = base::trim_unicode_white_space(output->stdout);
  // Git prints the way up, such as "../", and an empty line at the top level itself. That case
  // gives none, and the caller then uses the folder as it stands.
  if (cdup.empty()) return std::nullopt;
  fs::path joined = workspace_folder / fs::path(std::string(cdup));
  std::error_code ec;
  // Folds away the ".." parts, which the prefix comparison would otherwise treat as names.
  auto canonical = fs::canonical(joined, ec);
  if (!ec) return canonical;
  if (path_exists_at(joined)) return joined;
  return std::nullopt;
}

std::optional<std::string> read_gitdir_line(const fs::path& git_file) {
  const auto text = base::read_text_file(git_file.string());
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The prefix has 7 characters, so a bare "gitdir:" passes and gives an empty text; other lines
    // are skipped.
    if (line.size() > 6 && line.starts_with("gitdir:")) {
      return std::string(base::trim_unicode_white_space(line.substr(7)));
    }
  }
  return std::nullopt;
}

// The repository's common Git folder for a worktree's gitdir, only when the gitdir really is a
// worktree entry of a Git folder. The ".git" file is repository content, so an arbitrary gitdir
// must not turn into a bind mount of an arbitrary host folder.
std::optional<fs::path> worktree_common_folder(const fs::path& gitdir) {
  std::error_code ec;
  // Links are resolved first, so the parent folders checked below are those of the real location.
  const auto entry = fs::canonical(gitdir, ec);
  if (ec || !directory_exists(entry)) return std::nullopt;
  const auto worktrees = entry.parent_path();
  if (worktrees.filename().native() != "worktrees") return std::nullopt;
  auto common = worktrees.parent_path();
  if (!regular_file_exists(common / "HEAD") || !directory_exists(common / "objects") ||
      !directory_exists(common / "refs")) {
    return std::nullopt;
  }
  return common;
}

bool has_string_member(const nlohmann::json& config, std::string_view key) {
  if (!config.is_object()) return false;
  const auto it = config.find(key);
  return it != config.end() && it->is_string();
}

bool has_member(const nlohmann::json& config, std::string_view key) {
  return config.is_object() && config.contains(key);
}

// Call only after has_string_member was true for the same key, since the iterator is not checked.
// The reference points into `config`.
const std::string& string_member(const nlohmann::json& config, std::string_view key) {
  return config.find(key)->get_ref<const std::string&>();
}

// The memo's lock is held while git runs: a second thread asking for the folder waits for this answer.
std::optional<fs::path> find_git_root(const fs::path& workspace_folder) {
  return GitRootMemoScope::lookup_or_compute(workspace_folder.native(), [&] { return ask_git_root(workspace_folder); });
}

}  // namespace

// Drops root, "." and ".." parts, so the result stays under `base`: "/workspaces" with "../x"
// gives "/workspaces/x". An absolute path is joined as if relative, and an empty one leaves `base`
// unchanged.
std::string join_path_lexically(std::string_view base, const fs::path& path) {
  std::string out(base);
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty() || text == "." || text == ".." || part.has_root_directory()) continue;
    if (!out.empty() && !out.ends_with('/')) out.push_back('/');
    out += text;
  }
  return out;
}

std::optional<GitWorktreeCommonDir> find_git_worktree_common_dir(const fs::path& source) {
  const fs::path git_file = source / ".git";
  if (!regular_file_exists(git_file)) return std::nullopt;
  const auto gitdir = read_gitdir_line(git_file);
  if (!gitdir) return std::nullopt;
  const fs::path gitdir_path(*gitdir);
  // A relative gitdir keeps working when both folders are mounted in the same relative position;
  // an absolute one names a host path.
  if (gitdir_path.is_absolute()) return std::nullopt;
  const auto common = worktree_common_folder(source / gitdir_path);
  if (!common) return std::nullopt;

  // Climbs to the nearest ancestor that also holds the common folder. For source "/r/wt" and
  // common folder "/r/main/.git" that is "/r", giving "wt" and "main/.git".
  for (fs::path ancestor = source; !ancestor.empty(); ancestor = ancestor.parent_path()) {
    if (auto common_relative = strip_prefix(*common, ancestor)) {
      return GitWorktreeCommonDir{
          .common_dir = *common,
          .source_relative = strip_prefix(source, ancestor).value_or(fs::path()),
          .common_relative = std::move(*common_relative),
      };
    }
    // The root is its own parent, so the loop would not end without this.
    if (ancestor == ancestor.parent_path()) break;
  }
  return std::nullopt;
}

DerivedWorkspaceMount derive_workspace_mount(const fs::path& workspace_folder,
                                             const options::WorkspaceMountOptions& options) {
  DerivedWorkspaceMount derived;
  if (!options.mount_git_root) {
    derived.source = workspace_folder;
    derived.target = fmt::format("{}/{}", kMountRoot, mount_name(workspace_folder));
    derived.container_workspace_folder = derived.target;
    return derived;
  }

  derived.source = find_git_root(workspace_folder).value_or(workspace_folder);
  derived.target = fmt::format("{}/{}", kMountRoot, mount_name(derived.source));
  if (options.mount_worktree_common_dir) {
    if (auto common = find_git_worktree_common_dir(derived.source)) {
      // An empty relative path means the source itself holds the common folder; the target named
      // after the source is then kept. Otherwise the mount root stands in for the shared ancestor:
      // "/r/wt" lands at "/workspaces/wt" and "/r/main/.git" at "/workspaces/main/.git".
      if (!components(common->source_relative).empty()) {
        derived.target = join_path_lexically(kMountRoot, common->source_relative);
      }
      derived.extra_mounts.push_back(
          bind_mount_text(common->common_dir, join_path_lexically(kMountRoot, common->common_relative)));
    }
  }
  // The workspace may lie below the source: "/r/wt/app" in a source "/r/wt" mounted at
  // "/workspaces/wt" becomes "/workspaces/wt/app".
  const auto inside = strip_prefix(workspace_folder, derived.source).value_or(fs::path());
  derived.container_workspace_folder = join_path_lexically(derived.target, inside);
  return derived;
}

std::string resolve_container_workspace_folder(const ResolvedConfig& config,
                                               const options::WorkspaceMountOptions& options,
                                               const DerivedWorkspaceMount* derived) {
  const auto& value = config.config;
  // Compose configurations never use the derived folder: without a `workspaceFolder` string the
  // answer is "/". A `dockerComposeFile` of any type counts, but `service` must be a string.
  if (has_member(value, "dockerComposeFile") && has_string_member(value, "service")) {
    return has_string_member(value, "workspaceFolder") ? string_member(value, "workspaceFolder") : "/";
  }
  if (has_string_member(value, "workspaceFolder")) return string_member(value, "workspaceFolder");
  if (has_string_member(value, "workspaceMount")) {
    if (auto target = read_mount_target(string_member(value, "workspaceMount"))) return *target;
  }
  if (derived) return derived->container_workspace_folder;
  return derive_workspace_mount(config.workspace_folder, options).container_workspace_folder;
}

std::string resolve_workspace_mount(const ResolvedConfig& config, std::string_view container_workspace_folder,
                                    const options::WorkspaceMountOptions& options,
                                    const DerivedWorkspaceMount* derived) {
  const auto& value = config.config;
  if (has_string_member(value, "workspaceMount")) return string_member(value, "workspaceMount");
  std::optional<DerivedWorkspaceMount> own;
  // `own` keeps the new derivation alive until the return, because `derived` points into it.
  if (!derived) derived = &own.emplace(derive_workspace_mount(config.workspace_folder, options));
  // Without a configured folder the mount goes to the derived target, not to the folder passed in,
  // which may be a subfolder of it.
  const std::string_view target =
      has_string_member(value, "workspaceFolder") ? container_workspace_folder : std::string_view(derived->target);
  return bind_mount_text(derived->source, target);
}

std::vector<std::string> collect_workspace_mounts(const ResolvedConfig& config,
                                                  std::string_view container_workspace_folder,
                                                  const options::WorkspaceMountOptions& options,
                                                  const DerivedWorkspaceMount* derived) {
  std::optional<DerivedWorkspaceMount> own;
  if (!derived) derived = &own.emplace(derive_workspace_mount(config.workspace_folder, options));
  if (!has_member(config.config, "workspaceFolder")) return derived->extra_mounts;
  if (!options.mount_worktree_common_dir) return {};
  const auto common = find_git_worktree_common_dir(derived->source);
  if (!common) return {};

  // The worktree sits at the configured folder; its common folder goes where the same relative
  // gitdir resolves from there.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= container_workspace_folder.size()) {
    auto slash = container_workspace_folder.find('/', start);
    if (slash == std::string_view::npos) slash = container_workspace_folder.size();
    if (slash > start) pieces.push_back(container_workspace_folder.substr(start, slash - start));
    start = slash + 1;
  }
  // Removes as many trailing components as the source has below the shared ancestor. With folder
  // "/work/wt", source "wt" and common folder "main/.git", "wt" is dropped and the mount lands at
  // "/work/main/.git". The minimum keeps the size from wrapping when the folder is shorter; the
  // base is then "/".
  const auto drop = std::min(pieces.size(), components(common->source_relative).size());
  pieces.resize(pieces.size() - drop);
  std::string base = "/";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) base.push_back('/');
    base += pieces[i];
  }
  return {bind_mount_text(common->common_dir, join_path_lexically(base, common->common_relative))};
}

}  // namespace davuriderivo::config

/*
 * Checks how a host workspace folder becomes a mount source, a container folder and mount text, by
 * running the code against real Git repositories in a temporary folder. The fixture builds the
 * repositories and pins the environment. Table-driven tests then feed option words or
 * configuration JSON through the derive, resolve and collect functions and compare exact strings.
 * Options are parsed anew at the call under test, so an environment variable set in a block counts
 * only for calls in that block. The git program must be installed, and the memo test expects it at
 * /usr/bin/git.
 */
#include "config/workspace.hpp"

#include "config/mounts.hpp"
#include "engine/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::config {
namespace {

namespace fs = std::filesystem;
using options::Args;

using testbed::ScopedEnv;

// The options as the handler reads them from its words (and the environment, at this moment).
options::WorkspaceMountOptions mount_options(const Args& words) {
  return options::parse_workspace_mount_options(words);
}

// Real Git repositories in a private folder that Git never looks above:
//   repo/app          a folder inside a repository
//   plain             a folder outside any repository
//   main, wt/feature  a repository and a worktree of it that records a relative gitdir
class WorkspaceMountTest : public ::testing::Test {
 protected:
  // The order matters: `worktree add` needs a commit to check out, so main gets a file and a
  // commit first. The identity is passed with `-c` because the machine may have no Git user
  // configured. root_ is made canonical before anything else, so expected paths contain no
  // symbolic links.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    git({"init", "-q", (root_ / "repo").string()});
    dir_.write("repo/app/file", "x");
    dir_.write("plain/file", "x");
    git({"init", "-q", (root_ / "main").string()});
    dir_.write("main/README", "x");
    git({"-C", (root_ / "main").string(), "add", "README"});
    git({"-C", (root_ / "main").string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"});
    git({"-C", (root_ / "main").string(), "worktree", "add", "-q", (root_ / "wt/feature").string()});
    // Replaces the file Git wrote, so that the recorded gitdir is relative. From wt/feature,
    // `../../main/.git/worktrees/feature` leads to main/.git/worktrees/feature under the root.
    dir_.write("wt/feature/.git", "gitdir: ../../main/.git/worktrees/feature\n");
    dir_.write("wt/feature/app/file", "x");
  }

  // ASSERT_EQ needs a function returning void and ends only this helper. SetUp then goes on to its
  // next step, with the test already marked as failed and Git's error text shown.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = testbed::run_program(argv);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Must stay declared before ceiling_, whose initializer reads its path. Members are built in
  // declaration order.
  testbed::TempDir dir_;
  // Git stops its upward search below this folder, so "plain" counts as outside a repository even
  // when the temporary folder itself lies inside one.
  ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", dir_.path().string()};
  // Both option variables are pinned here so that settings of the machine running the tests cannot
  // change cases that pass no option.
  ScopedEnv git_root_env_{"DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT", std::nullopt};
  ScopedEnv worktree_env_{"DAVURIDERIVO_MOUNT_GIT_WORKTREE_COMMON_DIR", std::nullopt};
  // Filled in by SetUp, so the member initializers above cannot use it.
  fs::path root_;
};

// The target is normally "/workspaces/" plus the last name of the source, and the container folder
// adds the path from the source down to the workspace. For repo/app the source is repo, the target
// /workspaces/repo and the folder /workspaces/repo/app.
TEST_F(WorkspaceMountTest, DerivesSourceTargetAndContainerFolder) {
  struct Case {
    std::string name;
    std::string workspace;  // relative to the root; "/" is the root folder itself
    Args args;
    std::string source;  // relative to the root
    std::string target;
    std::string container_folder;
    std::vector<std::string> extra_mounts;
  };
  // With the worktree option both targets keep their paths below the nearest shared ancestor, here
  // the root: wt/feature and main/.git. The relative gitdir then still works in the container,
  // because `../../main/.git` from /workspaces/wt/feature is /workspaces/main/.git.
  const std::string common_mount =
      "type=bind,source=" + (root_ / "main/.git").string() + ",target=/workspaces/main/.git";
  // A flag without a value reads as on, and both "false" and "off" read as off. When the worktree
  // option does not apply, the target falls back to the single last name and no extra mount
  // appears.
  const std::vector<Case> cases = {
      {"outside a repository", "plain", {}, "plain", "/workspaces/plain", "/workspaces/plain", {}},
      {"inside a repository", "repo/app", {}, "repo", "/workspaces/repo", "/workspaces/repo/app", {}},
      {"repository root", "repo", {}, "repo", "/workspaces/repo", "/workspaces/repo", {}},
      {"git root off",
       "repo/app",
       {"--mount-workspace-git-root", "false"},
       "repo/app",
       "/workspaces/app",
       "/workspaces/app",
       {}},
      {"git root flag without value",
       "repo/app",
       {"--mount-workspace-git-root"},
       "repo",
       "/workspaces/repo",
       "/workspaces/repo/app",
       {}},
      {"worktree without the option",
       "wt/feature/app",
       {},
       "wt/feature",
       "/workspaces/feature",
       "/workspaces/feature/app",
       {}},
      {"worktree with the option",
       "wt/feature/app",
       {"--mount-git-worktree-common-dir"},
       "wt/feature",
       "/workspaces/wt/feature",
       "/workspaces/wt/feature/app",
       {common_mount}},
      {"worktree option needs the git root",
       "wt/feature",
       {"--mount-workspace-git-root", "off", "--mount-git-worktree-common-dir"},
       "wt/feature",
       "/workspaces/feature",
       "/workspaces/feature",
       {}},
      {"repository, not a worktree",
       "repo/app",
       {"--mount-git-worktree-common-dir", "true"},
       "repo",
       "/workspaces/repo",
       "/workspaces/repo/app",
       {}},
  };
  for (const auto& c : cases) {
    const auto derived = derive_workspace_mount(root_ / c.workspace, mount_options(c.args));
    EXPECT_EQ(derived.source, root_ / c.source) << c.name;
    EXPECT_EQ(derived.target, c.target) << c.name;
    EXPECT_EQ(derived.container_workspace_folder, c.container_folder) << c.name;
    EXPECT_EQ(derived.extra_mounts, c.extra_mounts) << c.name;
  }
}

TEST_F(WorkspaceMountTest, EnvironmentDefaultsAndMissingGit) {
  {
    // The capital letter is deliberate test input: the variable's value is accepted as "off" in
    // this spelling too.
    ScopedEnv off("DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT", "False");
    EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({})).source, root_ / "repo/app");
    // The command line wins over the variable.
    EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({"--mount-workspace-git-root"})).source,
              root_ / "repo");
  }
  {
    // A value that is neither on nor off leaves the default in force, which is to mount the Git
    // root.
    ScopedEnv unreadable("DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT", "maybe");
    EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({})).source, root_ / "repo");
  }
  {
    ScopedEnv on("DAVURIDERIVO_MOUNT_GIT_WORKTREE_COMMON_DIR", "yes");
    EXPECT_EQ(derive_workspace_mount(root_ / "wt/feature", mount_options({})).extra_mounts.size(), 1u);
  }
  {
    // PATH now names a folder that holds no git, so the probe cannot start. The derivation then
    // treats the workspace folder as its own source instead of failing.
    ScopedEnv no_git("PATH", (root_ / "plain").string());
    const auto derived = derive_workspace_mount(root_ / "repo/app", mount_options({}));
    EXPECT_EQ(derived.source, root_ / "repo/app");
    EXPECT_EQ(derived.target, "/workspaces/app");
  }
  // A folder that does not exist gets the same fallback: it is its own source, and its last name
  // still forms the target.
  const auto missing = derive_workspace_mount(root_ / "nowhere", mount_options({}));
  EXPECT_EQ(missing.source, root_ / "nowhere");
  EXPECT_EQ(missing.target, "/workspaces/nowhere");

  // "/" has no last name to build a target from, so the fixed name "workspace" takes its place.
  // "0" turns the Git root off.
  const auto root_folder = derive_workspace_mount("/", mount_options({"--mount-workspace-git-root", "0"}));
  EXPECT_EQ(root_folder.target, "/workspaces/workspace");
  EXPECT_EQ(root_folder.container_workspace_folder, "/workspaces/workspace");
}

// One command resolves the configuration more than once; with the memo it asks git once a folder.
TEST_F(WorkspaceMountTest, AMemoAsksGitOncePerFolder) {
  const fs::path log = root_ / "git-calls";
  const auto logging_git =
      dir_.write("bin/git", "#!/bin/sh\necho \"$PWD\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  // Without the execute permission the shell script could not be started as git.
  fs::permissions(logging_git, fs::perms::owner_all);
  // The folder with the script must come first, or the real git would be found directly and
  // nothing would be logged.
  ScopedEnv path("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  // A log that does not exist yet reads as empty text and counts as 0 calls.
  const auto calls = [&] {
    const auto text = testbed::read_file(log).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  {
    // Four derivations over two folders start git twice. The second "plain" lookup shows that the
    // answer "no Git root" is remembered as well, not only a path that was found.
    const GitRootMemoScope memo;
    EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({})).source, root_ / "repo");
    EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({})).source, root_ / "repo");
    EXPECT_EQ(derive_workspace_mount(root_ / "plain", mount_options({})).source, root_ / "plain");
    EXPECT_EQ(derive_workspace_mount(root_ / "plain", mount_options({})).source, root_ / "plain");
    EXPECT_EQ(calls(), 2);
  }
  // The memo ended with the block above, so a folder it had already answered for is asked again
  // and the count goes from 2 to 3.
  EXPECT_EQ(derive_workspace_mount(root_ / "repo/app", mount_options({})).source, root_ / "repo");
  EXPECT_EQ(calls(), 3);
}

// Needs no Git option: the lookup works from the folder's .git entry alone. Both relative paths
// start at the nearest shared ancestor, which here is the root.
TEST_F(WorkspaceMountTest, WorktreeCommonFolderOnlyForRealWorktrees) {
  const auto common = find_git_worktree_common_dir(root_ / "wt/feature");
  ASSERT_TRUE(common.has_value());
  EXPECT_EQ(common->common_dir, root_ / "main/.git");
  EXPECT_EQ(common->source_relative, fs::path("wt/feature"));
  EXPECT_EQ(common->common_relative, fs::path("main/.git"));

  // A Git file is repository content: a gitdir that leads anywhere but into a Git folder's
  // worktrees is not mounted.
  dir_.write("secret/worktrees/x/file", "x");
  dir_.write("secret/HEAD", "x");
  struct Case {
    std::string name;
    std::string git_file;
  };
  // The absolute entry names the genuine worktree record and is still refused, since only a
  // relative gitdir qualifies. A file without a usable gitdir line gives an empty result, not an
  // error.
  const std::vector<Case> cases = {
      {"absolute gitdir", "gitdir: " + (root_ / "main/.git/worktrees/feature").string() + "\n"},
      {"plain host folder", "gitdir: ../../secret/worktrees/x\n"},
      {"folder two above", "gitdir: ../../..\n"},
      {"missing target", "gitdir: ../../main/.git/worktrees/nope\n"},
      {"no gitdir line", "something: else\n"},
      {"too short", "gitdir:\n"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same .git file, so the lookup has to read it again every time.
    dir_.write("evil/.git", c.git_file);
    EXPECT_FALSE(find_git_worktree_common_dir(root_ / "evil").has_value()) << c.name;
  }
  EXPECT_FALSE(find_git_worktree_common_dir(root_ / "repo").has_value()) << "a .git folder";

  // The gitdir line may come after other lines, end in "\r\n" and have extra blanks around its
  // path. One step up from crlf reaches the root, so the relative paths are "crlf" and
  // "main/.git".
  dir_.write("crlf/.git", "first line\r\ngitdir:  ../main/.git/worktrees/feature \r\n");
  const auto crlf = find_git_worktree_common_dir(root_ / "crlf");
  ASSERT_TRUE(crlf.has_value());
  EXPECT_EQ(crlf->source_relative, fs::path("crlf"));
  EXPECT_EQ(crlf->common_relative, fs::path("main/.git"));
}

// For the container folder, a compose configuration comes first, then `workspaceFolder`, then the
// target inside `workspaceMount`, then the derived folder. For the mount text, any
// `workspaceMount` string wins and is passed through unchanged, even when blank.
TEST_F(WorkspaceMountTest, ConfigurationTakesPrecedenceOverTheDerivedMount) {
  const auto plain = root_ / "plain";
  const std::string plain_mount = "type=bind,source=" + plain.string();
  struct Case {
    std::string name;
    std::string config;
    std::string container_folder;
    std::string mount;
  };
  // "dst" counts as a target and its quotes are removed for the folder, but kept in the mount
  // text. Compose without a folder gives "/", and an empty `workspaceFolder` is taken literally. A
  // service that is not a string does not make the configuration a compose one.
  const std::vector<Case> cases = {
      {"derived", R"({})", "/workspaces/plain", plain_mount + ",target=/workspaces/plain"},
      {"workspaceFolder", R"({"workspaceFolder": "/src/app"})", "/src/app", plain_mount + ",target=/src/app"},
      {"workspaceMount", R"({"workspaceMount": "type=volume,source=v,dst=\"/vol\""})", "/vol",
       "type=volume,source=v,dst=\"/vol\""},
      {"workspaceMount and workspaceFolder",
       R"({"workspaceMount": "type=bind,source=/a,target=/b", "workspaceFolder": "/c"})", "/c",
       "type=bind,source=/a,target=/b"},
      {"workspaceMount without target", R"({"workspaceMount": "type=bind,source=/a"})", "/workspaces/plain",
       "type=bind,source=/a"},
      // A blank workspaceMount mounts nothing (the engine run leaves it out) and moves no folder.
      {"empty workspaceMount", R"({"workspaceMount": ""})", "/workspaces/plain", ""},
      {"blank workspaceMount and workspaceFolder", R"({"workspaceMount": " \t", "workspaceFolder": "/src"})", "/src",
       " \t"},
      {"compose", R"({"dockerComposeFile": ["c.yml"], "service": "app"})", "/",
       plain_mount + ",target=/workspaces/plain"},
      {"compose with folder", R"({"dockerComposeFile": "c.yml", "service": "app", "workspaceFolder": ""})", "",
       plain_mount + ","
                     "target="},
      {"compose with a non-string service", R"({"dockerComposeFile": "c.yml", "service": 2})", "/workspaces/plain",
       plain_mount + ",target=/workspaces/plain"},
      {"not an object", R"([1])", "/workspaces/plain", plain_mount + ",target=/workspaces/plain"},
  };
  for (const auto& c : cases) {
    const ResolvedConfig config{plain, plain / ".davuriderivo.json", nlohmann::json::parse(c.config)};
    const auto folder = resolve_container_workspace_folder(config, mount_options({}));
    EXPECT_EQ(folder, c.container_folder) << c.name;
    // The folder passed in becomes the mount target only when it was configured. In the plain
    // compose case the folder is "/", yet the mount still goes to /workspaces/plain.
    EXPECT_EQ(resolve_workspace_mount(config, folder, mount_options({})), c.mount) << c.name;
    EXPECT_TRUE(collect_workspace_mounts(config, folder, mount_options({})).empty()) << c.name;
    // A derivation given by the caller is used in place of a second git probe.
    const auto derived = derive_workspace_mount(plain, mount_options({}));
    EXPECT_EQ(resolve_container_workspace_folder(config, mount_options({}), &derived), c.container_folder) << c.name;
    EXPECT_EQ(resolve_workspace_mount(config, folder, mount_options({}), &derived), c.mount) << c.name;
  }
}

// Mount text is a comma-separated list, so a comma in a path must not start a new option.
// Splitting the text again has to give exactly three options, with each path whole.
TEST_F(WorkspaceMountTest, PathsWithCommasOrQuotesStayOnePathInTheMountText) {
  dir_.write("N,readonly/file", "x");
  dir_.write("q\"uote/file", "x");
  for (const std::string name : {"N,readonly", "q\"uote"}) {
    const auto folder = root_ / name;
    const ResolvedConfig config{folder, folder / ".davuriderivo.json", nlohmann::json::object()};
    const auto container_folder = resolve_container_workspace_folder(config, mount_options({}));
    const auto mount = resolve_workspace_mount(config, container_folder, mount_options({}));
    EXPECT_EQ(engine::split_mount_spec_options(mount),
              (std::vector<std::string>{"type=bind", "source=" + folder.string(), "target=/workspaces/" + name}))
        << mount;
  }
  const auto folder = root_ / "N,readonly";
  const ResolvedConfig config{folder, folder / ".davuriderivo.json", nlohmann::json::object()};
  // The quotes enclose the whole "key=value" option, not just the value, and only the options that
  // need them: "type=bind" stays bare.
  EXPECT_EQ(resolve_workspace_mount(config, "/workspaces/N,readonly", mount_options({})),
            "type=bind,\"source=" + folder.string() + "\",\"target=/workspaces/N,readonly\"");
}

// The common folder has to sit at the same relative distance from the worktree inside the
// container as on the host, wherever the configuration places the worktree.
TEST_F(WorkspaceMountTest, WorktreeMountsFollowTheConfiguredFolder) {
  const auto feature = root_ / "wt/feature";
  const std::string source = "type=bind,source=" + (root_ / "main/.git").string() + ",target=";
  const Args on = {"--mount-git-worktree-common-dir"};
  struct Case {
    std::string name;
    std::string config;
    Args args;
    std::vector<std::string> mounts;
  };
  // The worktree path wt/feature has two parts, so two levels up from /work/wt/feature is /work,
  // and the mount goes to /work/main/.git. From /feature the climb ends at "/", giving /main/.git.
  // With the Git root off, the mount appears only when `workspaceFolder` is configured.
  const std::vector<Case> cases = {
      {"derived", R"({})", on, {source + "/workspaces/main/.git"}},
      {"configured folder", R"({"workspaceFolder": "/work/wt/feature"})", on, {source + "/work/main/.git"}},
      {"configured folder shorter than the worktree path",
       R"({"workspaceFolder": "/feature"})",
       on,
       {source + "/main/.git"}},
      {"non-string folder still counts", R"({"workspaceFolder": 3})", on, {source + "/workspaces/main/.git"}},
      {"option off", R"({"workspaceFolder": "/work/wt/feature"})", {}, {}},
      {"git root off, folder configured",
       R"({"workspaceFolder": "/work/wt/feature"})",
       {"--mount-workspace-git-root", "false", "--mount-git-worktree-common-dir"},
       {source + "/work/main/.git"}},
      {"git root off, derived",
       R"({})",
       {"--mount-workspace-git-root", "false", "--mount-git-worktree-common-dir"},
       {}},
  };
  for (const auto& c : cases) {
    const ResolvedConfig config{feature, feature / ".davuriderivo.json", nlohmann::json::parse(c.config)};
    // The same options go into both calls, because the common folder's target is worked out from
    // the container folder found here.
    const auto folder = resolve_container_workspace_folder(config, mount_options(c.args));
    EXPECT_EQ(collect_workspace_mounts(config, folder, mount_options(c.args)), c.mounts) << c.name;
  }
}

// ".." is dropped rather than resolved, so "../x/./y" under /workspaces gives /workspaces/x/y and
// takes nothing off the base.
TEST(JoinPathLexicallyTest, SkipsRootDotAndDotDot) {
  struct Case {
    std::string base;
    std::string path;
    std::string expected;
  };
  // A base ending in "/" gets no second slash, an empty base yields a relative path, and an empty
  // path returns the base. The leading and trailing slashes of "/abs/x/" add nothing.
  const std::vector<Case> cases = {
      {"/workspaces", "../x/./y", "/workspaces/x/y"},
      {"/workspaces", "", "/workspaces"},
      {"/workspaces/", "a", "/workspaces/a"},
      {"/", "a/b", "/a/b"},
      {"", "a/b", "a/b"},
      {"/w", "/abs/x/", "/w/abs/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path_lexically(c.base, c.path), c.expected) << c.base << " + " << c.path;
  }
}

}  // namespace
}  // namespace davuriderivo::config

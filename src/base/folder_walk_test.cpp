/*
 * Checks the path rule on plain strings, then listing, link resolution and cycle detection on a
 * small real tree. That tree holds a link leading back to its own top folder, which serves both
 * the real_path and the FolderAncestors checks.
 */
#include "base/folder_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/paths.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

namespace fs = std::filesystem;

TEST(FolderWalk, InsideMeansTheRootOrBelowIt) {
  struct Case {
    std::string_view path;
    std::string_view root;
    bool inside;
  };
  // "/a/bc" begins with the root's text yet is a sibling, so a bare prefix test would wrongly
  // accept it.
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a/b/c", "/a/b", true}, Case{"/a/bc", "/a/b", false},
                        Case{"/a", "/a/b", false}, Case{"/anything", "/", true}}) {
    EXPECT_EQ(is_path_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

TEST(FolderWalk, ListsNamesResolvesLinksAndSeesCycles) {
  const testbed::TempDir dir;
  dir.write("tree/one", "1");
  dir.write("tree/sub/two", "2");
  // The target is relative to the link's own folder, tree/sub, so "up" names tree.
  fs::create_directory_symlink("..", dir.path() / "tree/sub/up");

  auto names = list_folder_names((dir.path() / "tree").string());
  ASSERT_TRUE(names);
  // The file system lists names in no fixed order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "sub"}));
  EXPECT_EQ(list_folder_names((dir.path() / "absent").string()), std::unexpected(os_error_text(ENOENT)));

  const auto root = real_path((dir.path() / "tree").string());
  ASSERT_TRUE(root);
  EXPECT_EQ(real_path((dir.path() / "tree/sub/up").string()), *root);
  EXPECT_EQ(real_path((dir.path() / "tree/none").string()), std::unexpected(os_error_text(ENOENT)));

  FolderAncestors ancestors;
  struct stat tree {};
  struct stat sub {};
  struct stat up {};
  ASSERT_EQ(::stat((dir.path() / "tree").c_str(), &tree), 0);
  ASSERT_EQ(::stat((dir.path() / "tree/sub").c_str(), &sub), 0);
  // stat follows the link, so "up" carries tree's device and inode and matches the folder entered
  // first.
  ASSERT_EQ(::stat((dir.path() / "tree/sub/up").c_str(), &up), 0);
  ancestors.enter(tree);
  EXPECT_FALSE(ancestors.contains(sub));
  ancestors.enter(sub);
  EXPECT_TRUE(ancestors.contains(up));
  ancestors.leave();
  ancestors.leave();
  // Both folders have been left, so the same identity no longer counts as a cycle.
  EXPECT_FALSE(ancestors.contains(up));
}

}  // namespace
}  // namespace davuriderivo::base

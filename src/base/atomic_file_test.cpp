/*
 * Runs the atomic writer against a real file system, with each test in a temporary folder of its
 * own. Beyond the content, the tests look at permission bits, at whether links survive, and at the
 * folder's full listing, since a leftover temporary would show up there as an extra name. Failures
 * are provoked with real obstacles, such as a missing folder, a loop of links or a folder in the
 * target's place.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <sys/stat.h>

#include "base/paths.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order; names starting with a dot are included,
// so a forgotten temporary is seen.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesAndReplacesKeepingModeAndLeavingNoTemporaryFile) {
  testbed::TempDir dir;
  const std::string path = (dir.path() / "out.json").string();
  ASSERT_TRUE(write_file_atomically(path, "first\n"));
  EXPECT_EQ(dir.read("out.json"), "first\n");

  ::chmod(path.c_str(), 0640);
  // The file exists now, so its 0640 has to carry over; a new file would get 0666 less the umask.
  ASSERT_TRUE(write_file_atomically(path, "second"));
  EXPECT_EQ(dir.read("out.json"), "second");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(AtomicWrite, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  testbed::TempDir dir;
  dir.write("real/target.json", "old");
  fs::create_directories(dir.path() / "conf");
  fs::create_symlink("../real/target.json", dir.path() / "conf" / "link.json");
  // A chain of links is followed to its end.
  fs::create_symlink("link.json", dir.path() / "conf" / "link2.json");

  // Resolution goes from link2.json to link.json to ../real/target.json, each relative text taken
  // from the folder of the link holding it.
  ASSERT_TRUE(write_file_atomically((dir.path() / "conf" / "link2.json").string(), "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "conf" / "link.json"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "conf" / "link2.json"));
  EXPECT_EQ(dir.read("real/target.json"), "new");
  // The temporary is made beside the resolved file, so this folder, not conf, is where one could
  // be left.
  EXPECT_EQ(entries(dir.path() / "real"), std::vector<std::string>{"target.json"});

  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  // Each link names the other, so the resolver uses up its hops and reports ELOOP.
  auto looped = write_file_atomically((dir.path() / "loop-a").string(), "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), os_error_text(ELOOP));
}

TEST(AtomicWrite, FailureLeavesTheTargetAsItWas) {
  testbed::TempDir dir;
  // A missing parent passes the link and stat steps as a file yet to be created; the error comes
  // from creating the temporary.
  auto missing = write_file_atomically((dir.path() / "no" / "such" / "file").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));

  dir.write("folder/keep", "k");
  // Stopped by the file type check, before a temporary exists.
  auto folder = write_file_atomically((dir.path() / "folder").string(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), os_error_text(EISDIR));
  EXPECT_EQ(dir.read("folder/keep"), "k");

  // Root ignores permission bits, so the write would succeed there. For others, 0500 forbids new
  // names in the folder, which stops the temporary even though the file itself is writable.
  if (::geteuid() != 0) {
    dir.write("locked/file", "before");
    ::chmod((dir.path() / "locked").c_str(), 0500);
    EXPECT_FALSE(write_file_atomically((dir.path() / "locked" / "file").string(), "after"));
    ::chmod((dir.path() / "locked").c_str(), 0700);
    EXPECT_EQ(dir.read("locked/file"), "before");
    EXPECT_EQ(entries(dir.path() / "locked"), std::vector<std::string>{"file"});
  }
}

TEST(ReplaceFileAtomically, ReplacesLinksAndLeavesNoTemporaryFiles) {
  const testbed::TempDir dir;
  const std::string target = (dir.path() / "file").string();
  ASSERT_TRUE(replace_file_atomically(target, "one"));
  // The length is given because a plain literal would end at the zero byte: 3 + 1 + 5 = 9. With
  // exact_mode, 0750 must come out whatever the umask is.
  ASSERT_TRUE(replace_file_atomically(target, std::string("two\0bytes", 9), 0750, true));
  EXPECT_EQ(read_file_bytes(target), std::string("two\0bytes", 9));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  // A link in the file's place is replaced, never written through.
  dir.write("elsewhere", "keep");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  ASSERT_TRUE(replace_file_atomically((dir.path() / "link").string(), "new"));
  EXPECT_EQ(testbed::read_file(dir.path() / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));

  // A failed rename (a folder in the way) leaves the folder and no temporary file.
  fs::create_directory(dir.path() / "folder");
  // This policy does not examine the target first, so the temporary is fully written and only the
  // rename fails.
  EXPECT_FALSE(replace_file_atomically((dir.path() / "folder").string(), "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"elsewhere", "file", "folder", "link"}));
}

// Content written piece by piece takes its name only when complete; until then, and after any
// failure, the folder holds nothing of it.
TEST(PendingFile, IsNamedWhenCommittedAndLeavesNothingOtherwise) {
  // Fixes the umask so the default mode can be checked: 0666 less 022 is 0644.
  const testbed::ScopedUmask umask(022);
  const testbed::TempDir dir;
  {
    auto pending = PendingFile::create(dir.path().string(), "blob");
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_TRUE(pending->write("one "));
    ASSERT_TRUE(pending->write("two"));
    // The one entry is the temporary under its hidden name; "named-after" appears only with the
    // commit.
    EXPECT_EQ(entries(dir.path()).size(), 1u);
    EXPECT_TRUE(entries(dir.path()).front().starts_with(".blob.tmp-")) << entries(dir.path()).front();
    ASSERT_TRUE(pending->commit((dir.path() / "named-after").string()));
  }
  EXPECT_EQ(dir.read("named-after"), "one two");
  EXPECT_EQ(testbed::mode_of(dir.path() / "named-after"), 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"named-after"});

  {
    // Two objects are destroyed at the end of this block, but only `moved` still holds the path.
    auto abandoned = PendingFile::create(dir.path().string(), "blob", 0600);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write("half"));
    // Moved out, it is still removed once.
    PendingFile moved = std::move(*abandoned);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"named-after"});

  fs::create_directory(dir.path() / "folder");
  dir.write("folder/keep", "k");
  {
    auto blocked = PendingFile::create(dir.path().string(), "blob");
    ASSERT_TRUE(blocked);
    // The descriptor is already closed when the rename fails; the destructor still has to remove
    // the file.
    EXPECT_EQ(blocked->commit((dir.path() / "folder").string()), std::unexpected(os_error_text(EISDIR)));
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "named-after"}));
  // ENOENT is not a name clash, so create gives up on its first attempt.
  EXPECT_EQ(PendingFile::create((dir.path() / "none").string(), "blob").error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace davuriderivo::base

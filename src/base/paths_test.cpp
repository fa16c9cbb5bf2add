/*
 * Checks temporary names and files, path joining, recursive folder copies and capped reads against
 * the real file system. Tests that touch files work in a testbed::TempDir of their own, and those
 * that need generated names to land there point TMPDIR at it through ScopedTmpdir. Many failures
 * are compared as whole strings, including the Linux error number, so a change of wording in the
 * tested functions breaks them. Copies that could hang, fill the disk, or need another user or a
 * file size limit run in a child process, which hands one text back for the parent to check.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

namespace fs = std::filesystem;
using testbed::mode_of;

// Points TMPDIR at a folder for one scope. Instances may nest: each remembers the value it found,
// so they must end in reverse order, as block scope makes them. The environment belongs to the
// whole process, so an instance is made before threads that read it start and ends after they are
// joined.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // The value is copied before setenv runs, since the pointer from getenv may not stay valid
    // once the variable changes.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // Unset and empty are kept apart: a TMPDIR that was set to an empty string comes back as
    // empty, while one that was missing is removed again.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Takes names one after another and compares their parts. The steps of exactly one in the counter
// hold because no other thread asks for a name until the parallel part at the end.
TEST(TempPath, NameFormatAndUniqueness) {
  const testbed::TempDir dir;
  const ScopedTmpdir tmp(dir.path().string());
  // The part of the name known beforehand: folder, prefix and process id. What follows it is
  // matched by the pattern below.
  const std::string base = dir.path().string() + "/davuriderivo-compose-override-" + std::to_string(::getpid()) + "-";
  // Group 1 captures the counter, so a name ending in "-7.yml" yields 7.
  const std::regex form(R"(\d{19}-(\d+)\.yml)");

  const std::string a = make_temp_path("davuriderivo-compose-override", "yml");
  const std::string b = make_temp_path("davuriderivo-compose-override", "yml");
  // Stops here on a wrong prefix, because the substr calls below cut by the length of `base` and
  // would throw on a shorter name.
  ASSERT_TRUE(a.starts_with(base)) << a;
  std::smatch ma, mb;
  // The match results point into these strings, so they need names and must live as long as `ma`
  // and `mb`.
  const std::string ta = a.substr(base.size()), tb = b.substr(base.size());
  ASSERT_TRUE(std::regex_match(ta, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(tb, mb, form)) << b;
  // If the first name carries 7, the second must carry 8, and the bare name made below must carry
  // 9.
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
  // A name for another folder comes from the same maker and counter.
  const std::string name = make_temp_name(".target.tmp");
  std::smatch mn;
  const std::string prefix = ".target.tmp-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string tn = name.substr(prefix.size());
  ASSERT_TRUE(std::regex_match(tn, mn, std::regex(R"(\d{19}-(\d+))"))) << name;
  EXPECT_EQ(std::stoull(mn[1]), std::stoull(mb[1]) + 1);

  // An empty extension and an omitted one both drop the dot along with the extension.
  EXPECT_FALSE(make_temp_path("p", "").ends_with("."));
  EXPECT_FALSE(make_temp_path("p").ends_with("."));
  // Asking for a path creates nothing; the name is free until a create function claims it.
  EXPECT_FALSE(fs::exists(a));

  // Parallel callers never get the same name.
  std::vector<std::set<std::string>> seen(4);
  std::vector<std::thread> threads;
  // Each thread fills a set of its own, so the inserts need no lock. The vector has its full size
  // before the threads start, so the captured references stay valid.
  for (auto& set : seen) {
    threads.emplace_back([&set] {
      for (int i = 0; i < 500; ++i) set.insert(make_temp_path("p"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& set : seen) all.insert(set.begin(), set.end());
  // Four threads with 500 names each give 2000. A name repeated within one thread or between two
  // would collapse in a set and lower the count.
  EXPECT_EQ(all.size(), 2000u);
}

// Covers the creators that choose a name under TMPDIR and those that take a given path. Both must
// give owner-only modes, and the latter must fail rather than reuse what is there.
TEST(TempPath, CreatesPrivatelyAndRefusesWhatExists) {
  const testbed::TempDir dir;
  const ScopedTmpdir tmp(dir.path().string());

  const auto file = create_temp_file("davuriderivo-compose-override", "yml", "services: {}\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(file->ends_with(".yml"));
  EXPECT_EQ(testbed::read_file(*file), "services: {}\n");
  EXPECT_EQ(mode_of(*file), 0600u);

  const auto folder = create_temp_dir("davuriderivo-feature-build");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(mode_of(*folder), 0700u);

  // Existing paths, symbolic links (dangling ones too) are refused, never followed.
  const std::string existing = dir.write("existing", "keep").string();
  const std::string target = (dir.path() / "target").string();
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Comparing with std::unexpected checks the error text and also fails when the call succeeded,
  // so no separate has_value check is needed.
  EXPECT_EQ(create_file_exclusive(existing, "x"), std::unexpected(std::string("File exists (os error 17)")));
  EXPECT_EQ(testbed::read_file(existing), "keep");
  // The link dangles, as `target` is never made. An open that followed it would create `target`,
  // which the next line would show.
  EXPECT_FALSE(create_file_exclusive(link, "x").has_value());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(create_dir_exclusive(existing), std::unexpected(std::string("File exists (os error 17)")));
  EXPECT_FALSE(create_dir_exclusive(link).has_value());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(create_dir_exclusive((dir.path() / "fresh").string()).has_value());
  EXPECT_EQ(mode_of((dir.path() / "fresh").string()), 0700u);

  // A missing temporary folder is made first; the new folder itself stays private.
  const ScopedTmpdir nested((dir.path() / "a" / "b").string());
  // Neither `a` nor `a/b` exists yet, so the call has to make both before its own folder. `nested`
  // is destroyed before `tmp`, so TMPDIR steps back through the two earlier values in order.
  const auto inner = create_temp_dir("davuriderivo-update-uid");
  ASSERT_TRUE(inner.has_value()) << inner.error();
  EXPECT_EQ(mode_of(*inner), 0700u);
}

// Uses a predictable name source in place of the real one, so that collisions can be arranged: n0
// is a file and n1 a dangling link.
TEST(TempPath, SkipsNamesThatAreTaken) {
  // A file or link planted at a predictable name is left alone; the next name is used.
  const testbed::TempDir dir;
  const std::string planted = dir.write("n0", "planted").string();
  const std::string link = (dir.path() / "n1").string();
  const std::string victim = (dir.path() / "victim").string();
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  int counter = 0;
  // The counter is captured by reference: each attempt gets the next name, and the test can rewind
  // the sequence by setting it back to zero.
  const auto next = [&] { return (dir.path() / ("n" + std::to_string(counter++))).string(); };

  const auto file = create_unique_file(next, "mine");
  ASSERT_TRUE(file.has_value()) << file.error();
  // n0 and n1 are taken, so the third attempt gets n2.
  EXPECT_EQ(*file, (dir.path() / "n2").string());
  EXPECT_EQ(testbed::read_file(planted), "planted");
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(testbed::read_file(*file), "mine");

  // After the rewind n0, n1 and also n2, the file just made, are taken, so the folder ends up at
  // n3.
  counter = 0;
  const auto folder = create_unique_dir(next);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, (dir.path() / "n3").string());
  EXPECT_FALSE(fs::exists(victim));

  // Other errors end the attempts at once.
  const auto refused = create_unique_file([&] { return (dir.path() / "no-such-dir" / "f").string(); }, "x");
  EXPECT_EQ(refused, std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(Paths, JoinAndAbsolutize) {
  // Joining works on the text alone. `..` and `.` stay, since folding `a/..` away would name
  // another place when `a` is a symbolic link.
  EXPECT_EQ(absolutize_path("/work", "a/../b"), "/work/a/../b");
  EXPECT_EQ(absolutize_path("/work", "/etc/x"), "/etc/x");
  EXPECT_EQ(absolutize_path("/work/", "b"), "/work/b");
  EXPECT_EQ(absolutize_path("/work", "./b"), "/work/./b");
  // An empty base adds no slash, which would turn a relative path into an absolute one.
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(last_component("/usr/bin/podman"), "podman");
  EXPECT_EQ(last_component("docker"), "docker");
  // The result is what follows the last slash, so a path with a trailing slash gives an empty
  // string.
  EXPECT_EQ(last_component("/work/"), "");
}

// Builds a tree with a relative folder link and an absolute file link, both ending inside it, and
// copies it over a folder that already holds a file.
TEST(CopyDirRecursive, CopiesTreesFollowingLinksInsideThem) {
  const testbed::TempDir dir;
  const fs::path src = dir.path() / "src";
  const fs::path dst = dir.path() / "dst";
  dir.write("src/top.txt", "top");
  dir.write("src/sub/deep/file.sh", "#!/bin/sh\n");
  ::chmod((src / "sub/deep/file.sh").c_str(), 0750);
  fs::create_directories(src / "empty");
  dir.write("src/real/shared.txt", "shared");
  // A relative target is resolved from the folder that holds the link, so this means src/real.
  fs::create_directory_symlink("real", src / "linked");
  fs::create_symlink(src / "top.txt", src / "top-link.txt");
  fs::create_directories(dst);
  // The old text has 26 characters and the new one 3: without truncation its tail would remain
  // after "top".
  dir.write("dst/top.txt", "old content that is longer");

  ASSERT_EQ(copy_dir_recursive(src.string(), dst.string(), "Feature"), (std::expected<void, std::string>{}));
  EXPECT_EQ(testbed::read_file(dst / "top.txt"), "top");
  EXPECT_EQ(testbed::read_file(dst / "sub/deep/file.sh"), "#!/bin/sh\n");
  // The mode travels with the file, so a script stays executable in the copy.
  EXPECT_EQ(mode_of((dst / "sub/deep/file.sh").string()), 0750u);
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  // Links become real folders and files with their own contents, so the copy does not depend on
  // the source tree.
  EXPECT_FALSE(fs::is_symlink(dst / "linked"));
  EXPECT_EQ(testbed::read_file(dst / "linked/shared.txt"), "shared");
  EXPECT_FALSE(fs::is_symlink(dst / "top-link.txt"));
  EXPECT_EQ(testbed::read_file(dst / "top-link.txt"), "top");
}

// The tree may come from anyone: a link may not leave it, and nothing but files and folders is
// copied; an entry reached through a link is named by the path that reached it.
TEST(CopyDirRecursive, RefusesLinksOutOfTheTreeAndEntriesThatAreNoFiles) {
  const testbed::TempDir dir;
  dir.write("secret", "key");
  dir.write("other/x", "x");
  const std::string base = dir.path().string();
  // One hostile source folder. `make` fills it, and an empty `entry` means that either of two
  // entries may be reported, so just the start and end of the message are checked.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string entry;  // below the source, as the message names it
    std::string why;
  };
  // This message goes on with the source root, so the checks below append the root when `why`
  // equals this text.
  const std::string outside = "symbolic link points outside ";
  const std::string no_file = "not a regular file or folder";
  const std::vector<Case> cases = {
      {"file-out", [&](const fs::path& at) { fs::create_symlink(dir.path() / "secret", at / "k"); }, "k", outside},
      {"folder-out", [&](const fs::path& at) { fs::create_directory_symlink(dir.path() / "other", at / "k"); }, "k",
       outside},
      {"climbing", [&](const fs::path& at) { fs::create_symlink("../secret", at / "k"); }, "k", outside},
      {"device", [&](const fs::path& at) { fs::create_symlink("/dev/zero", at / "k"); }, "k", outside},
      {"fifo", [&](const fs::path& at) { ASSERT_EQ(::mkfifo((at / "k").c_str(), 0600), 0); }, "k", no_file},
      {"fifo-by-link",
       [&](const fs::path& at) {
         // An ASSERT in a lambda returns from the lambda alone; the test itself goes on. Both
         // `pipe` and `a-link` lead to the fifo, so either may be the one refused.
         ASSERT_EQ(::mkfifo((at / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", at / "a-link");
       },
       "", no_file},
      {"through-a-link",
       [&](const fs::path& at) {
         // Writing the file brings the folder `real` into being; the file is then removed so that
         // a link can take its name.
         dir.write("through-a-link/real/k-out", "");
         fs::remove(at / "real/k-out");
         fs::create_symlink(dir.path() / "secret", at / "real/k-out");
         // The bad link can now be met as real/k-out or as via/k-out, and the message names
         // whichever path was taken.
         fs::create_directory_symlink("real", at / "via");
       },
       "", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir.path() / c.name;
    fs::create_directories(source);
    c.make(source);
    const fs::path copy = dir.path() / ("copy-" + c.name);
    fs::create_directories(copy);
    const auto report = testbed::report_from_child([&] {
      // A blocked open or an endless copy ends the child, not the test run or the disk.
      ::alarm(5);
      // Soft and hard limit are both 1 MiB, so a copy of an endless device cannot write a larger
      // file.
      const rlimit file_size{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &file_size);
      const auto copied = copy_dir_recursive(source.string(), copy.string(), "Feature");
      return copied ? std::string("copied") : copied.error();
    });
    ASSERT_TRUE(report.has_value());
    const std::string root = source.string();
    if (!c.entry.empty()) {
      // For "file-out" this expects the root, "/k: symbolic link points outside " and the root
      // again.
      EXPECT_EQ(report->text, root + "/" + c.entry + ": " + c.why + (c.why == outside ? root : ""));
    } else {
      // Which of two entries comes first is the file system's order.
      EXPECT_TRUE(report->text.starts_with(root + "/")) << report->text;
      EXPECT_TRUE(report->text.ends_with(c.why + (c.why == outside ? root : ""))) << report->text;
    }
    // A refused entry leaves nothing under its name in the destination, not even an empty file.
    EXPECT_FALSE(fs::exists(copy / "k"));
  }
}

TEST(CopyDirRecursive, FailsOnDanglingLinksCyclesAndMissingSources) {
  const testbed::TempDir dir;
  const fs::path dst = dir.path() / "dst";
  fs::create_directories(dst);

  dir.write("dangling/a.txt", "a");
  // The target also lies outside the tree, but as it does not exist the failure is reported as a
  // missing file rather than as a link that leaves the tree.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling/broken");
  EXPECT_EQ(copy_dir_recursive((dir.path() / "dangling").string(), dst.string(), "Feature"),
            std::unexpected("Cannot read the Feature file " + (dir.path() / "dangling/broken").string() +
                            ": No such file or directory (os error 2)"));

  // A link back to an ancestor would otherwise recurse until the disk is full.
  dir.write("cycle/inner/f.txt", "f");
  // Following `back` from cycle/inner leads to cycle again, a folder whose copy is still in
  // progress.
  fs::create_directory_symlink(dir.path() / "cycle", dir.path() / "cycle/inner/back");
  fs::create_directories(dst / "c");
  const auto cycle = copy_dir_recursive((dir.path() / "cycle").string(), (dst / "c").string(), "Feature");
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), "Symbolic link cycle while copying " + (dir.path() / "cycle/inner/back").string());
  EXPECT_EQ(testbed::read_file(dst / "c/inner/f.txt"), "f");

  // Two links to the same folder side by side are not a cycle.
  dir.write("twice/real/x.txt", "x");
  // `real` is copied twice here but is never its own ancestor. A check that remembered every
  // folder seen, rather than those being copied right now, would wrongly refuse this.
  fs::create_directory_symlink(dir.path() / "twice/real", dir.path() / "twice/again");
  fs::create_directories(dst / "t");
  EXPECT_TRUE(copy_dir_recursive((dir.path() / "twice").string(), (dst / "t").string(), "Feature").has_value());
  EXPECT_EQ(testbed::read_file(dst / "t/again/x.txt"), "x");

  // A missing root is called a folder, while the dangling entry above is called a file: the root
  // is expected to be a folder.
  EXPECT_EQ(copy_dir_recursive((dir.path() / "absent").string(), dst.string(), "Feature"),
            std::unexpected("Cannot read the Feature folder " + (dir.path() / "absent").string() +
                            ": No such file or directory (os error 2)"));
}

// A Feature folder may hold what cannot be read, and a destination may refuse a write: the failure
// names the path it met and what that path is for. Permission faults run as an unprivileged user,
// since root reads and writes past a mode; an oversized write runs under a file size limit.
TEST(CopyDirRecursive, AFailedReadOrWriteNamesThePathAndWhatItIsFor) {
  const testbed::TempDir dir;
  // The unprivileged child must be able to pass through this folder to reach the cases below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto at = [&](const std::string& relative) { return dir.path() / relative; };
  // One fault. `make` sets it up in the parent, without the limits or the changed user, which
  // apply in the child just before the copy.
  struct Case {
    std::string name;
    std::function<void(const std::string& src, const std::string& dst)> make;  // paths below `dir`
    std::string message;                                                       // {src} and {dst} stand for them
    bool unprivileged = false;
    rlim_t file_size = RLIM_INFINITY;
  };
  const std::vector<Case> cases = {
      {"self-link", [&](const std::string& src, const std::string&) { fs::create_symlink("loop", at(src + "/loop")); },
       "Cannot read the Feature file {src}/loop: Too many levels of symbolic links (os error 40)"},
      // Only `a` is in the tree; its partner lies beside it.
      {"link pair",
       [&](const std::string& src, const std::string&) {
         // Seen from src, `../b` is a neighbour of src, and that one points back to src/a, so
         // resolving either never ends.
         fs::create_symlink("../b", at(src + "/a"));
         fs::create_symlink("src/a", at(src + "/../b"));
       },
       "Cannot read the Feature file {src}/a: Too many levels of symbolic links (os error 40)"},
      {"link to a removed folder",
       [&](const std::string& src, const std::string&) {
         fs::create_directory(at(src + "/real"));
         fs::create_directory_symlink("real", at(src + "/gone"));
         fs::remove(at(src + "/real"));
       },
       "Cannot read the Feature file {src}/gone: No such file or directory (os error 2)"},
      {"link through a file",
       [&](const std::string& src, const std::string&) {
         // `plain` is a file, so looking up `x` below it gives error 20, not the error 2 of a
         // missing name.
         dir.write(src + "/plain", "x");
         fs::create_symlink("plain/x", at(src + "/bad"));
       },
       "Cannot read the Feature file {src}/bad: Not a directory (os error 20)"},
      {"root self-link",
       [&](const std::string& src, const std::string&) {
         // The loop below has just made src as an empty folder, so it can be removed and replaced
         // by a link to itself.
         fs::remove(at(src));
         fs::create_symlink("src", at(src));
       },
       "Cannot read the Feature folder {src}: Too many levels of symbolic links (os error 40)"},
      {"root file",
       [&](const std::string& src, const std::string&) {
         fs::remove(at(src));
         dir.write(src, "x");
       },
       "Cannot read the Feature folder {src}: Not a directory (os error 20)"},
      {"unreadable file",
       [&](const std::string& src, const std::string&) {
         dir.write(src + "/secret", "x");
         ::chmod(at(src + "/secret").c_str(), 0);
       },
       "Cannot read the Feature file {src}/secret: Permission denied (os error 13)", true},
      {"unreadable folder",
       [&](const std::string& src, const std::string&) {
         dir.write(src + "/closed/x", "x");
         ::chmod(at(src + "/closed").c_str(), 0);
       },
       "Cannot read the Feature folder {src}/closed: Permission denied (os error 13)", true},
      {"file where a folder goes",
       [&](const std::string& src, const std::string& dst) {
         // The message names sub/deep, not sub: the failure shows when a folder is to be made
         // below the file in the way.
         dir.write(src + "/sub/deep/x", "x");
         dir.write(dst + "/sub", "in the way");
       },
       "Cannot write the Feature folder {dst}/sub/deep: Not a directory (os error 20)"},
      {"folder where a file goes",
       [&](const std::string& src, const std::string& dst) {
         dir.write(src + "/f", "x");
         fs::create_directory(at(dst + "/f"));
       },
       "Cannot write the Feature file {dst}/f: Is a directory (os error 21)"},
      {"unwritable destination",
       [&](const std::string& src, const std::string& dst) {
         // Mode 0555 lets the folder be listed and entered but no new name be added, so creating
         // `f` fails.
         dir.write(src + "/f", "x");
         ::chmod(at(dst).c_str(), 0555);
       },
       "Cannot write the Feature file {dst}/f: Permission denied (os error 13)", true},
      {"file too large",
       [&](const std::string& src, const std::string&) { dir.write(src + "/big", std::string(8192, 'x')); },
       "Cannot write the Feature file {dst}/big: File too large (os error 27)", false, 4096},
  };
  // Cases that cannot run are gathered and reported at the end, because GTEST_SKIP returns from
  // the test and would drop the cases after it.
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = c.name + "/src";
    const std::string dst = c.name + "/dst";
    fs::create_directories(at(src));
    fs::create_directories(at(dst));
    // Opened with chmod, as the umask may narrow the mode at creation: the unprivileged child does
    // not own this folder but has to write in it. This comes before `make`, which may close it
    // again.
    ASSERT_EQ(::chmod(at(dst).c_str(), 0777), 0);
    c.make(src, dst);
    const auto report = testbed::report_from_child([&] {
      // A child cannot skip the parent's test, so it reports the word "skip" instead.
      if (c.unprivileged && !testbed::become_unprivileged()) return std::string("skip");
      // Past the limit a write fails rather than ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      // In the last case the limit is 4096 bytes and the file has 8192, so the copy breaks off
      // partway; the other cases set no limit.
      const rlimit file_size{c.file_size, c.file_size};
      ::setrlimit(RLIMIT_FSIZE, &file_size);
      const auto copied = copy_dir_recursive(at(src).string(), at(dst).string(), "Feature");
      return copied ? std::string("copied") : copied.error();
    });
    // A folder of mode 0 is one its owner cannot remove below: each case's tree is opened up again.
    testbed::open_up_tree(at(c.name));
    // Checked after the tree is opened up, because a failing ASSERT leaves the test at once and
    // the folder still has to be removable.
    ASSERT_TRUE(report.has_value());
    if (report->text == "skip") {
      skipped.push_back(c.name);
      continue;
    }
    // The messages were written with marks because the temporary folder's path is not known until
    // the test runs.
    EXPECT_EQ(report->text, testbed::fill_marks(c.message, {{"{src}", at(src).string()}, {"{dst}", at(dst).string()}}));
  }
  if (!skipped.empty()) GTEST_SKIP() << "no unprivileged user to run as: " << skipped.size() << " cases";
}

TEST(ReadTextFile, ErrorsCarryNoPath) {
  const testbed::TempDir dir;
  // The byte c3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the text is invalid
  // from there on.
  dir.write("bad.txt", "ok\xc3(");
  EXPECT_EQ(read_text_file((dir.path() / "bad.txt").string()),
            std::unexpected(std::string("stream did not contain valid UTF-8")));
  EXPECT_EQ(read_text_file((dir.path() / "none").string()),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  // On Linux a folder can be opened for reading; it is the read that gives error 21.
  EXPECT_EQ(read_text_file(dir.path().string()), std::unexpected(std::string("Is a directory (os error 21)")));
  EXPECT_EQ(read_file_bytes((dir.path() / "none").string()),
            std::unexpected(std::string("No such file or directory (os error 2)")));

  // Only a missing file is an answer; every other failure stays one.
  dir.write("ok.txt", "text");
  using Present = std::expected<std::optional<std::string>, std::string>;
  // Success has two forms here, a text or nothing, so the expected values are spelled out in the
  // full type to tell "absent" from an error.
  EXPECT_EQ(read_text_file_if_present((dir.path() / "ok.txt").string()), Present(std::string("text")));
  EXPECT_EQ(read_text_file_if_present((dir.path() / "none").string()), Present(std::nullopt));
  // Nothing exists at this path either, but the cause is a file used as a folder, so it counts as
  // a failure and not as absent.
  EXPECT_EQ(read_text_file_if_present((dir.path() / "ok.txt/below").string()),
            std::unexpected(std::string("Not a directory (os error 20)")));
  EXPECT_EQ(read_text_file_if_present(dir.path().string()),
            std::unexpected(std::string("Is a directory (os error 21)")));
  EXPECT_EQ(read_text_file_if_present((dir.path() / "bad.txt").string()),
            std::unexpected(std::string("stream did not contain valid UTF-8")));
}

// Files others placed (a cloned repository's OCI layout) are read only when regular, and only up
// to the cap: nothing else may block or swell the read.
TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheCap) {
  const testbed::TempDir dir;
  const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  dir.write("ten", "0123456789");
  fs::create_symlink(at("ten"), at("link-to-ten"));
  // No writer ever opens this fifo, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(at("fifo"), at("link-to-fifo"));
  // This device never reaches an end of file and states no useful size, so its kind has to be
  // checked, not just its length.
  fs::create_symlink("/dev/zero", at("zero"));
  fs::create_directory(at("folder"));
  // `read` holds the whole expected outcome, text or error, so one comparison covers both.
  struct Case {
    std::string name;
    std::uint64_t cap;
    std::expected<std::string, std::string> read;
  };
  // The cap is inclusive: the ten-byte file passes at 10 and is refused at 9. Links are followed
  // to a regular file, but messages keep the name that was asked for.
  const std::vector<Case> cases = {
      {"ten", 10, "0123456789"},
      {"link-to-ten", 11, "0123456789"},
      {"ten", 9, std::unexpected(at("ten") + " is larger than 9 bytes")},
      {"ten", 1, std::unexpected(at("ten") + " is larger than 1 byte")},
      {"fifo", 10, std::unexpected(at("fifo") + " is not a regular file")},
      {"link-to-fifo", 10, std::unexpected(at("link-to-fifo") + " is not a regular file")},
      {"zero", 1024 * 1024, std::unexpected(at("zero") + " is not a regular file")},
      {"folder", 10, std::unexpected(at("folder") + " is not a regular file")},
      {"none", 10, std::unexpected(std::string("No such file or directory (os error 2)"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.cap));
    EXPECT_EQ(read_regular_file(at(c.name), c.cap), c.read);
  }
  dir.write("bad.txt", "ok\xc3(");
  // The file has 4 bytes and fits the cap of 10, so it is the encoding that is refused.
  EXPECT_EQ(read_regular_text_file(at("bad.txt"), 10),
            std::unexpected(std::string("stream did not contain valid UTF-8")));
  EXPECT_EQ(read_regular_text_file(at("ten"), 10), "0123456789");
}

TEST(ReadRegularFile, CountsInMebibytesWhenWhole) {
  EXPECT_EQ(format_byte_count(4 * 1024 * 1024), "4 MiB");
  // One byte above 4194304 is no whole number of mebibytes, so the exact count is printed instead
  // of a rounded one.
  EXPECT_EQ(format_byte_count(4 * 1024 * 1024 + 1), "4194305 bytes");
  EXPECT_EQ(format_byte_count(1), "1 byte");
  // Zero divides evenly by a mebibyte yet is still given in bytes, and in the plural.
  EXPECT_EQ(format_byte_count(0), "0 bytes");
}

// Here the caller picks the path, so a taken name is an error and not a reason to try another.
TEST(TempPath, CreatesPrivateFilesAndFifosAtAGivenPath) {
  const testbed::TempDir dir;
  const std::string file = (dir.path() / "file").string();
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_TRUE(create_temp_file_at(file, "secret"));
  ASSERT_TRUE(create_temp_fifo_at(fifo));
  EXPECT_EQ(testbed::read_file(file), "secret");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(fifo), 0600u);
  EXPECT_TRUE(fs::is_fifo(fifo));
  // Nothing is ever made over what exists, a link included.
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  // Tries both makers on a file, a fifo and a dangling link: six refusals with the same error. The
  // fifo has no reader, so the refusal must come without waiting for one.
  for (const std::string& taken : {file, fifo, (dir.path() / "link").string()}) {
    EXPECT_EQ(create_temp_file_at(taken, "x"), std::unexpected(std::string("File exists (os error 17)")));
    EXPECT_EQ(create_temp_fifo_at(taken), std::unexpected(std::string("File exists (os error 17)")));
  }
  // Had either maker followed the link, `victim` would exist now.
  EXPECT_FALSE(fs::exists(dir.path() / "victim"));
  remove_temp_path(file);
  remove_temp_path(fifo);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace davuriderivo::base

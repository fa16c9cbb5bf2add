/*
 * Runs the file lock against a temporary folder that XDG_RUNTIME_DIR points at, so the lock files
 * and their folder can be checked on disk. Threads are enough to create contention: flock belongs
 * to the open file description, and each lock_named call opens its own. The cases go from waiting
 * and cleanup, through heavy reuse of one name, to the checks on the folder and the choice of its
 * parent.
 */
#include "base/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockTest : public ::testing::Test {
 protected:
  testbed::TempDir runtime_;
  // Must stay below runtime_: members are initialised in declaration order, and this one reads its
  // path.
  testbed::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  fs::path lock_dir() const { return runtime_.path() / ("davuriderivo-" + std::to_string(::geteuid())); }
};

TEST_F(LockTest, ASecondHolderOfTheSameNameWaitsAndOtherNamesDoNot) {
  auto first = lock_named("a.lock");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(fs::status(lock_dir()).permissions(), fs::perms::owner_all);

  auto other = lock_named("b.lock");
  ASSERT_TRUE(other) << other.error();

  std::atomic<bool> taken = false;
  std::thread waiter([&] {
    // Local to the lambda, so this lock is released before join returns and the check for a
    // missing a.lock can hold.
    auto second = lock_named("a.lock");
    taken = second.has_value();
  });
  // Spans up to twenty of the 10 ms retries in lock_named. A slow machine can only hide a failure
  // here, not cause one.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taken);
  *first = FileLock();
  waiter.join();
  EXPECT_TRUE(taken);

  // Released locks take their files, and the last one the folder, with them.
  EXPECT_FALSE(fs::exists(lock_dir() / "a.lock"));
  *other = FileLock();
  // The folder outlived a.lock because b.lock kept it non-empty, which makes rmdir fail.
  EXPECT_FALSE(fs::exists(lock_dir()));
}

TEST_F(LockTest, HoldersNeverOverlapWhileLockFilesComeAndGo) {
  // Each release removes the file others wait on; a waiter must then lock the new one, never the old.
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto lock = lock_named("busy.lock");
        if (!lock) {
          ++failures;
          continue;
        }
        // The lock lives until the end of the loop body, so the decrement comes before its
        // release. A second holder would raise the count to 2 and be recorded.
        if (++inside > 1) ++overlaps;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(fs::exists(lock_dir()));
}

TEST_F(LockTest, TheLockFolderMustBePrivateToTheUser) {
  // Anyone could have made the name first in a shared folder: a link or an open folder is refused.
  fs::create_directory_symlink(runtime_.path(), lock_dir());
  // mkdir reports EEXIST for the link, and lstat then judges the link itself, not the folder it
  // leads to.
  auto linked = lock_named("a.lock");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("must be a folder owned by user"), std::string::npos) << linked.error();
  fs::remove(lock_dir());

  fs::create_directory(lock_dir());
  ::chmod(lock_dir().c_str(), 0755);
  // 0755 & 077 leaves 055, which is not zero, so the existing folder is refused and its mode is
  // not repaired.
  auto open_to_others = lock_named("a.lock");
  ASSERT_FALSE(open_to_others);
  EXPECT_NE(open_to_others.error().find(lock_dir().string()), std::string::npos) << open_to_others.error();

  ::chmod(lock_dir().c_str(), 0700);
  EXPECT_TRUE(lock_named("a.lock"));
}

TEST(LockFolder, FallsBackToTheTemporaryFolderWithoutARuntimeFolder) {
  testbed::TempDir tmp;
  const testbed::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const testbed::ScopedEnv temp("TMPDIR", tmp.path().string());
  EXPECT_EQ(private_lock_dir(), (tmp.path() / ("davuriderivo-" + std::to_string(::geteuid()))).string());
  // Without a leading slash the value is ignored, so the answer stays the folder made by the call
  // above.
  const testbed::ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
  EXPECT_EQ(private_lock_dir(), (tmp.path() / ("davuriderivo-" + std::to_string(::geteuid()))).string());
}

}  // namespace
}  // namespace davuriderivo::base

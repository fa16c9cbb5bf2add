/*
 * Checks the scoped memo in both sharing modes: the typed suite runs the same steps on each, and
 * the last test shows where they differ between threads. The memo's state is static per tag, so
 * the tests rely on their scopes ending with the enclosing block to leave nothing for the next
 * one.
 */
#include "base/memo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace davuriderivo::base {
namespace {

// Passing itself as Tag gives each struct its own static state and, through the friend
// declaration, access to the private constructor.
struct ThreadMemo : MemoScope<ThreadMemo, std::string, int, MemoSharing::PerThread> {};
struct ProcessMemo : MemoScope<ProcessMemo, std::string, int, MemoSharing::Process> {};

template <typename Scope>
class MemoScopeTest : public ::testing::Test {};
using Scopes = ::testing::Types<ThreadMemo, ProcessMemo>;
TYPED_TEST_SUITE(MemoScopeTest, Scopes);

TYPED_TEST(MemoScopeTest, KeepsOnlyWhileAliveAndTheInnermostScopeShadowsTheOuter) {
  using Scope = TypeParam;
  Scope::insert("a", 1);
  EXPECT_EQ(Scope::lookup("a"), std::nullopt) << "nothing is kept without a scope";
  int computed = 0;
  // Returns the running count, so each expected value also tells how often it ran: 1 and 2 without
  // a scope, then 3 once.
  const auto compute = [&] { return ++computed; };
  EXPECT_EQ(Scope::lookup_or_compute("a", compute), 1);
  EXPECT_EQ(Scope::lookup_or_compute("a", compute), 2);

  {
    const Scope outer;
    Scope::insert("a", 10);
    EXPECT_EQ(Scope::lookup_or_compute("b", compute), 3);
    EXPECT_EQ(Scope::lookup_or_compute("b", compute), 3) << "computed once";
    {
      const Scope inner;
      // An inner miss does not fall through to the outer scope, which still keeps 10.
      EXPECT_EQ(Scope::lookup("a"), std::nullopt);
      Scope::insert("a", 20);
      Scope::insert("a", 21);
      EXPECT_EQ(Scope::lookup("a"), 21);
    }
    EXPECT_EQ(Scope::lookup("a"), 10);
    Scope::forget();
    EXPECT_EQ(Scope::lookup("a"), std::nullopt);
    EXPECT_EQ(Scope::lookup("b"), std::nullopt);
  }
  EXPECT_EQ(Scope::lookup("a"), std::nullopt);
}

TEST(MemoScope, APerThreadScopeIsSeenByItsThreadOnlyAProcessScopeByEvery) {
  const ThreadMemo thread_scope;
  const ProcessMemo process_scope;
  ThreadMemo::insert("k", 1);
  ProcessMemo::insert("k", 2);
  std::optional<int> from_thread_memo;
  std::optional<int> from_process_memo;
  std::thread other([&] {
    from_thread_memo = ThreadMemo::lookup("k");
    from_process_memo = ProcessMemo::lookup("k");
    // This thread has no scope of its own, so the insert is dropped and the value 1 survives.
    ThreadMemo::insert("k", 3);
    ProcessMemo::insert("other", 4);
  });
  other.join();
  EXPECT_EQ(from_thread_memo, std::nullopt);
  EXPECT_EQ(from_process_memo, 2);
  EXPECT_EQ(ThreadMemo::lookup("k"), 1);
  EXPECT_EQ(ProcessMemo::lookup("other"), 4);
}

}  // namespace
}  // namespace davuriderivo::base

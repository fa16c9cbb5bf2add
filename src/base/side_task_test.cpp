#include "base/side_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "base/process.hpp"

namespace davuriderivo::base {
namespace {

ProcessCommand traced(const std::string& word) {
  return ProcessCommand{"sh", {"-c", "true", word}, std::nullopt, {}, TraceLevel::Trace};
}

// The work runs while the caller goes on: it waits for what the caller does after starting it
// (a sequential road would time out and answer false).
TEST(SideTask, RunsWhileTheCallerGoesOn) {
  std::promise<void> caller_went_on;
  auto went_on = caller_went_on.get_future();
  SideTask<bool> aside([&went_on] { return went_on.wait_for(std::chrono::seconds(10)) == std::future_status::ready; });
  caller_went_on.set_value();
  EXPECT_TRUE(aside.take());
}

// Lines of the work's children come out where the caller takes its answer, after the caller's
// own, as if the caller had done the work there; never taken, they are dropped, though the work ran.
TEST(SideTask, HoldsTraceLinesUntilTheAnswerIsTaken) {
  testing::internal::CaptureStderr();
  {
    SideTask<bool> aside([] { return spawn_capture(traced("aside")).has_value(); });
    ASSERT_TRUE(spawn_capture(traced("caller")).has_value());
    EXPECT_TRUE(aside.take());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "+ sh -c true caller\n  exit=0\n+ sh -c true aside\n  exit=0\n");

  std::atomic<bool> ran{false};
  testing::internal::CaptureStderr();
  {
    SideTask<bool> dropped([&ran] {
      ran = true;
      return spawn_capture(traced("dropped")).has_value();
    });
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace davuriderivo::base

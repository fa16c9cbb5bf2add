/*
 * Checks the nanosecond count just before, at and after the epoch, then against the running clock.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace davuriderivo::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(NanosecondsSinceEpoch, CountsFromTheEpochAndReadsATimeBeforeItAsZero) {
  const Clock::time_point epoch{};
  const std::vector<std::pair<Clock::time_point, std::uint64_t>> cases = {
      {epoch - 1ns, 0}, {epoch - 24h, 0}, {epoch, 0}, {epoch + 1ns, 1}, {epoch + 1500ms, 1'500'000'000},
  };
  for (const auto& [at, expected] : cases) {
    EXPECT_EQ(nanoseconds_since_epoch(at), expected) << at.time_since_epoch().count();
  }
  // Read first, so the later reading may equal it but not be smaller; two close readings can share
  // a tick.
  const std::uint64_t before = nanoseconds_since_epoch(Clock::now());
  EXPECT_GE(nanoseconds_since_epoch(), before);
}

}  // namespace
}  // namespace davuriderivo::base

/*
 * Converts system clock times to unsigned nanosecond counts, clamping negative ones to 0 because
 * the cast would wrap them to huge values.
 */
#include "base/clock.hpp"

namespace davuriderivo::base {

std::uint64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point at) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::uint64_t nanoseconds_since_epoch() { return nanoseconds_since_epoch(std::chrono::system_clock::now()); }

}  // namespace davuriderivo::base

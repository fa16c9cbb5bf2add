#pragma once

#include <chrono>
#include <cstdint>

namespace davuriderivo::base {

/// Nanoseconds from the Unix epoch to `at`. A time before the epoch (a clock set far back) reads as
/// 0: what is made from it (temporary names, log stamps) stays well formed instead of the program
/// stopping, and on any clock after 1970 the value is the exact count. Never fails.
std::uint64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point at);

/// nanoseconds_since_epoch of the current system time.
std::uint64_t nanoseconds_since_epoch();

}  // namespace davuriderivo::base

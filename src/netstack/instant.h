#pragma once
// Time in the stack: points of the steady clock, always passed in by the caller, never read here.
#include <chrono>

namespace zav::netstack {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

}  // namespace zav::netstack

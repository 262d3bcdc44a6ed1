#pragma once
#include <cstdint>

namespace audiary::clock {
// Wall-clock milliseconds since the Unix epoch.
std::int64_t now_epoch_ms();
// Monotonic milliseconds (arbitrary origin).
std::int64_t monotonic_ms();
}  // namespace audiary::clock

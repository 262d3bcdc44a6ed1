#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace audiary::clock {
namespace {

TEST(Clock, Units) {
  // Milliseconds since the epoch, not seconds or microseconds.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  const std::int64_t now = now_epoch_ms();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  const std::int64_t a = monotonic_ms();
  const std::int64_t b = monotonic_ms();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace audiary::clock

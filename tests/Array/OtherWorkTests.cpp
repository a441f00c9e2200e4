#include "Array/OtherWork.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(OtherWork, ReadsTheMachinesBusyAndStolenTime) {
  // user 300, nice 20, system 80, idle 9000, iowait 50, irq 10, softirq 40, steal 500, guests.
  const std::optional<nd::detail::ProcessorTimes> times = nd::detail::parseProcessorTimes(
      "cpu  300 20 80 9000 50 10 40 500 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n", 100.0);
  ASSERT_TRUE(times.has_value());
  EXPECT_DOUBLE_EQ(times->busy, 4.5);
  EXPECT_DOUBLE_EQ(times->stolen, 5.0);
}

TEST(OtherWork, RefusesTextThatIsNotTheTotalsLine) {
  for (const std::string_view text : {"", "cpu0 1 2 3 4 5 6 7 8\n", "cpu  1 2 3 4 5 6 7\n",
                                      "intr 1 2 3", "cpu  1 x 3 4 5 6 7 8"}) {
    EXPECT_FALSE(nd::detail::parseProcessorTimes(text, 100.0).has_value()) << text;
  }
}

TEST(OtherWork, LeavesTheThreadsThatOtherWorkDoesNotNeed) {
  struct Case {
    int pool;
    double otherCores;
    int current;
    int threads;
  };
  for (const Case &c : {
           Case{16, 0.0, 16, 16}, // idle
           Case{16, 1.0, 16, 15}, // one core busy
           Case{16, 0.6, 16, 16}, // less than a core away from the count in use
           Case{16, 7.6, 9, 9},
           Case{16, 7.6, 10, 8},  // a whole core away: the cores left, rounded
           Case{16, 4.2, 8, 12},  // the others leave: up again
           Case{16, 16.0, 16, 8}, // every core busy: the fewest threads, half the pool
           Case{16, 40.0, 8, 8},
           Case{3, 3.0, 3, 2}, // half of an odd pool rounds up
           Case{1, 5.0, 1, 1},
       }) {
    EXPECT_EQ(nd::detail::threadsBeside(c.pool, c.otherCores, c.current), c.threads)
        << c.pool << " threads, " << c.otherCores << " cores busy, " << c.current << " in use";
  }
}

} // namespace

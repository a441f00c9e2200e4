#include "Talvoro/Engines/CloneRoundProgress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Runs a round of takes of `frames` frames each, in the order the model calls back: the frame
// loop, then each take's decoding in chunks, then each take's checks. Gives the fraction after
// every event, and the one at the end of the frame loop.
struct RoundRun {
  std::vector<double> fractions;
  double afterFrames = 0;
};

RoundRun run(const CloneRoundProgress::Workload &workload, std::int64_t frames) {
  CloneRoundProgress progress(workload);
  RoundRun result;
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    for (std::size_t take = 0; take < workload.takes; ++take) {
      progress.frame(take);
      result.fractions.push_back(progress.fraction());
    }
  }
  // The loop is over when the last take's ends.
  for (std::size_t take = 0; take < workload.takes; ++take) {
    progress.completed();
  }
  result.fractions.push_back(progress.fraction());
  result.afterFrames = progress.fraction();
  for (std::size_t take = 0; take < workload.takes; ++take) {
    for (const double share : {0.25, 0.5, 0.75, 1.0}) {
      progress.decoded(take, share);
      result.fractions.push_back(progress.fraction());
    }
  }
  for (std::size_t take = 0; take < workload.takes; ++take) {
    progress.checked(take);
    result.fractions.push_back(progress.fraction());
  }
  return result;
}

// The full model's Studio runs of 60 frames a take (StudioRunBench, AVX-512): the share of the
// run's time that the prompt and the frame loop took.
TEST(CloneRoundProgress, TheFrameLoopEndsWhereItsShareOfTheFullModelsTimeEnds) {
  struct Case {
    const char *name;
    std::size_t takes;
    double referenceSeconds;
    double measuredShare; // (prompt + loop) ÷ (prompt + loop + codec + judging)
  };
  for (const Case &c : std::vector<Case>{
           {"speaker, one take", 1, 0, (0.09 + 2.04) / (0.09 + 2.04 + 0.35 + 0.04)},
           {"speaker, three together", 3, 0, (0.09 + 2.95) / (0.09 + 2.95 + 1.04 + 0.08)},
           {"transcript, one take", 1, 4, (1.08 + 1.93) / (1.08 + 1.93 + 0.67 + 0.04)},
           {"transcript, three together", 3, 4, (1.04 + 3.24) / (1.04 + 3.24 + 1.94 + 0.08)},
       }) {
    const RoundRun round = run({c.takes, 60, 360, c.referenceSeconds}, 60);
    EXPECT_NEAR(round.afterFrames, c.measuredShare, 0.02) << c.name;
  }
}

TEST(CloneRoundProgress, EveryEventMovesItUpToOneWhetherTheTakesRunShortOrLong) {
  for (const std::int64_t frames : {10, 18, 40, 74}) {
    const RoundRun round = run({3, 18, 75, 2}, frames);
    ASSERT_FALSE(round.fractions.empty());
    EXPECT_GT(round.fractions.front(), 0) << frames; // the prompt is done at the first frame
    for (std::size_t i = 1; i < round.fractions.size(); ++i) {
      // Each frame step moves it once, at the take that reaches the new step first.
      if (i % 3 != 0 && i < static_cast<std::size_t>(frames) * 3) {
        continue;
      }
      EXPECT_LT(round.fractions[i - 1], round.fractions[i]) << frames << " frames, event " << i;
    }
    EXPECT_DOUBLE_EQ(round.fractions.back(), 1.0) << frames;
  }
}

} // namespace

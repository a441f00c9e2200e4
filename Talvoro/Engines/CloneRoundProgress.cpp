/*
 * Estimates how much of a rendering round is done. The constructor gives prompt, frame loop,
 * decoding and checks a weight each from the workload; the event methods then only move their
 * counts forward, and fraction() adds the finished share of each weight, so it never falls.
 */
#include "Talvoro/Engines/CloneRoundProgress.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double framesPerSecond = 12.5;
constexpr double extraTakeStep = 0.3;
constexpr double codecPerFrame = 0.18;
constexpr double checksPerFrame = 0.02;
constexpr double promptBase = 3;
constexpr double promptPerReferenceSecond = 7.5;
// The share of the frame loop that the expected frames make.
constexpr double expectedFramesShare = 0.9;

} // namespace

CloneRoundProgress::CloneRoundProgress(const Workload &workload)
    : workload_(workload)
    , frames_(std::max<std::size_t>(workload.takes, 1), 0)
    , decoded_(frames_.size(), 0) {
  // Two takes of 100 expected frames with a 4-second reference weigh 33, 130, 54 and 4. Raising
  // takes and expected frames to at least 1 keeps later divisions valid.
  workload_.takes = frames_.size();
  workload_.expectedFrames = std::max(workload_.expectedFrames, 1.0);
  const auto takes = static_cast<double>(workload_.takes);
  const double referenceFrames = workload_.referenceSeconds * framesPerSecond;
  promptWeight_ = promptBase + promptPerReferenceSecond * workload_.referenceSeconds;
  framesWeight_ = workload_.expectedFrames * (1 + extraTakeStep * (takes - 1));
  codecWeight_ = takes * (workload_.expectedFrames + referenceFrames) * codecPerFrame;
  checksWeight_ = takes * workload_.expectedFrames * checksPerFrame;
}

void CloneRoundProgress::frame(std::size_t take) {
  prompted_ = true;
  // Progress follows the take furthest ahead; an index out of range throws.
  steps_ = std::max(steps_, ++frames_.at(take));
}

void CloneRoundProgress::completed() {
  prompted_ = true;
  ++completed_;
}

void CloneRoundProgress::decoded(std::size_t take, double share) {
  double &done = decoded_.at(take);
  // A late lower share cannot undo progress, and NaN, which clamp would pass through, counts as 0.
  done = std::max(done, std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0));
}

void CloneRoundProgress::checked(std::size_t take) {
  decoded(take, 1);
  ++checked_;
}

double CloneRoundProgress::framesDone() const {
  if (completed_ >= workload_.takes) {
    return 1;
  }
  const auto steps = static_cast<double>(steps_);
  const double expected = workload_.expectedFrames;
  const double budget = workload_.frameBudget;
  // Also keeps the last formula from dividing by zero. With 100 expected frames and a budget of
  // 300, step 50 gives 0.45 and step 200 gives 0.95.
  if (budget <= expected) {
    return std::min(steps / std::max(budget, 1.0), 1.0);
  }
  if (steps <= expected) {
    return expectedFramesShare * steps / expected;
  }
  return std::min(expectedFramesShare +
                      (1 - expectedFramesShare) * (steps - expected) / (budget - expected),
                  1.0);
}

double CloneRoundProgress::fraction() const {
  double decoded = 0;
  for (const double share : decoded_) {
    decoded += share;
  }
  const auto takes = static_cast<double>(workload_.takes);
  const double done = (prompted_ ? promptWeight_ : 0) + framesWeight_ * framesDone() +
                      codecWeight_ * decoded / takes +
                      checksWeight_ * std::min(static_cast<double>(checked_), takes) / takes;
  return done / (promptWeight_ + framesWeight_ + codecWeight_ + checksWeight_);
}

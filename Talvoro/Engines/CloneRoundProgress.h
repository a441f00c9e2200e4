#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How far one attempt round of a run has come, from 0 to 1: the prompt its takes share, the frame
// loop that renders them together, the codec's decoding of each take and each take's checks, each
// in its share of the round's time. The shares follow the full model's timings (StudioRunBench):
// a frame step of one take costs one unit, each further take in the batch 0.3 more; the codec 0.18
// a decoded frame; the checks 0.02 a frame; the prompt 3, plus 7.5 a second of a reference clip
// that the prompt holds (transcript conditioning encodes and prefills it).
class CloneRoundProgress {
public:
  struct Workload {
    // Takes rendered together, at least 1.
    std::size_t takes = 1;
    // Frames expected of each take, and the most it may make.
    double expectedFrames = 18;
    double frameBudget = 75;
    // Seconds of reference clip in the prompt; 0 with speaker conditioning.
    double referenceSeconds = 0;
  };

  explicit CloneRoundProgress(const Workload &workload);

  // Take `take` (its index in the round) made a frame.
  void frame(std::size_t take);
  // The frame loop of one of the takes ended.
  void completed();
  // The codec has decoded `share` (0 to 1) of its frames.
  void decoded(std::size_t take, double share);
  // Its checks are done (or it failed).
  void checked(std::size_t take);

  double fraction() const;

private:
  // The frame loop's share done: the frames up to the expected count make 0.9 of it, those beyond
  // the rest up to the budget, so every frame moves it however long the takes run.
  double framesDone() const;

  Workload workload_;
  double promptWeight_;
  double framesWeight_;
  double codecWeight_;
  double checksWeight_;
  bool prompted_ = false;
  std::int64_t steps_ = 0;
  std::vector<std::int64_t> frames_;
  std::size_t completed_ = 0;
  std::vector<double> decoded_;
  std::size_t checked_ = 0;
};

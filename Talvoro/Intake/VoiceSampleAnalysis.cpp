/*
 * Picks the stretch of a sample to clone from, given its classified windows. preferredRange keeps
 * the windows that pass isSpeechWindow, joins close neighbours into runs, lets score choose one
 * run, then fits its bounds to the length limits. speechOverMusic feeds both the filter and the
 * score, so changing its weight moves both.
 */
#include "Talvoro/Intake/VoiceSampleAnalysis.h"

#include <algorithm>

namespace {

constexpr double largestGap = 0.8;
constexpr double padding = 0.25;
constexpr double minimumLength = 3;

double end(const VoiceSampleWindow &window) {
  return window.start + window.duration;
}

} // namespace

double VoiceSampleAnalysis::speechOverMusic(const VoiceSampleWindow &window) {
  return window.speechConfidence - musicWeight * window.musicConfidence;
}

bool VoiceSampleAnalysis::isSpeechWindow(const VoiceSampleWindow &window) {
  return window.speechConfidence >= minimumSpeech &&
         speechOverMusic(window) >= minimumSpeechOverMusic;
}

bool VoiceSampleAnalysis::holdsSpeech() const {
  return std::any_of(windows.begin(), windows.end(), isSpeechWindow);
}

double VoiceSampleAnalysis::score(std::span<const VoiceSampleWindow> windows) {
  double sum = 0;
  for (const auto &window : windows) {
    sum += window.duration * std::max(0.0, speechOverMusic(window));
  }
  return sum;
}

std::optional<TimeRange> VoiceSampleAnalysis::preferredRange(double maximumDuration,
                                                             double totalDuration) const {
  std::vector<VoiceSampleWindow> candidates;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(candidates), isSpeechWindow);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto &a, const auto &b) { return a.start < b.start; });
  // The negated comparison also turns away a NaN length.
  if (candidates.empty() || !(totalDuration > 0)) {
    return std::nullopt;
  }

  // Runs of candidates whose gaps are at most `largestGap`; the first of the best-scoring wins.
  std::span<const VoiceSampleWindow> best;
  double bestScore = 0;
  std::size_t runStart = 0;
  // The index goes one past the last candidate so that the final run is closed too. One-second
  // windows at 0, 0.5 and 3 make two runs: the second overlaps the first, but 3 - 1.5 exceeds 0.8.
  for (std::size_t i = 1; i <= candidates.size(); ++i) {
    if (i < candidates.size() && candidates[i].start - end(candidates[i - 1]) <= largestGap) {
      continue;
    }
    const auto run = std::span<const VoiceSampleWindow>(candidates).subspan(runStart, i - runStart);
    // The first run is taken whatever its score, so front() and back() below have a window to
    // return.
    if (const double runScore = score(run); best.empty() || runScore > bestScore) {
      best = run;
      bestScore = runScore;
    }
    runStart = i;
  }

  const VoiceSampleWindow &first = best.front();
  const VoiceSampleWindow &last = best.back();
  const double total = totalDuration;
  double start = std::max(first.start - padding, 0.0);
  double finish = std::min(end(last) + padding, total);
  if (start > finish) {
    return std::nullopt; // the run begins after the sample's end
  }
  const double length = total < minimumLength ? total : minimumLength;
  // A run from 0.5 to 1.5 in a ten-second sample is padded to 0.25–1.75, centred on 1, and becomes
  // 0–3 because its start cannot go below 0.
  if (finish - start < length) {
    const double centre = (start + finish) / 2;
    finish = std::min(std::max(centre - length / 2, 0.0) + length, total);
    start = std::max(finish - length, 0.0);
  }
  // This comes last, so a maximum under three seconds overrides the minimum.
  if (finish - start > maximumDuration) {
    const double centre = (first.start + end(last)) / 2;
    start = std::min(std::max(centre - maximumDuration / 2, 0.0),
                     std::max(total - maximumDuration, 0.0));
    finish = std::min(start + maximumDuration, total);
  }
  return TimeRange{start, finish};
}

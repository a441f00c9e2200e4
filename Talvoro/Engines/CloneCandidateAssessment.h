#pragma once

#include "Talvoro/Engines/SpeechModel.h"
#include "TalvoroCore/Audio/GeneratedAudioQualityReport.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How one cloning attempt was judged, in order from best to worst.
enum class CloneCandidateAssessment { strict, usable, unusable };

// "strict", "usable" or "unusable".
std::string_view name(CloneCandidateAssessment assessment);

// The attempt a take keeps: its polished samples and its score.
struct CloneCandidate {
  std::vector<float> samples;
  double score = 0;
};

// The rules by which the cloning engine judges its attempts. Pure, except the two speaker
// measures, which run the model's speaker encoder.
class CloneCandidateRules {
public:
  // The largest duration deviation a strict candidate may have.
  static constexpr double strictDurationDeviation = 0.55;

  // Expected seconds of speech of a script: 0.16 s per pause mark, then characters at 4.6 per
  // second for Japanese, Chinese and Korean or words at 2.7 per second otherwise; at least 0.8 s.
  static double estimatedSpeechDuration(std::string_view text, std::string_view language);

  // FNV-1a of referencePath + "|" + text + "|" + takeNumber.
  static std::uint64_t stableSeed(std::string_view text, std::string_view referencePath,
                                  int takeNumber);

  // The flattened speaker embedding of the reference at 24 kHz; the model's errors pass on.
  static std::vector<float> speakerEmbedding(const nd::Array &reference, SpeechModel &model);

  // The lower quartile of the similarities between the reference embedding and those of up to
  // five 8-second windows spread over the candidate; 0 for an empty input.
  static double windowedSpeakerConsistency(std::span<const float> referenceEmbedding,
                                           std::span<const float> candidate,
                                           std::int64_t sampleRate, SpeechModel &model);

  // 0 for vectors of different lengths or without magnitude.
  static double cosineSimilarity(std::span<const float> a, std::span<const float> b);

  // |ln(actual / expected)|; infinite unless both are positive.
  static double durationDeviation(double actual, double expected);

  static bool hasExcessiveGrit(const GeneratedAudioQualityReport &candidate,
                               const GeneratedAudioQualityReport &reference);

  static bool hasSevereDynamicsMismatch(double candidateCrestFactor, double referenceCrestFactor,
                                        double candidateJumpRatio, double referenceJumpRatio);

  static CloneCandidateAssessment
  candidateAssessment(bool hasValidSamples, double duration, double minimumDuration,
                      double durationDeviation, bool reachedEndOfSpeech, double speakerConsistency,
                      double minimumSpeakerConsistency, const GeneratedAudioQualityReport &quality,
                      bool hasExcessiveGrit, bool hasSevereDynamicsMismatch);

  static bool shouldRetryCandidate(CloneCandidateAssessment assessment, double durationDeviation,
                                   const GeneratedAudioQualityReport &quality);

  static double candidateScore(double speakerConsistency,
                               const GeneratedAudioQualityReport &quality, double duration,
                               double expectedDuration);

  static int maximumAttemptCount(double expectedDuration);

  static double requiredSpeakerConsistency(double expectedDuration);

  // Not empty, every sample finite and the peak above 0.0001.
  static bool hasValidSamples(std::span<const float> samples);
};

/*
 * Measures a cloned-speech candidate and turns the measurements into a verdict, a retry decision
 * and a score. The measuring functions yield plain numbers and flags for duration, speaker
 * likeness, roughness, dynamics and sample validity, which the caller hands to
 * candidateAssessment, shouldRetryCandidate and candidateScore. No state is kept between calls, so
 * the same inputs must be passed consistently from one step to the next. The speaker measures send
 * reference and candidate through the same encoder path, so their embeddings can be compared.
 */
#include "Talvoro/Engines/CloneCandidateAssessment.h"

#include "Array/Ops.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

constexpr std::u16string_view pauseMarks = u".,;:!?\u3002\uFF01\uFF1F\u3001";

// Folds ASCII capitals only, then matches the whole string: "JA" and "Korean" count characters,
// while "auto" or "ja-JP" fall to the word rate.
bool countsCharacters(std::string_view language) {
  std::string lower(language);
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (std::string_view cjk : {"ja", "japanese", "zh", "chinese", "ko", "korean"}) {
    if (lower == cjk) {
      return true;
    }
  }
  return false;
}

// Calls `visit` with every user-perceived character of `text`.
template <typename Visit> void forEachGrapheme(const icu::UnicodeString &text, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the text is walked by code point. A letter followed by a combining
  // accent is then visited twice instead of once, so character counts can come out higher.
  if (U_FAILURE(status)) {
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
      visit(icu::UnicodeString(text, at, text.moveIndex32(at, 1) - at));
    }
    return;
  }
  // The iterator keeps referring to `text` instead of owning a copy, so the string must stay alive
  // and unchanged until the loop ends.
  characters->setText(text);
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    visit(icu::UnicodeString(text, start, end - start));
  }
}

// Counts the changes from white space to anything else, so repeated, leading and trailing spaces
// add nothing. A dash standing alone counts as a word, and text without spaces is one word.
std::size_t wordCount(std::string_view text) {
  std::size_t words = 0;
  bool inWord = false;
  UnicodeText::forEachScalar(text, [&](char32_t scalar) {
    const bool separator = UnicodeText::isWhiteSpace(scalar);
    if (!separator && !inWord) {
      ++words;
    }
    inWord = !separator;
  });
  return words;
}

} // namespace

std::string_view name(CloneCandidateAssessment assessment) {
  switch (assessment) {
  case CloneCandidateAssessment::strict:
    return "strict";
  case CloneCandidateAssessment::usable:
    return "usable";
  case CloneCandidateAssessment::unusable:
    return "unusable";
  }
  return "";
}

// "Hello, world." in English has two pause marks and two words: 0.32 + 2 / 2.7 gives about 1.06 s.
// An empty script is counted as one unit, which the lower limit then lifts to 0.8 s.
double CloneCandidateRules::estimatedSpeechDuration(std::string_view text,
                                                    std::string_view language) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  std::size_t pauses = 0;
  std::size_t characters = 0;
  forEachGrapheme(utf16, [&](const icu::UnicodeString &grapheme) {
    // Each mark counts by itself, so "..." adds three pauses, or 0.48 s.
    if (grapheme.length() == 1 && pauseMarks.find(grapheme.charAt(0)) != pauseMarks.npos) {
      ++pauses;
    }
    // The first code point decides for the whole grapheme, so an accented letter built from
    // several code points is one character. Punctuation is left out here because its time is
    // already in the pauses.
    const UChar32 first = grapheme.char32At(0);
    if (!UnicodeText::isWhiteSpace(static_cast<char32_t>(first)) && !u_ispunct(first)) {
      ++characters;
    }
  });
  const bool byCharacter = countsCharacters(language);
  const double units =
      static_cast<double>(std::max<std::size_t>(byCharacter ? characters : wordCount(text), 1));
  const double rate = byCharacter ? 4.6 : 2.7;
  return std::max(0.16 * static_cast<double>(pauses) + units / rate, 0.8);
}

std::uint64_t CloneCandidateRules::stableSeed(std::string_view text, std::string_view referencePath,
                                              int takeNumber) {
  const std::string key =
      std::string(referencePath) + "|" + std::string(text) + "|" + std::to_string(takeNumber);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The byte must be unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash, giving other seeds for non-ASCII text. The multiplication wraps modulo 2^64, as the
  // hash expects.
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace {

// Reshaping and casting first lets the values be read as one run of floats, whatever shape or
// number type the encoder returned.
std::vector<float> flatFloats(const nd::Array &array) {
  return nd::astype(nd::reshape(array, {array.size()}), nd::DType::float32).toVector<float>();
}

std::vector<float> embeddingOf(std::span<const float> samples, SpeechModel &model) {
  const std::vector<float> copy(samples.begin(), samples.end());
  const auto count = static_cast<std::int64_t>(copy.size());
  return flatFloats(model.extractSpeakerEmbedding(nd::array(copy, {count}), 24000));
}

} // namespace

std::vector<float> CloneCandidateRules::speakerEmbedding(const nd::Array &reference,
                                                         SpeechModel &model) {
  const nd::Array flat =
      reference.ndim() > 1 ? nd::reshape(reference, {reference.size()}) : reference;
  return flatFloats(model.extractSpeakerEmbedding(flat, 24000));
}

double CloneCandidateRules::windowedSpeakerConsistency(std::span<const float> referenceEmbedding,
                                                       std::span<const float> candidate,
                                                       std::int64_t sampleRate,
                                                       SpeechModel &model) {
  if (referenceEmbedding.empty() || candidate.empty()) {
    return 0;
  }
  const auto count = static_cast<std::int64_t>(candidate.size());
  // At 24000 Hz a window is 192000 samples. The lower limit of 1 keeps the division below valid
  // for a sample rate of zero.
  const std::int64_t window = std::max<std::int64_t>(8 * sampleRate, 1);
  std::vector<double> similarities;
  if (count <= window) {
    similarities.push_back(cosineSimilarity(referenceEmbedding, embeddingOf(candidate, model)));
  } else {
    // Rounds up to cover the candidate, within 2 to 5 windows; at least two are needed because the
    // spacing divides by n - 1. A 20-second candidate at 24000 Hz gets three, starting at samples
    // 0, 144000 and 288000, so they overlap and the last ends exactly at the end. Beyond 40
    // seconds, five windows leave gaps.
    const std::int64_t n = std::clamp<std::int64_t>((count + window - 1) / window, 2, 5);
    for (std::int64_t k = 0; k < n; ++k) {
      const auto start =
          static_cast<std::size_t>(std::round(static_cast<double>(count - window) *
                                              static_cast<double>(k) / static_cast<double>(n - 1)));
      const std::vector<float> embedding =
          embeddingOf(candidate.subspan(start, static_cast<std::size_t>(window)), model);
      similarities.push_back(cosineSimilarity(referenceEmbedding, embedding));
    }
  }
  // NaN is ordered after every number, since a plain `<` would break the strict ordering std::sort
  // requires. The index below then picks the lowest of up to three values and the second lowest of
  // four or five.
  std::sort(similarities.begin(), similarities.end(),
            [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  return similarities[similarities.size() / 4];
}

double CloneCandidateRules::cosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    return 0;
  }
  double dot = 0;
  double normA = 0;
  double normB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    normA += static_cast<double>(a[i]) * static_cast<double>(a[i]);
    normB += static_cast<double>(b[i]) * static_cast<double>(b[i]);
  }
  const double denominator = std::sqrt(normA * normB);
  // A zero or NaN denominator fails the comparison and yields 0. Infinite components can still
  // produce NaN, which the sort of window similarities allows for.
  return denominator > 0 ? dot / denominator : 0;
}

// The logarithm treats too long and too short alike: twice and half the expected length both give
// about 0.69. NaN fails the comparisons and ends up as infinity.
double CloneCandidateRules::durationDeviation(double actual, double expected) {
  if (actual > 0 && expected > 0) {
    return std::abs(std::log(actual / expected));
  }
  return std::numeric_limits<double>::infinity();
}

bool CloneCandidateRules::hasExcessiveGrit(const GeneratedAudioQualityReport &candidate,
                                           const GeneratedAudioQualityReport &reference) {
  return candidate.activeZeroCrossingRate >
             std::max(0.17, 2 * reference.activeZeroCrossingRate + 0.03) &&
         candidate.highFrequencyFrameFraction >
             std::max(0.32, reference.highFrequencyFrameFraction + 0.2);
}

bool CloneCandidateRules::hasSevereDynamicsMismatch(double candidateCrestFactor,
                                                    double referenceCrestFactor,
                                                    double candidateJumpRatio,
                                                    double referenceJumpRatio) {
  const double c = candidateCrestFactor;
  const double r = referenceCrestFactor;
  // With a reference crest of 5 the relative limit is 3.6, so a candidate at 3 has collapsed; with
  // a reference of 4 it is 2.88 and the same candidate passes.
  const bool collapsed = c > 0 && r > 0 && c < 3.5 && c < 0.72 * r;
  const bool jumps =
      candidateJumpRatio > 1.35 && candidateJumpRatio > 1.55 * std::max(referenceJumpRatio, 0.4);
  return collapsed || jumps;
}

CloneCandidateAssessment CloneCandidateRules::candidateAssessment(
    bool hasValidSamples, double duration, double minimumDuration, double durationDeviation,
    bool reachedEndOfSpeech, double speakerConsistency, double minimumSpeakerConsistency,
    const GeneratedAudioQualityReport &quality, bool hasExcessiveGrit,
    bool hasSevereDynamicsMismatch) {
  // Any one of these rules a candidate out, however good the rest. The fractions may equal their
  // limits, and the finite check catches a NaN duration, which the minimum comparison would let
  // through.
  if (!hasValidSamples || hasExcessiveGrit || hasSevereDynamicsMismatch ||
      quality.clippedFraction > 0.025 || !reachedEndOfSpeech || !std::isfinite(duration) ||
      duration < minimumDuration || quality.discontinuityFraction > 0.06) {
    return CloneCandidateAssessment::unusable;
  }
  // A deviation of 0.55 allows about 1.73 times the expected length either way. Missing this, the
  // speaker limit or the quality check only lowers the verdict to usable.
  if (durationDeviation <= strictDurationDeviation && speakerConsistency >= minimumSpeakerConsistency &&
      !quality.shouldRetry()) {
    return CloneCandidateAssessment::strict;
  }
  return CloneCandidateAssessment::usable;
}

bool CloneCandidateRules::shouldRetryCandidate(CloneCandidateAssessment assessment,
                                               double durationDeviation,
                                               const GeneratedAudioQualityReport &quality) {
  // Anything short of strict is enough by itself, so a usable candidate also asks for another
  // attempt.
  return assessment != CloneCandidateAssessment::strict || quality.shouldRetry() ||
         durationDeviation > 0.9;
}

// Higher is better, and likeness dominates: 0.01 of similarity is worth 10 points, while doubling
// the expected length costs about 5.5. A duration that is not positive makes the score minus
// infinity.
double CloneCandidateRules::candidateScore(double speakerConsistency,
                                           const GeneratedAudioQualityReport &quality,
                                           double duration, double expectedDuration) {
  return 1000 * speakerConsistency - 8 * durationDeviation(duration, expectedDuration) -
         2 * quality.anomalyScore;
}

int CloneCandidateRules::maximumAttemptCount(double expectedDuration) {
  // Exactly 120 seconds still gets two attempts.
  return expectedDuration <= 120 ? 2 : 1;
}

double CloneCandidateRules::requiredSpeakerConsistency(double) {
  return 0.98;
}

bool CloneCandidateRules::hasValidSamples(std::span<const float> samples) {
  if (samples.empty()) {
    return false;
  }
  float peak = 0;
  for (float sample : samples) {
    // Checked before the peak is updated, because std::max would keep the old peak and silently
    // pass over a NaN.
    if (!std::isfinite(sample)) {
      return false;
    }
    peak = std::max(peak, std::abs(sample));
  }
  return peak > 0.0001f;
}

/*
 * Checks how a voice sample is judged for speech and which stretch of it is preferred. The first
 * tests feed hand-made windows to VoiceSampleAnalysis, so its thresholds and range arithmetic are
 * tested without any audio. The later ones run VoiceSampleAnalyzer on real files and check the
 * window grid, the three-minute limit, stopping and the failure on unreadable input. The
 * analyzer's result is itself an analysis, so its windows go straight into the same range search.
 */
#include "Talvoro/Intake/VoiceSampleAnalysis.h"
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "tests/Qwen3TTS/AudioFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One row of the range table. An empty expected value means that no range may be returned; the
// maximum and total are in seconds, like the windows.
struct RangeCase {
  const char *name;
  std::vector<VoiceSampleWindow> windows;
  double maximum;
  double total;
  std::optional<TimeRange> expected;
};

VoiceSampleWindow speech(double start, double duration, double speechConfidence = 0.9,
                         double musicConfidence = 0) {
  return {start, duration, speechConfidence, musicConfidence};
}

// Builds one-second windows every half second, the same grid the analyzer produces. A window is
// added only if it fits whole: from 0 to 30 the last one starts at 29, which makes 59 windows.
std::vector<VoiceSampleWindow> coveringWindows(double from, double to) {
  std::vector<VoiceSampleWindow> windows;
  for (double start = from; start + 1 <= to; start += 0.5) {
    windows.push_back(speech(start, 1));
  }
  return windows;
}

TEST(VoiceSampleAnalysisTest, PreferredRange) {
  // The expected ranges show 0.25 s of margin: joined windows ending at 2.8 give 3.05. A short run
  // grows to 3 s about its middle, so a window from 10 to 11 gives 9 to 12. At an edge the range
  // shifts inwards instead, as in 7 to 10 for a 10 s sample, and a 2 s sample is used whole. Long
  // speech is cut to the maximum around its middle: 30 s gives 9 to 21.
  const RangeCase cases[] = {
      {"speech 0.12 without music is a candidate",
       {speech(10, 1, 0.12, 0)},
       12,
       20,
       TimeRange{9, 12}},
      {"0.3 against music 0.9 is not", {speech(10, 1, 0.3, 0.9)}, 12, 20, std::nullopt},
      {"0.5 against music 0.9 is", {speech(10, 1, 0.5, 0.9)}, 12, 20, TimeRange{9, 12}},
      {"no windows", {}, 12, 20, std::nullopt},
      {"no total duration", {speech(1, 1)}, 12, 0, std::nullopt},
      {"a gap of 0.8 s joins", {speech(0, 1), speech(1.8, 1)}, 12, 20, TimeRange{0, 3.05}},
      // Two runs of equal score: the earlier one, lengthened to 3 s.
      {"a gap of 0.81 s splits", {speech(0, 1), speech(1.81, 1)}, 12, 20, TimeRange{0, 3}},
      {"a stronger later run wins",
       {speech(0, 1, 0.5), speech(5, 1, 0.9)},
       12,
       20,
       TimeRange{4, 7}},
      {"windows in any order", {speech(5, 1, 0.9), speech(0, 1, 0.5)}, 12, 20, TimeRange{4, 7}},
      {"one window in 20 s", {speech(10, 1)}, 12, 20, TimeRange{9, 12}},
      {"speech over all of 30 s", coveringWindows(0, 30), 12, 30, TimeRange{9, 21}},
      {"a sample of 2 s", {speech(0.5, 1)}, 12, 2, TimeRange{0, 2}},
      {"stops at the sample's end", {speech(8.9, 1)}, 12, 10, TimeRange{7, 10}},
      {"a run beyond the sample's end", {speech(25, 1)}, 12, 20, std::nullopt},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto range = VoiceSampleAnalysis{row.windows}.preferredRange(row.maximum, row.total);
    // Comparing presence first makes it sound to read the expected bounds below: if a range came
    // back, the row has one too.
    ASSERT_EQ(range.has_value(), row.expected.has_value());
    if (range) {
      // Sums such as 1.8 + 1 + 0.25 are not exact in binary, so the bounds are compared with a
      // tolerance.
      EXPECT_NEAR(range->lowerBound, row.expected->lowerBound, 1e-9);
      EXPECT_NEAR(range->upperBound, row.expected->upperBound, 1e-9);
    }
  }
}

TEST(VoiceSampleAnalysisTest, ASampleHoldsSpeechWhenOneWindowIsASpeechWindow) {
  const std::pair<const char *, std::vector<VoiceSampleWindow>> cases[] = {
      {"music throughout", {speech(0, 1, 0.05, 0.8), speech(0.5, 1, 0.1, 0.9)}},
      {"speech under loud music", {speech(0, 1, 0.3, 0.9)}},
      {"no windows", {}},
  };
  for (const auto &[name, windows] : cases) {
    EXPECT_FALSE(VoiceSampleAnalysis{windows}.holdsSpeech()) << name;
  }
  // The first window is music and only the second counts as speech, which is enough. The inner
  // parentheses are needed because the preprocessor would otherwise split the braced list at its
  // commas.
  EXPECT_TRUE(
      (VoiceSampleAnalysis{{speech(0, 1, 0.05, 0.8), speech(6, 1, 0.12, 0)}}.holdsSpeech()));
}

TEST(VoiceSampleAnalyzerTest, ClassifiesAFileInHalfSecondSteps) {
  fixtures::TemporaryFolder folder;
  // The spoken WAV file is re-encoded to Vorbis, so the analyzer has to decode a compressed file.
  const auto file = fixtures::ffmpeg(
      "-i " + fixtures::quoted(fixtures::speech(folder / "speech.wav", fixtures::englishText)) +
          " -c:a libvorbis",
      folder / "speech.ogg");
  const auto analysis = VoiceSampleAnalyzer::analyze(file);
  ASSERT_GE(analysis.windows.size(), 10u);
  // Each window lasts a second but starts half a second after the one before, so neighbours
  // overlap by half.
  for (std::size_t i = 0; i < analysis.windows.size(); ++i) {
    EXPECT_DOUBLE_EQ(analysis.windows[i].start, 0.5 * static_cast<double>(i));
    EXPECT_DOUBLE_EQ(analysis.windows[i].duration, 1.0);
  }
  // The end of the last window serves as the total duration for the range search.
  const double total = analysis.windows.back().start + 1;
  const auto range = analysis.preferredRange(12, total);
  ASSERT_TRUE(range.has_value());
  EXPECT_GE(range->upperBound - range->lowerBound, 3.0);
}

// Ten minutes of silence: three are analysed, and a stop request ends the analysis at once.
TEST(VoiceSampleAnalyzerTest, AnalysesTheFirstThreeMinutesUntilAskedToStop) {
  fixtures::TemporaryFolder folder;
  const fs::path file = folder / "long.wav";
  fixtures::writeWAV(file, std::vector<float>(600 * 8000, 0.0f), 8000, 1, false);
  const auto analysis = VoiceSampleAnalyzer::analyze(file);
  EXPECT_DOUBLE_EQ(analysis.duration, 180);
  EXPECT_DOUBLE_EQ(analysis.windows.back().start + analysis.windows.back().duration, 180);

  // The stop is requested before the call, so the analysis must return normally with no windows
  // rather than throw.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(VoiceSampleAnalyzer::analyze(file, stop.get_token()).windows.empty());
}

TEST(VoiceSampleAnalyzerTest, AFileThatIsNotAudioFails) {
  fixtures::TemporaryFolder folder;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // analyzer opens the file.
  std::ofstream(folder / "notes.wav") << "not audio";
  EXPECT_THROW(VoiceSampleAnalyzer::analyze(folder / "notes.wav"), qwen3tts::AudioFileDecoderError);
}

} // namespace

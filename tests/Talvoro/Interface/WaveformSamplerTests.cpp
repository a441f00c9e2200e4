/*
 * Checks how a WAV file is reduced to a given number of peaks for a waveform. The frames are split
 * into equal buckets, and each bucket gives its largest magnitude, capped at 1. Buckets without
 * frames give 0, while a file that cannot be used gives an empty list. The clips are written with
 * the speech engine's own WAV writer.
 */
#include "Talvoro/Interface/WaveformSampler.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"

#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Writes one channel at 24000 Hz and returns the path, so that a call can stand directly as an
// argument.
fs::path writeWav(const fs::path &file, const std::vector<float> &samples) {
  qwen3tts::saveAudioArray(nd::array(samples, {static_cast<std::int64_t>(samples.size())}), 24000,
                           file);
  return file;
}

TEST(WaveformSampler, PeaksOfEachBucket) {
  TemporaryFolder folder;
  struct Case {
    const char *what;
    std::vector<float> frames;
    std::size_t count;
    std::vector<float> expected;
  };
  // Six frames in three buckets make pairs: 0.1 and -0.6 give 0.6. Two frames in four buckets fill
  // one each and leave two zeros. The peaks are compared exactly, so values such as 0.1 must come
  // through the file unrounded.
  const Case cases[] = {
      {"one frame per bucket", {0.5f, -0.25f, 0.0f, -1.0f}, 4, {0.5f, 0.25f, 0.0f, 1.0f}},
      {"largest magnitude wins", {0.1f, -0.6f, 0.3f, 0.2f, -0.1f, 0.05f}, 3, {0.6f, 0.3f, 0.1f}},
      {"capped at 1", {2.5f, -3.0f, 0.5f}, 3, {1.0f, 1.0f, 0.5f}},
      {"fewer frames than buckets", {0.5f, -0.75f}, 4, {0.5f, 0.75f, 0.0f, 0.0f}},
      // Seven frames in three buckets of two: the seventh is never looked at.
      {"frames past the last bucket",
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.9f},
       3,
       {0.2f, 0.4f, 0.6f}},
      {"silence", std::vector<float>(10, 0.0f), 2, {0.0f, 0.0f}},
  };
  for (const Case &c : cases) {
    const fs::path file = writeWav(folder.path() / "clip.wav", c.frames);
    EXPECT_EQ(WaveformSampler::samples(file, c.count), c.expected) << c.what;
  }
}

TEST(WaveformSampler, FiftyFramesGiveNinetySixPeaks) {
  TemporaryFolder folder;
  std::vector<float> frames(50);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Signs alternate and magnitudes rise by 1/64, so each peak identifies its frame. The largest
    // is 50/64, below the cap of 1.
    frames[i] = (i % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(i + 1) / 64.0f;
  }
  const auto peaks = WaveformSampler::samples(writeWav(folder.path() / "short.wav", frames), 96);
  ASSERT_EQ(peaks.size(), 96u);
  for (std::size_t i = 0; i < 96; ++i) {
    EXPECT_EQ(peaks[i], i < 50 ? std::abs(frames[i]) : 0.0f) << i;
  }
}

TEST(WaveformSampler, UnreadableFilesGiveNoPeaks) {
  TemporaryFolder folder;
  std::ofstream(folder.path() / "text.wav") << "not audio at all";
  // A missing file, text under a WAV name, a folder and a WAV without frames all give an empty
  // list, which differs from the zeros that silence gives.
  const fs::path cases[] = {
      folder.path() / "missing.wav",
      folder.path() / "text.wav",
      folder.path(),
      writeWav(folder.path() / "empty.wav", {}),
  };
  for (const fs::path &file : cases) {
    EXPECT_TRUE(WaveformSampler::samples(file, 96).empty()) << file;
  }
  // Asking for no buckets gives an empty list even though the clip is readable.
  EXPECT_TRUE(WaveformSampler::samples(writeWav(folder.path() / "one.wav", {0.5f}), 0).empty());
}

TEST(WaveformSampler, BackgroundReadingGivesTheSamePeaks) {
  TemporaryFolder folder;
  const fs::path file = writeWav(folder.path() / "clip.wav", {0.5f, -0.25f, 0.75f});
  auto future = WaveformSampler::samplesInBackground(file, 3);
  // result() waits for the background read, so the temporary folder still exists while the file is
  // being read.
  EXPECT_EQ(future.result(), (std::vector<float>{0.5f, 0.25f, 0.75f}));
}

} // namespace

/*
 * Checks that an audio file's length in seconds is its frame count divided by its own sample rate.
 * Anything that cannot be read as audio gives no value, which stays distinct from a length of
 * zero. The background variant must deliver the same answer through a future.
 */
#include "Talvoro/Interface/AudioFileLength.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"

#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

namespace fs = std::filesystem;

namespace {

fs::path writeWav(const fs::path &file, std::int64_t frames, int sampleRate) {
  const std::vector<float> samples(static_cast<std::size_t>(frames), 0.25f);
  qwen3tts::saveAudioArray(nd::array(samples, {frames}), sampleRate, file);
  return file;
}

TEST(AudioFileLength, FramesOverTheFilesOwnRate) {
  TemporaryFolder folder;
  struct Case {
    std::int64_t frames;
    int sampleRate;
    double seconds;
  };
  // 189600 frames at 24000 per second are 7.9 s. A file with no frames is still valid audio, so it
  // gives 0 and not an empty result.
  const Case cases[] = {
      {24000, 24000, 1.0}, {189600, 24000, 7.9}, {22050, 44100, 0.5}, {0, 24000, 0}};
  for (const Case &row : cases) {
    // Every row overwrites the same path, so a length remembered from an earlier row would fail.
    const fs::path file = writeWav(folder.path() / "take.wav", row.frames, row.sampleRate);
    const std::optional<double> seconds = AudioFileLength::seconds(file);
    ASSERT_TRUE(seconds.has_value()) << row.frames;
    EXPECT_NEAR(*seconds, row.seconds, 1e-9) << row.frames;
  }
}

TEST(AudioFileLength, AFileThatIsNotAudioHasNoLength) {
  TemporaryFolder folder;
  std::ofstream(folder.path() / "notes.wav") << "not a sound";
  EXPECT_EQ(AudioFileLength::seconds(folder.path() / "notes.wav"), std::nullopt);
  EXPECT_EQ(AudioFileLength::seconds(folder.path() / "missing.wav"), std::nullopt);
  EXPECT_EQ(AudioFileLength::seconds(folder.path()), std::nullopt);
}

TEST(AudioFileLength, TheBackgroundReadingGivesTheSameLength) {
  TemporaryFolder folder;
  const fs::path file = writeWav(folder.path() / "take.wav", 12000, 24000);
  auto future = AudioFileLength::secondsInBackground(file);
  future.waitForFinished();
  // The count is asserted first because reading the result is only valid once the future holds
  // one.
  ASSERT_EQ(future.resultCount(), 1);
  EXPECT_EQ(future.result(), std::optional<double>(0.5));
}

} // namespace

/*
 * Tests the recorder's WAV output, its ways of ending and its level meter without sound hardware.
 * FakeInput keeps the handlers the recorder gives to start() and calls them directly, so the
 * effects of deliver() or fail() can be checked as soon as it returns. Recordings go to a folder
 * of the fixture and are read back as raw bytes, which the small helpers decode independently of
 * the recorder.
 */
#include "Platform/AudioRecorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A microphone whose samples and failures the test hands over.
class FakeInput final : public AudioInput {
public:
  StartResult start(SamplesHandler onSamples, FailureHandler onFailure) override {
    onSamples_ = std::move(onSamples);
    onFailure_ = std::move(onFailure);
    return StartResult::started;
  }
  // Dropping the handlers is what ends the capture: isCapturing() and the loop in deliver() both
  // go by onSamples_.
  void stop() override {
    onSamples_ = nullptr;
    onFailure_ = nullptr;
  }
  bool isCapturing() const { return static_cast<bool>(onSamples_); }

  // Delivers the samples in blocks of `block` while capturing.
  void deliver(const std::vector<std::int16_t> &samples, std::size_t block = 480) {
    // The handler is tested again before each block, because the recorder may call stop() from
    // inside it once its duration is reached. The last block may be short: 6 samples in blocks of
    // 4 arrive as 4 and 2.
    for (std::size_t at = 0; at < samples.size() && onSamples_; at += block) {
      // Called through a copy, since a stop() during the call clears onSamples_ and would destroy
      // the function while it runs.
      const SamplesHandler onSamples = onSamples_;
      onSamples(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
    }
  }
  void fail() {
    // Copied before stop() clears it. The input has thus already stopped when the recorder hears
    // of the failure.
    const FailureHandler onFailure = onFailure_;
    stop();
    onFailure();
  }

private:
  SamplesHandler onSamples_;
  FailureHandler onFailure_;
};

std::vector<unsigned char> fileBytes(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  // Stream buffer iterators take every byte as it is, where formatted reading would skip
  // whitespace.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t uint32At(const std::vector<unsigned char> &bytes, std::size_t at) {
  // Little-endian: 80 BB 00 00 gives 0xBB80 = 48000. The top byte is widened first because
  // shifting it by 24 as an int could overflow into the sign.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

std::uint16_t uint16At(const std::vector<unsigned char> &bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::string tagAt(const std::vector<unsigned char> &bytes, std::size_t at) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(at + 4)};
}

// A square wave of the given amplitude.
std::vector<std::int16_t> square(std::size_t frames, std::int16_t amplitude) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Both halves have the same magnitude, so the level is simply that of the amplitude. It must
    // be above -32768, whose negation does not fit in 16 bits.
    samples[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
  }
  return samples;
}

class AudioRecorderTest : public testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    folder = std::filesystem::temp_directory_path() /
             ("AudioRecorderTest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
  FakeInput input;
};

// A stopped recording is a canonical 44-byte-header PCM WAV: 48 kHz, one channel, 16 bits,
// little-endian, sizes matching the samples.
TEST_F(AudioRecorderTest, WritesAValidWAVFile) {
  const auto file = folder / "take.wav";
  AudioRecorder recorder(input, file);
  ASSERT_EQ(recorder.record(std::chrono::seconds(12)), AudioInput::StartResult::started);
  // Both ends of the range are included, and 0x1234 would read as 0x3412 if its bytes were
  // swapped. Delivery in blocks of 4 makes the recorder append across two calls.
  const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234};
  input.deliver(samples, 4);
  recorder.stop();
  EXPECT_FALSE(input.isCapturing());

  const auto bytes = fileBytes(file);
  // Fatal on a mismatch, because the reads below index the bytes without checking.
  ASSERT_EQ(bytes.size(), 44 + samples.size() * 2);
  EXPECT_EQ(tagAt(bytes, 0), "RIFF");
  // The RIFF size leaves out the tag and the size field itself: 44 + 12 - 8 = 48 here.
  EXPECT_EQ(uint32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(tagAt(bytes, 8), "WAVE");
  EXPECT_EQ(tagAt(bytes, 12), "fmt ");
  EXPECT_EQ(uint32At(bytes, 16), 16u);
  EXPECT_EQ(uint16At(bytes, 20), 1);      // integer PCM
  EXPECT_EQ(uint16At(bytes, 22), 1);      // channels
  EXPECT_EQ(uint32At(bytes, 24), 48000u); // frames per second
  EXPECT_EQ(uint32At(bytes, 28), 96000u); // bytes per second
  EXPECT_EQ(uint16At(bytes, 32), 2);      // bytes per frame
  EXPECT_EQ(uint16At(bytes, 34), 16);     // bits per sample
  EXPECT_EQ(tagAt(bytes, 36), "data");
  EXPECT_EQ(uint32At(bytes, 40), samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(uint16At(bytes, 44 + 2 * i)), samples[i]) << i;
  }
  EXPECT_DOUBLE_EQ(recorder.currentTime(), samples.size() / 48000.0);
}

// At its duration the recording stops by itself, keeps exactly that many frames and reports
// success once; a failing input ends it with a failure report.
TEST_F(AudioRecorderTest, EndsByItselfAtItsDurationOrWhenTheInputFails) {
  struct Case {
    const char *name;
    bool inputFails;
    bool expectedSuccess;
    double expectedTime;
  };
  for (const Case &c :
       {Case{"duration reached", false, true, 2.0}, Case{"input failed", true, false, 0.5}}) {
    AudioRecorder recorder(input, folder / (std::string(c.name) + ".wav"));
    std::vector<bool> reports;
    recorder.setFinishHandler([&](bool successfully) { reports.push_back(successfully); });
    ASSERT_EQ(recorder.record(std::chrono::seconds(2)), AudioInput::StartResult::started);
    if (c.inputFails) {
      // 24000 frames at 48 kHz are the expected 0.5 s.
      input.deliver(square(24000, 100));
      input.fail();
    } else {
      // Offers 144007 frames although 2 s hold 96000, so the recorder must stop after the 96th
      // block of 1000.
      input.deliver(square(3 * 48000 + 7, 100), 1000);
    }
    // Comparing the whole list also catches a second report or none.
    EXPECT_EQ(reports, std::vector<bool>{c.expectedSuccess}) << c.name;
    EXPECT_FALSE(recorder.isRecording()) << c.name;
    EXPECT_FALSE(input.isCapturing()) << c.name;
    EXPECT_DOUBLE_EQ(recorder.currentTime(), c.expectedTime) << c.name;
    // At 96000 bytes per second, 2 s give 192044 bytes with the header and 0.5 s give 48044.
    EXPECT_EQ(fileBytes(recorder.url()).size(),
              static_cast<std::size_t>(44 + c.expectedTime * 96000))
        << c.name;
  }
}

// The average power is the level of the samples since the previous update, in dB of full scale.
TEST_F(AudioRecorderTest, MetersTheSamplesSinceThePreviousUpdate) {
  AudioRecorder recorder(input, folder / "meter.wav");
  // The floor reading, both before any sample and for pure silence.
  EXPECT_EQ(recorder.averagePower(), -160);
  ASSERT_EQ(recorder.record(std::chrono::seconds(12)), AudioInput::StartResult::started);
  struct Step {
    std::vector<std::int16_t> samples;
    double expectedPower;
  };
  // The order of the steps counts. Half of full scale is about -6.02 dB; if the loud first step
  // still counted, the second would read about -2.04 dB instead.
  const std::vector<Step> steps = {
      {std::vector<std::int16_t>(2400, -32768), 0.0},
      {square(2400, 16384), 20 * std::log10(0.5)},
      {{}, 20 * std::log10(0.5)}, // nothing new: the last reading stays
      {std::vector<std::int16_t>(2400, 0), -160},
  };
  for (const Step &step : steps) {
    input.deliver(step.samples);
    recorder.updateMeters();
    EXPECT_NEAR(recorder.averagePower(), step.expectedPower, 1e-9);
  }
}

} // namespace

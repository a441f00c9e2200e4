/*
 * Drives VoiceRecorder without hardware or waiting: a fake microphone pushes samples and a manual
 * timer ticks when told to. start() hands the recorder's two handlers to the microphone, capture()
 * feeds the first of them in 10 ms blocks, and finish(), stop(), the length limit or fail() ends
 * the recording. The tests then compare the recorder's state with the files in a temporary folder.
 * The recorder owns microphone and timer; the fixture keeps plain pointers to them, valid only as
 * long as that recorder lives.
 */
#include "Talvoro/Intake/VoiceRecorder.h"

#include "Talvoro/Intake/VoiceRecorderError.h"
#include "TalvoroCore/Foundation/UUID.h"

#include "tests/Support/ManualTimer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

using Kind = VoiceRecorderError::Kind;

// A microphone that captures whatever the test hands it, 10 ms at a time.
class FakeMicrophone final : public AudioInput {
public:
  // Result of each start() until it is changed.
  StartResult nextStart = StartResult::started;

  StartResult start(SamplesHandler onSamples, FailureHandler onFailure) override {
    // A refused start stores no handlers, so isCapturing() stays false and capture() delivers
    // nothing.
    if (nextStart == StartResult::started) {
      onSamples_ = std::move(onSamples);
      onFailure_ = std::move(onFailure);
    }
    return nextStart;
  }
  void stop() override {
    onSamples_ = nullptr;
    onFailure_ = nullptr;
  }
  bool isCapturing() const { return static_cast<bool>(onSamples_); }

  // Captures `seconds` of a square wave of the given amplitude, while capturing.
  void capture(double seconds, std::int16_t amplitude = 1000) {
    // Rounded, because a product such as 2.9 * 48000 may fall just below the whole number and
    // truncation would lose a frame.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<std::int16_t> block(480);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // In a square wave every sample has the same magnitude, so peak and root mean square both
      // equal the amplitude, and the metering test can compute the expected power directly.
      block[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
    }
    // The handler may stop the microphone in the middle of this loop, so onSamples_ is checked
    // before each block. The last block is cut to the frames that remain.
    for (std::size_t at = 0; at < frames && onSamples_; at += block.size()) {
      // Calls a copy: stop() empties onSamples_, and a function must not be destroyed while it is
      // running.
      const SamplesHandler onSamples = onSamples_;
      onSamples(std::span(block).first(std::min(block.size(), frames - at)));
    }
  }
  // Reports after capturing has ended. The handler is copied first because stop() clears it. Call
  // this only while capturing, since an empty std::function throws when called.
  void fail() {
    const FailureHandler onFailure = onFailure_;
    stop();
    onFailure();
  }

private:
  SamplesHandler onSamples_;
  FailureHandler onFailure_;
};

class VoiceRecorderTest : public testing::Test {
protected:
  void SetUp() override {
    // The process id separates test processes running at the same time. Working lies one level
    // down, so TearDown removes its parent.
    folder = std::filesystem::temp_directory_path() /
             ("VoiceRecorderTest-" + std::to_string(::getpid())) / "Working";
    std::filesystem::create_directories(folder);
    auto microphoneOwned = std::make_unique<FakeMicrophone>();
    auto timerOwned = std::make_unique<ManualTimer>();
    // Taken before the unique pointers are moved into the recorder, after which they are empty.
    microphone = microphoneOwned.get();
    timer = timerOwned.get();
    // The lambda reads `folder` whenever the recorder asks for it, so it depends on the fixture
    // staying alive.
    recorder = std::make_unique<VoiceRecorder>(std::move(microphoneOwned), std::move(timerOwned),
                                               [this] { return folder; });
  }
  void TearDown() override {
    // The recorder goes first, so that it is finished with its file before the folder is deleted.
    // microphone and timer dangle from here on.
    recorder.reset();
    std::filesystem::remove_all(folder.parent_path());
  }

  // The order of a directory listing is unspecified, so tests compare the result only where at
  // most one file is expected.
  std::vector<std::filesystem::path> recordings() const {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      files.push_back(entry.path());
    }
    return files;
  }

  static QUrl url(const std::filesystem::path &file) {
    return QUrl::fromLocalFile(QString::fromStdString(file.string()));
  }

  // Starts a recording and returns its new file.
  std::filesystem::path startRecording() {
    // The new file's name holds an unpredictable UUID, so it is found by comparing the folder
    // before and after the start.
    const auto before = recordings();
    recorder->start();
    for (const auto &file : recordings()) {
      if (std::find(before.begin(), before.end(), file) == before.end()) {
        return file;
      }
    }
    ADD_FAILURE() << "no new recording";
    return {};
  }

  // Records and finishes a recording of `seconds`, which must be long enough.
  std::filesystem::path recordSample(double seconds) {
    startRecording();
    microphone->capture(seconds);
    return recorder->finish();
  }

  std::filesystem::path folder;
  FakeMicrophone *microphone = nullptr;
  ManualTimer *timer = nullptr;
  std::unique_ptr<VoiceRecorder> recorder;
};

// Other exceptions pass through. If nothing is thrown, the logic_error escapes and fails the test,
// so no kind has to be made up.
Kind thrownKind(const std::function<void()> &operation) {
  try {
    operation();
  } catch (const VoiceRecorderError &error) {
    return error.kind();
  }
  throw std::logic_error("no VoiceRecorderError was thrown");
}

TEST_F(VoiceRecorderTest, StartsARecordingInTheWorkingFolder) {
  int recordingChanges = 0;
  QObject::connect(recorder.get(), &VoiceRecorder::isRecordingChanged, [&] { ++recordingChanges; });
  recorder->start();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(microphone->isCapturing());
  EXPECT_TRUE(timer->isRunning());
  EXPECT_EQ(timer->interval, std::chrono::milliseconds(50));
  EXPECT_EQ(recordingChanges, 1);
  const auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  // recording-<UUID>.wav, the identifier in its canonical upper-case text.
  const std::string name = files.front().filename().string();
  ASSERT_TRUE(name.starts_with("recording-") && name.ends_with(".wav")) << name;
  // Drops the 10 characters of "recording-" and the 4 of ".wav".
  const std::string identifier = name.substr(10, name.size() - 14);
  const auto uuid = UUID::fromString(identifier);
  ASSERT_TRUE(uuid) << name;
  EXPECT_EQ(uuid->uuidString(), identifier);
  // Nothing is offered for use while the recording is still running.
  EXPECT_TRUE(recorder->recordedURL().isEmpty());
}

// finish() keeps a recording of three seconds or more and deletes a shorter one.
TEST_F(VoiceRecorderTest, FinishKeepsOnlyRecordingsOfAtLeastThreeSeconds) {
  struct Case {
    double seconds;
    bool kept;
  };
  // 2.9 and 3.0 lie on either side of the minimum, which itself is long enough. 11.99 stays below
  // the twelve seconds at which a recording ends by itself.
  for (const Case &c : {Case{2.9, false}, Case{3.0, true}, Case{11.99, true}}) {
    // Read before the start, which empties recordedURL.
    const QUrl earlier = recorder->recordedURL();
    const auto file = startRecording();
    microphone->capture(c.seconds);
    if (c.kept) {
      EXPECT_EQ(recorder->finish(), file) << c.seconds;
      EXPECT_TRUE(std::filesystem::exists(file)) << c.seconds;
      EXPECT_EQ(recorder->recordedURL(), url(file)) << c.seconds;
    } else {
      EXPECT_EQ(thrownKind([&] { recorder->finish(); }), Kind::recordingTooShort) << c.seconds;
      EXPECT_FALSE(std::filesystem::exists(file)) << c.seconds;
      EXPECT_EQ(recorder->recordedURL(), earlier) << c.seconds;
    }
    EXPECT_FALSE(recorder->isRecording()) << c.seconds;
    EXPECT_FALSE(microphone->isCapturing()) << c.seconds;
    EXPECT_FALSE(timer->isRunning()) << c.seconds;
    EXPECT_EQ(recorder->level(), 0) << c.seconds;
    // The duration stays readable after the end, even for a recording that was deleted.
    EXPECT_NEAR(recorder->duration(), c.seconds, 1e-9) << c.seconds;
  }
}

TEST_F(VoiceRecorderTest, StopKeepsOrDiscardsWhateverTheLength) {
  const auto kept = startRecording();
  // One second, which finish() would refuse; stop(false) applies no minimum.
  microphone->capture(1.0);
  recorder->stop(false);
  EXPECT_EQ(recorder->recordedURL(), url(kept));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_DOUBLE_EQ(recorder->duration(), 1.0);

  recorder->start();
  // A new start gives up the URL of the earlier recording but not its file, which is still there
  // after the second one is discarded.
  EXPECT_TRUE(recorder->recordedURL().isEmpty());
  microphone->capture(5.0);
  recorder->stop(true);
  EXPECT_EQ(recordings(), std::vector<std::filesystem::path>{kept});
  EXPECT_TRUE(recorder->recordedURL().isEmpty());
  EXPECT_FALSE(microphone->isCapturing());
}

TEST_F(VoiceRecorderTest, NothingRecording) {
  // finish() has to return a file and throws when there is none, whereas stop() does nothing.
  EXPECT_EQ(thrownKind([&] { recorder->finish(); }), Kind::couldNotStart);
  recorder->stop(true);
  recorder->stop(false);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_TRUE(recordings().empty());
}

// A second start discards the running recording before the new one begins.
TEST_F(VoiceRecorderTest, ASecondStartDeletesTheFirstFile) {
  const auto first = startRecording();
  microphone->capture(4.0);
  recorder->start();
  const auto files = recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files.front(), first);
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_TRUE(microphone->isCapturing());
  // The 4 s of the discarded recording must not carry over.
  EXPECT_EQ(recorder->duration(), 0);
  EXPECT_TRUE(recorder->recordedURL().isEmpty());
}

// A refused or failed start leaves the earlier recording in place and no new file.
TEST_F(VoiceRecorderTest, AFailedStartKeepsTheEarlierRecording) {
  // Longer than the minimum, so finish() returns it and recordedURL is set before the failing
  // starts.
  const auto earlier = recordSample(3.5);
  struct Case {
    AudioInput::StartResult start;
    Kind expected;
    std::string message;
  };
  for (const Case &c : {Case{AudioInput::StartResult::accessDenied, Kind::permissionDenied,
                             "Microphone access is required to record a voice."},
                        Case{AudioInput::StartResult::failed, Kind::couldNotStart,
                             "Talvoro could not start the microphone."}}) {
    microphone->nextStart = c.start;
    try {
      recorder->start();
      ADD_FAILURE() << c.message;
    } catch (const VoiceRecorderError &error) {
      EXPECT_EQ(error.kind(), c.expected);
      EXPECT_EQ(error.what(), c.message);
    }
    // Only a start that succeeds empties recordedURL.
    EXPECT_EQ(recorder->recordedURL(), url(earlier)) << c.message;
    EXPECT_FALSE(recorder->isRecording()) << c.message;
    EXPECT_EQ(recordings(), std::vector<std::filesystem::path>{earlier}) << c.message;
  }
}

TEST_F(VoiceRecorderTest, WorkingFolderErrorsPassOn) {
  // Replacing the recorder destroys the microphone and timer it owned, so the fixture's pointers
  // to them must not be used in this test.
  recorder = std::make_unique<VoiceRecorder>(
      std::make_unique<FakeMicrophone>(), std::make_unique<ManualTimer>(),
      []() -> std::filesystem::path { throw std::runtime_error("no Application Support"); });
  EXPECT_THROW(recorder->start(), std::runtime_error);
  // The recorder does not create a missing folder; the attempt to create its file there fails with
  // a system error.
  recorder = std::make_unique<VoiceRecorder>(std::make_unique<FakeMicrophone>(),
                                             std::make_unique<ManualTimer>(),
                                             [this] { return folder / "missing"; });
  EXPECT_THROW(recorder->start(), std::system_error);
  EXPECT_FALSE(recorder->isRecording());
}

// At twelve seconds the recording stops by itself and is kept; a failing microphone ends it
// without a recording, leaving the file.
TEST_F(VoiceRecorderTest, EndsByItselfAtTwelveSecondsOrOnAFailure) {
  const auto full = startRecording();
  // Offers 1300 blocks. The recorder stops the microphone at 12 s, after 1200 of them, and the
  // loop in capture() ends there.
  microphone->capture(13.0);
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(microphone->isCapturing());
  EXPECT_FALSE(timer->isRunning());
  EXPECT_DOUBLE_EQ(recorder->duration(), 12.0);
  EXPECT_EQ(recorder->recordedURL(), url(full));
  // A 44-byte header and 576,000 mono frames of two bytes each, 1,152,044 bytes in all.
  EXPECT_EQ(std::filesystem::file_size(full), 44u + 12 * 48000 * 2);

  // One length below the three-second minimum and one above, to show that a failure is treated
  // alike in both cases.
  for (double seconds : {2.0, 4.0}) {
    const auto failed = startRecording();
    microphone->capture(seconds);
    microphone->fail();
    EXPECT_FALSE(recorder->isRecording()) << seconds;
    EXPECT_TRUE(recorder->recordedURL().isEmpty()) << seconds;
    EXPECT_TRUE(std::filesystem::exists(failed)) << seconds;
    EXPECT_DOUBLE_EQ(recorder->duration(), seconds) << seconds;
  }
}

// Each tick shows the time recorded and the level of the input since the previous tick, until
// the recording ends.
TEST_F(VoiceRecorderTest, MetersEveryTick) {
  recorder->start();
  struct Step {
    double seconds;
    std::int16_t amplitude;
    double expectedDuration;
  };
  // The second step is about ten times quieter than the first, near -20 dB. If the meter still
  // included samples from before the previous tick, its level would come out too high. Durations
  // add up: 0.05 + 0.05 + 1.0 = 1.10 s.
  for (const Step &step : {Step{0.05, 32767, 0.05}, Step{0.05, 3277, 0.10}, Step{1.0, 0, 1.10}}) {
    microphone->capture(step.seconds, step.amplitude);
    timer->tick();
    EXPECT_NEAR(recorder->duration(), step.expectedDuration, 1e-9);
    // Silence has no finite logarithm, so -160 dB stands for it.
    const double power = step.amplitude == 0 ? -160 : 20 * std::log10(step.amplitude / 32768.0);
    EXPECT_NEAR(recorder->level(), VoiceRecorder::meterLevel(power), 1e-9) << step.amplitude;
  }
  recorder->stop(false);
  // A late tick must not raise the level again after the end.
  timer->tick();
  EXPECT_EQ(recorder->level(), 0);
}

TEST(VoiceRecorderLevel, MapsDecibelsToTheLevelBars) {
  struct Case {
    double decibels;
    double level;
  };
  // The finite values up to 0 dB follow 10^(dB / 34), so each 34 dB less leaves a tenth: -34 gives
  // 0.1 and -68 gives 0.01. Anything above 0 dB is held at 1, and minus infinity gives 0.
  for (const Case &c : {Case{0, 1}, Case{6, 1}, Case{-34, 0.1}, Case{-68, 0.01},
                        Case{-120, 2.95521e-4}, Case{-160, 1.96842e-5}, Case{-INFINITY, 0}}) {
    EXPECT_NEAR(VoiceRecorder::meterLevel(c.decibels), c.level, 1e-9) << c.decibels;
  }
}

} // namespace

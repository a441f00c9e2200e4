/*
 * Runs AudioPreprocessor on files written into a temporary folder and checks the clip and report
 * that come back, or the kind of error thrown. The fixture points XDG_DATA_HOME into that folder,
 * so the clips land in a Working folder below it and not in the user's own data. Inputs are tones,
 * speech or ffmpeg conversions whose lengths and amplitudes let duration and peak alone show which
 * samples were used. expectClip reads a written clip back twice, as raw header bytes and through
 * the decoder, while failureKind turns a refusal into a value the tables can compare.
 */
#include "Talvoro/Intake/AudioPreprocessor.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "tests/Qwen3TTS/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Kind = AudioPreprocessorError::Kind;

// Steps of 0.2, 0.5 and 0.8 in amplitude at 2.5 s and 9 s, 12 s in all, at the clip rate: the
// report's input peak tells which part was kept.
std::vector<float> steppedTone() {
  std::vector<float> samples = fixtures::tone(288000, 200, 24000, 1.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] *= i < 60000 ? 0.2f : i < 216000 ? 0.5f : 0.8f;
  }
  return samples;
}

class AudioPreprocessorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The value is copied before setenv replaces it; TearDown needs it to tell a variable that was
    // set from one that was absent.
    if (const char *value = std::getenv("XDG_DATA_HOME")) {
      savedDataHome_ = value;
    }
    setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    if (savedDataHome_) {
      setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  fs::path file(const std::string &name) const { return folder_ / name; }
  fs::path workingFolder() const { return folder_.path() / "data" / "Talvoro" / "Working"; }

  // Other exception types pass through and fail the test. When nothing is thrown, ADD_FAILURE has
  // already failed the test, so the kind returned last only satisfies the return type, even for a
  // row that expects conversionFailed.
  static Kind failureKind(const fs::path &source) {
    try {
      AudioPreprocessor::prepare(source, true, std::nullopt);
    } catch (const AudioPreprocessorError &error) {
      return error.kind();
    }
    ADD_FAILURE() << source << " was prepared";
    return Kind::conversionFailed;
  }

  fixtures::TemporaryFolder folder_;
  std::optional<std::string> savedDataHome_;
};

// The written clip: a mono 32-bit float WAV at 24 kHz holding exactly the prepared samples.
void expectClip(const PreparedReference &reference) {
  std::ifstream in(reference.url, std::ios::binary);
  // Zero-filled, so a file shorter than 44 bytes leaves zeros behind and fails the checks below.
  std::string header(44, '\0');
  in.read(header.data(), 44);
  // Reads a little-endian number of `size` bytes. 24000 is stored as C0 5D 00 00, giving 192 + 93
  // * 256. The cast to unsigned char comes first because a negative char such as C0 would
  // otherwise spread its sign over the upper bits.
  const auto field = [&header](std::size_t offset, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[offset + i]))
               << (8 * i);
    }
    return value;
  };
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  // The format chunk must follow the RIFF header directly, or the fixed offsets below would read
  // other data.
  EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(field(20, 2), 3u); // IEEE float
  EXPECT_EQ(field(22, 2), 1u); // one channel
  EXPECT_EQ(field(24, 4), 24000u);
  EXPECT_EQ(field(34, 2), 32u);
  qwen3tts::AudioFileDecoder decoder(reference.url);
  EXPECT_EQ(decoder.sampleRate(), 24000);
  const auto samples = decoder.readAll();
  // The report must describe the file as written: its duration is the sample count divided by the
  // rate, so 48000 samples are 2 s.
  EXPECT_DOUBLE_EQ(static_cast<double>(samples.size()) / 24000, reference.report.duration);
  EXPECT_FLOAT_EQ(static_cast<float>(fixtures::peak(samples)), reference.report.outputPeak);
}

TEST_F(AudioPreprocessorTest, TurnsRecordingsAndVideosIntoAReferenceClip) {
  // One spoken passage feeds each row. The first plays it twice and cuts at 10 s; in the last,
  // -shortest ends the otherwise endless test picture together with the speech.
  const auto spoken = fixtures::speech(file("speech.wav"), fixtures::englishText);
  const auto source = fixtures::quoted(spoken);
  const struct {
    const char *name;
    std::string arguments;
  } cases[] = {
      {"stereo48.wav", "-stream_loop 1 -i " + source + " -t 10 -ac 2 -ar 48000"},
      {"speech.ogg", "-i " + source + " -c:a libvorbis"},
      {"speech.mp4", "-f lavfi -i testsrc=size=64x48:rate=10 -i " + source +
                         " -shortest -c:v mpeg4 -c:a aac -ac 2 -ar 44100"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto input = fixtures::ffmpeg(row.arguments, file(row.name));
    const auto reference = AudioPreprocessor::prepare(input, true, std::nullopt);
    EXPECT_EQ(reference.url.parent_path(), workingFolder());
    const std::string name = reference.url.filename().string();
    // 10 characters of prefix, 36 of UUID and 4 of extension. This is an ASSERT because substr(46)
    // throws on a name shorter than that.
    ASSERT_EQ(name.size(), 50u);
    EXPECT_EQ(name.substr(0, 10), "reference-");
    EXPECT_EQ(name.substr(46), ".wav");
    const auto id = UUID::fromString(name.substr(10, 36));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->uuidString(), name.substr(10, 36)); // upper case
    EXPECT_GT(reference.report.duration, 4.0);
    EXPECT_LE(reference.report.duration, 12.0);
    // The three sources differ in channels, rate and codec, yet end at the same peak.
    EXPECT_NEAR(reference.report.outputPeak, 0.92, 0.01);
    expectClip(reference);
  }
}

TEST_F(AudioPreprocessorTest, KeepsThePreferredRangeWhenItSelectsAnything) {
  fixtures::writeWAV(file("stepped.wav"), steppedTone(), 24000, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Expected durations follow from clamping the range to the 12 s file: {9, 30} leaves 12 - 9 = 3
  // s, and {-3, 2} starts at 0 and leaves 2 s. A start that is not a number also counts as 0.
  // Where nothing remains (after the end, empty, reversed), the whole file is used and its peak is
  // the 0.8 of the last step.
  const struct {
    const char *name;
    std::optional<TimeRange> range;
    double duration;
    float inputPeak;
  } cases[] = {
      {"none", std::nullopt, 12, 0.8f},
      {"2.5 to 9.0 s", TimeRange{2.5, 9.0}, 6.5, 0.5f},
      {"after the end", TimeRange{13, 20}, 12, 0.8f},
      {"a negative start", TimeRange{-3, 2}, 2, 0.2f},
      {"past the end", TimeRange{9, 30}, 3, 0.8f},
      {"empty", TimeRange{5, 5}, 12, 0.8f},
      {"reversed", TimeRange{9, 2.5}, 12, 0.8f},
      {"an undefined start", TimeRange{nan, 2}, 2, 0.2f},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto reference = AudioPreprocessor::prepare(file("stepped.wav"), false, row.range);
    EXPECT_DOUBLE_EQ(reference.report.duration, row.duration);
    // The peak tells ranges apart that a duration could not: 2.5 to 9.0 s gives 0.5 only if no
    // sample of the 0.8 step slips in.
    EXPECT_NEAR(reference.report.inputPeak, row.inputPeak, 1e-3);
  }
}

TEST_F(AudioPreprocessorTest, ALongSpeechFileGivesAtMostTwelveSeconds) {
  const auto spoken = fixtures::speech(file("speech.wav"), fixtures::englishText);
  // -stream_loop 4 plays the speech five times in all, and -t cuts the result at 30 s.
  const auto input = fixtures::ffmpeg("-stream_loop 4 -i " + fixtures::quoted(spoken) + " -t 30",
                                      file("long.wav"));
  const auto reference = AudioPreprocessor::prepare(input, true, std::nullopt);
  // The lower bound shows that the clip comes close to the limit and is not merely a short piece.
  EXPECT_GT(reference.report.duration, 10.0);
  EXPECT_LE(reference.report.duration, 12.0);
}

// A tone of two seconds at 200 s, after the three minutes a sample is made from.
void writeLateTone(const fs::path &file) {
  constexpr int rate = 8000;
  // The silence fills 1,616,000 samples and the tone begins at 1,600,000, well past the 1,440,000
  // that make up three minutes.
  std::vector<float> samples(202 * rate, 0.0f);
  const std::vector<float> tone = fixtures::tone(2 * rate, 200, rate, 0.5f);
  std::copy(tone.begin(), tone.end(), samples.begin() + 200 * rate);
  fixtures::writeWAV(file, samples, rate, 1, false);
}

TEST_F(AudioPreprocessorTest, OnlyTheFirstThreeMinutesOfAFileAreUsed) {
  writeLateTone(file("late.wav"));
  // Had the tone been reached, prepare would have had sound to work with; noClearVoice shows that
  // only the silence was seen.
  EXPECT_EQ(failureKind(file("late.wav")), Kind::noClearVoice);
}

TEST_F(AudioPreprocessorTest, TellsWhetherAFileGoesOnPastThreeMinutes) {
  writeLateTone(file("late.wav"));
  // Exactly 180 s, the longest file that does not count as clipped. It is silent, so length alone
  // decides.
  fixtures::writeWAV(file("exact.wav"), std::vector<float>(180 * 8000, 0.0f), 8000, 1, false);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is read. An unreadable file must answer false instead of throwing.
  std::ofstream(file("text.wav")) << "not audio";
  const std::pair<const char *, bool> cases[] = {
      {"late.wav", true}, {"exact.wav", false}, {"text.wav", false}};
  for (const auto &[name, clipped] : cases) {
    EXPECT_EQ(AudioPreprocessor::isClipped(file(name)), clipped) << name;
  }
}

TEST_F(AudioPreprocessorTest, EveryCallWritesANewClip) {
  fixtures::writeWAV(file("tone.wav"), fixtures::tone(48000, 200, 24000, 0.5f), 24000, 1);
  const auto first = AudioPreprocessor::prepare(file("tone.wav"), true, std::nullopt);
  const auto second = AudioPreprocessor::prepare(file("tone.wav"), true, std::nullopt);
  EXPECT_NE(first.url, second.url);
  // The first clip must outlive the second call, since its caller may still hold the URL.
  EXPECT_TRUE(fs::exists(first.url));
  EXPECT_TRUE(fs::exists(second.url));
  EXPECT_EQ(first.report, second.report);
}

TEST_F(AudioPreprocessorTest, RefusesFilesWithoutAClearVoice) {
  std::ofstream(file("text.wav")) << "These are words in a text file, not audio.\n";
  fixtures::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4", file("video.mp4"));
  fixtures::writeWAV(file("nothing.wav"), {}, 24000, 1);
  fixtures::writeWAV(file("silence.wav"), std::vector<float>(5 * 24000, 0.0f), 24000, 1);
  // One sample less than 0.8 s, which is 19200 samples at 24 kHz; the last check of this test
  // takes the other side of that limit.
  fixtures::writeWAV(file("short.wav"), fixtures::tone(19199, 200, 24000, 0.5f), 24000, 1);
  // Long enough, but at an amplitude of 0.0003, about -70 dB below full scale, too quiet to count
  // as a voice.
  fixtures::writeWAV(file("whisper.wav"), fixtures::tone(48000, 200, 24000, 0.0003f), 24000, 1);
  const struct {
    const char *name;
    Kind kind;
  } cases[] = {
      {"text.wav", Kind::unsupportedAudio},    {"video.mp4", Kind::unsupportedAudio},
      {"missing.wav", Kind::unsupportedAudio}, {"nothing.wav", Kind::conversionFailed},
      {"silence.wav", Kind::noClearVoice},     {"short.wav", Kind::noClearVoice},
      {"whisper.wav", Kind::noClearVoice},
  };
  for (const auto &row : cases) {
    EXPECT_EQ(failureKind(file(row.name)), row.kind) << row.name;
  }
  // Refusals must leave no clip behind. The folder may not exist at all, and exists() is asked
  // first because is_empty() throws on a missing path.
  EXPECT_FALSE(fs::exists(workingFolder()) && !fs::is_empty(workingFolder()));

  // Exactly 0.8 s is enough.
  fixtures::writeWAV(file("just.wav"), fixtures::tone(19200, 200, 24000, 0.5f), 24000, 1);
  EXPECT_DOUBLE_EQ(AudioPreprocessor::prepare(file("just.wav"), true, std::nullopt).report.duration,
                   0.8);
}

TEST_F(AudioPreprocessorTest, ErrorsCarryTheirMessages) {
  const struct {
    Kind kind;
    const char *message;
  } cases[] = {
      {Kind::unsupportedAudio, "This audio file cannot be read."},
      {Kind::conversionFailed, "Talvoro could not prepare this recording."},
      {Kind::noClearVoice, "No clear voice was found in this sample. Choose a passage with one "
                           "person speaking; background noise is fine, but music-only audio "
                           "cannot be cloned."},
  };
  for (const auto &row : cases) {
    // EXPECT_STREQ compares characters, not pointers. The temporary error lives to the end of the
    // statement, so its what() stays valid.
    EXPECT_STREQ(AudioPreprocessorError(row.kind).what(), row.message);
  }
}

TEST_F(AudioPreprocessorTest, TheWorkingFolderIsCreatedPrivate) {
  const auto folder = AudioPreprocessor::workingDirectory();
  EXPECT_EQ(folder, workingFolder());
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, which must give access
  // to the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // A second call finds the folder already there and must return the same path.
  EXPECT_EQ(AudioPreprocessor::workingDirectory(), folder);

  // A relative XDG_DATA_HOME is ignored: the home folder's data folder stands in.
  setenv("XDG_DATA_HOME", "relative", 1);
  const char *home = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> savedHome =
      home ? std::optional<std::string>(home) : std::nullopt;
  setenv("HOME", (folder_.path() / "home").c_str(), 1);
  // A failing EXPECT does not leave the test, so HOME is still restored below; TearDown restores
  // XDG_DATA_HOME.
  EXPECT_EQ(AudioPreprocessor::workingDirectory(),
            folder_.path() / "home" / ".local" / "share" / "Talvoro" / "Working");
  if (savedHome) {
    setenv("HOME", savedHome->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

} // namespace

/*
 * Writes audio files of many kinds, decodes them to mono floats and compares the samples, their
 * number or the kind of error with what was written. Most tests go through decode, which opens a
 * decoder and reads it to the end, while failureKind turns an expected exception into its kind.
 * All tests share one folder with a synthesised speech.wav, created before the first test and
 * deleted after the last. That file serves as the reference, so tests write under other names.
 */
#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include "tests/Qwen3TTS/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

namespace {

namespace fs = std::filesystem;
using qwen3tts::AudioFileDecoder;
using qwen3tts::AudioFileDecoderError;
using qwen3tts::ChannelSelection;
using Kind = AudioFileDecoderError::Kind;
using Options = AudioFileDecoder::Options;

// Default options name no sample rate, so the samples then come at the file's own rate.
std::vector<float> decode(const fs::path &file, const Options &options = {}) {
  AudioFileDecoder decoder(file, options);
  return decoder.readAll();
}

Options atRate(int rate) {
  Options options;
  options.sampleRate = rate;
  return options;
}

// Normalised correlation at lag 0 over the common length.
double correlation(std::span<const float> a, std::span<const float> b) {
  const std::size_t count = std::min(a.size(), b.size());
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The default asks for a rate of 24000, so most failing files are opened with a conversion
// requested. Exceptions of another type are not caught and fail the test.
Kind failureKind(const fs::path &file, const Options &options = atRate(24000)) {
  try {
    decode(file, options);
  } catch (const AudioFileDecoderError &error) {
    return error.kind();
  }
  // The test is already marked as failed here, and the value below only satisfies the return type.
  ADD_FAILURE() << file << " decoded without an error";
  return Kind::readFailed;
}

class AudioFileDecoderTest : public ::testing::Test {
protected:
  // Runs once for the whole suite, because synthesising the speech for every test would be
  // wasteful. The static pointer is valid only between this call and TearDownTestSuite, and file()
  // depends on it.
  static void SetUpTestSuite() {
    folder_ = new fixtures::TemporaryFolder;
    fixtures::speech(*folder_ / "speech.wav", fixtures::englishText);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path file(const std::string &name) { return *folder_ / name; }
  static fs::path speechFile() { return file("speech.wav"); }

private:
  static inline fixtures::TemporaryFolder *folder_ = nullptr;
};

TEST_F(AudioFileDecoderTest, EveryContainerAndCodecDecodesInStepWithTheWAV) {
  const auto reference = decode(speechFile(), atRate(24000));
  // At least five seconds of sound are needed for the comparisons below to mean much.
  ASSERT_GT(reference.size(), 24000u * 5);
  const struct {
    const char *name;
    const char *arguments;
  } cases[] = {
      {"stereo48.wav", "-ac 2 -ar 48000"},
      {"speech.ogg", "-c:a libvorbis"},
      {"speech.mp3", "-c:a libmp3lame -b:a 64k"},
      {"speech.flac", "-c:a flac"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const auto path = fixtures::ffmpeg("-i " + fixtures::quoted(speechFile()) + " " + row.arguments,
                                       file(row.name));
    AudioFileDecoder decoder(path, atRate(24000));
    EXPECT_EQ(decoder.sampleRate(), 24000);
    const auto samples = decoder.readAll();
    // Lossy codecs may pad the ends, so the length may differ by 2400 samples, which is 0.1 s at
    // 24 kHz.
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 2400);
    EXPECT_GT(correlation(samples, reference), 0.95);
  }
}

TEST_F(AudioFileDecoderTest, AVideoFileGivesItsAudioStream) {
  // The test picture has no end of its own, so -shortest stops the video where the speech stops.
  const auto video = fixtures::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -i " +
                                          fixtures::quoted(speechFile()) +
                                          " -shortest -c:v mpeg4 -c:a aac -ac 2 -ar 44100",
                                      file("speech.mp4"));
  const auto reference = decode(speechFile(), atRate(24000));
  const auto samples = decode(video, atRate(24000));
  EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(reference.size()), 2400);
  EXPECT_GT(correlation(samples, reference), 0.95);
}

TEST_F(AudioFileDecoderTest, ChannelsBecomeOneByMeanOrByTheFirst) {
  const auto loud = fixtures::tone(4800, 440, 48000, 0.8f);
  const std::vector<float> quiet(loud.size(), 0.0f);
  const struct {
    const std::vector<float> *left;
    const std::vector<float> *right;
    ChannelSelection selection;
    double peak;
  } cases[] = {
      {&loud, &quiet, ChannelSelection::mixDown, 0.4},
      {&loud, &loud, ChannelSelection::mixDown, 0.8},
      {&loud, &quiet, ChannelSelection::first, 0.8},
      {&quiet, &loud, ChannelSelection::first, 0.0},
  };
  for (const auto &row : cases) {
    fixtures::writeWAV(file("channels.wav"), fixtures::stereo(*row.left, *row.right), 48000, 2);
    Options options;
    options.channels = row.selection;
    const auto samples = decode(file("channels.wav"), options);
    ASSERT_EQ(samples.size(), loud.size());
    EXPECT_NEAR(fixtures::peak(samples), row.peak, 1e-4);
  }
}

TEST_F(AudioFileDecoderTest, ResamplesTenSecondsOfFortyEightKilohertzToExactlyTheFrames) {
  const auto channel = fixtures::tone(480000, 300, 48000, 0.5f);
  fixtures::writeWAV(file("ten.wav"), fixtures::stereo(channel, channel), 48000, 2, false);
  AudioFileDecoder decoder(file("ten.wav"), atRate(24000));
  const auto samples = decoder.readAll();
  // Half of 480000 frames, with none lost or added at the ends by the resampler.
  EXPECT_EQ(samples.size(), 240000u);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so the level is kept too.
  EXPECT_NEAR(fixtures::rms(samples), 0.5 / std::sqrt(2.0), 1e-3);
}

TEST_F(AudioFileDecoderTest, WithoutATargetRateTheSamplesPassUnchanged) {
  const auto written = fixtures::tone(1000, 440, 44100, 0.7f);
  fixtures::writeWAV(file("native.wav"), written, 44100, 1);
  AudioFileDecoder decoder(file("native.wav"));
  EXPECT_EQ(decoder.sampleRate(), 44100);
  // Compared exactly, so neither scaling nor rounding may touch the samples on this path.
  EXPECT_EQ(decoder.readAll(), written);
}

TEST_F(AudioFileDecoderTest, KeepsExactlyTheFramesOfTheRange) {
  // Each sample of the ramp has its own value, so a range that is off by a single frame fails.
  std::vector<float> ramp(24000);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i) / 24000;
  }
  fixtures::writeWAV(file("ramp.wav"), ramp, 24000, 1);
  const struct {
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::size_t first;
    std::size_t count;
  } cases[] = {
      {0, std::nullopt, 0, 24000}, {1000, 5000, 1000, 4000}, {23000, 30000, 23000, 1000},
      {24000, std::nullopt, 0, 0}, {30000, 40000, 0, 0},     {5000, 5000, 0, 0},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.start);
    Options options;
    options.startFrame = row.start;
    options.endFrame = row.end;
    const auto samples = decode(file("ramp.wav"), options);
    const auto expected = std::span<const float>(ramp).subspan(row.first, row.count);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), expected.begin(), expected.end()));
  }

  // Resampled, the range is the same slice of the whole stream.
  fixtures::writeWAV(file("tone48.wav"), fixtures::tone(96000, 440, 48000, 0.5f), 48000, 1);
  const auto whole = decode(file("tone48.wav"), atRate(24000));
  Options options = atRate(24000);
  // The range counts frames at the output rate. These 20000 frames of the 48000 that come out
  // correspond to 20000 to 60000 in the 48 kHz file.
  options.startFrame = 10000;
  options.endFrame = 30000;
  const auto part = decode(file("tone48.wav"), options);
  const auto expected = std::span<const float>(whole).subspan(10000, 20000);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin(), expected.end()));
}

TEST_F(AudioFileDecoderTest, RefusesMoreFramesThanTheLimit) {
  fixtures::writeWAV(file("second.wav"), fixtures::tone(24000, 440, 24000, 0.5f), 24000, 1);
  const struct {
    std::uint64_t start;
    std::uint64_t limit;
    // The limit applies to the frames that remain after the start, and reaching it exactly is
    // allowed: from 1000 on there are 23000 frames, so 23000 passes and 22999 is refused.
    bool refused;
  } cases[] = {{0, 24000, false}, {0, 23999, true}, {1000, 23000, false}, {1000, 22999, true}};
  for (const auto &row : cases) {
    Options options;
    options.startFrame = row.start;
    options.maximumFrames = row.limit;
    if (row.refused) {
      EXPECT_EQ(failureKind(file("second.wav"), options), Kind::tooLong);
    } else {
      EXPECT_EQ(decode(file("second.wav"), options).size(), row.limit);
    }
  }
}

TEST_F(AudioFileDecoderTest, NonFiniteSamplesBecomeZero) {
  auto written = fixtures::tone(4800, 440, 24000, 0.5f);
  const std::size_t damaged[] = {100, 2000, 3000};
  written[damaged[0]] = std::numeric_limits<float>::quiet_NaN();
  written[damaged[1]] = std::numeric_limits<float>::infinity();
  written[damaged[2]] = -std::numeric_limits<float>::infinity();
  fixtures::writeWAV(file("damaged.wav"), written, 24000, 1);
  const auto samples = decode(file("damaged.wav"));
  ASSERT_EQ(samples.size(), written.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool wasDamaged =
        std::find(std::begin(damaged), std::end(damaged), i) != std::end(damaged);
    // Only the damaged samples change, and their neighbours keep their exact values.
    EXPECT_EQ(samples[i], wasDamaged ? 0.0f : written[i]) << i;
  }
  // Resampling spreads nothing non-finite either.
  const auto resampled = decode(file("damaged.wav"), atRate(16000));
  EXPECT_TRUE(
      std::all_of(resampled.begin(), resampled.end(), [](float v) { return std::isfinite(v); }));
}

TEST_F(AudioFileDecoderTest, DeliversALongFileInSmallPieces) {
  const auto path = fixtures::ffmpeg("-f lavfi -i sine=frequency=300:sample_rate=48000:duration=30",
                                     file("long.wav"));
  AudioFileDecoder decoder(path, atRate(24000));
  std::size_t total = 0;
  std::size_t largest = 0;
  // An empty chunk marks the end of the stream, so none may be empty before that.
  for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
    total += chunk.size();
    largest = std::max(largest, chunk.size());
  }
  // Thirty seconds at 24 kHz. No chunk may exceed one second of it, so memory use need not grow
  // with the length of the file.
  EXPECT_EQ(total, 720000u);
  EXPECT_LE(largest, 24000u);
}

TEST_F(AudioFileDecoderTest, KeepsWhatPrecedesATruncation) {
  const auto bytes = [] {
    std::ifstream in(speechFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(file("half.wav"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const auto whole = decode(speechFile());
  const auto half = decode(file("half.wav"));
  // The header lies wholly in the kept half, so the file holds slightly less than half of the
  // samples, and the tolerance covers that.
  EXPECT_NEAR(static_cast<double>(half.size()), whole.size() / 2.0, 100);
  EXPECT_TRUE(std::equal(half.begin(), half.end(), whole.begin()));
}

TEST_F(AudioFileDecoderTest, RefusesWhatIsNotReadableAudio) {
  std::ofstream(file("text.wav")) << "just some words, not audio\n";
  // Opening the stream is enough to create the file, which stays at zero bytes.
  std::ofstream(file("empty.wav")).flush();
  fs::create_directory(file("folder.wav"));
  {
    const auto bytes = [] {
      std::ifstream in(file("speech.wav"), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Twenty bytes hold the 12-byte RIFF header and one 8-byte chunk header, but none of that
    // chunk's contents.
    std::ofstream(file("header.wav"), std::ios::binary) << bytes.substr(0, 20);
  }
  fixtures::writeWAV(file("nochannels.wav"), std::vector<float>(8, 0.1f), 48000, 0);
  fixtures::writeWAV(file("hugerate.wav"), std::vector<float>(48000, 0.1f), 2147483647, 1);
  // With 200 channels, the 2000 values make just ten frames.
  fixtures::writeWAV(file("manychannels.wav"), std::vector<float>(2000, 0.1f), 48000, 200);
  // Has a video stream and no audio, so the container opens but offers nothing to decode.
  fixtures::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4", file("silent.mp4"));
  // Files that name other files: a playlist and a concatenation list, both pointing at a readable
  // WAV beside them.
  std::ofstream(file("list.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nspeech.wav\n"
                                      "#EXT-X-ENDLIST\n";
  // The name ends in .wav although the content is a list, so the refusal cannot rest on the
  // extension. If the decoder followed either list it would find good audio, and failureKind would
  // report the missing error.
  std::ofstream(file("list.wav")) << "ffconcat version 1.0\nfile speech.wav\n";
  // The last two files have a well-formed layout and fail later, at the conversion to 24 kHz mono,
  // hence the other kind.
  const struct {
    const char *name;
    Kind kind;
  } cases[] = {
      {"text.wav", Kind::unreadable},
      {"empty.wav", Kind::unreadable},
      {"missing.wav", Kind::unreadable},
      {"folder.wav", Kind::unreadable},
      {"header.wav", Kind::unreadable},
      {"nochannels.wav", Kind::unreadable},
      {"silent.mp4", Kind::unreadable},
      {"list.m3u8", Kind::unreadable},
      {"list.wav", Kind::unreadable},
      {"hugerate.wav", Kind::conversionFailed},
      {"manychannels.wav", Kind::conversionFailed},
  };
  for (const auto &row : cases) {
    EXPECT_EQ(failureKind(file(row.name)), row.kind) << row.name;
  }
}

TEST_F(AudioFileDecoderTest, DamagedFilesGiveAudioOrAnErrorNeverACrash) {
  fixtures::ffmpeg("-i " + fixtures::quoted(speechFile()) + " -c:a libvorbis", file("source.ogg"));
  fixtures::ffmpeg("-i " + fixtures::quoted(speechFile()) + " -c:a aac", file("source.m4a"));
  // The fixed seed makes the same damage on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const char *name : {"speech.wav", "source.ogg", "source.m4a"}) {
    std::ifstream in(file(name), std::ios::binary);
    const std::string original(std::istreambuf_iterator<char>(in), {});
    for (int variant = 0; variant < 8; ++variant) {
      std::string bytes = original;
      std::uniform_int_distribution<std::size_t> offset(0, bytes.size() - 1);
      for (int flip = 0; flip < 40; ++flip) {
        // Overwrites bytes in place, so the length stays the same. Offsets range over the whole
        // file and may hit headers as well as sound.
        bytes[offset(random)] = static_cast<char>(random());
      }
      // The name has no extension, so the format has to be recognised from the damaged content
      // itself.
      std::ofstream(file("damaged"), std::ios::binary) << bytes;
      try {
        const auto samples = decode(file("damaged"), atRate(24000));
        // Decoding may succeed or throw the decoder's own error. Samples that do come back must be
        // finite, and an exception of another type fails the test.
        EXPECT_TRUE(
            std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); }));
      } catch (const AudioFileDecoderError &) {
      }
    }
  }
}

} // namespace

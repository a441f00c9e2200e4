/*
 * Checks saveAudioArray and loadAudioArray against raw bytes as well as against each other. The
 * tests of writing save an array in a temporary folder and inspect the file at fixed offsets; most
 * tests of reading assemble a file with wavFile, store it with writeBytes and load it. A mistake
 * shared by writer and reader would pass the round trip, but not these byte checks. Where the sign
 * of a zero or the last bit matters, samples are compared as bit patterns.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qwen3tts::AudioFileDecoderError;
using qwen3tts::AudioUtilsError;
using qwen3tts::loadAudioArray;
using qwen3tts::saveAudioArray;

std::vector<std::uint8_t> fileBytes(const fs::path &file) {
  std::ifstream stream(file, std::ios::binary);
  // Stream buffer iterators take every byte, with no whitespace skipped. A file that cannot be
  // opened gives an empty vector, so callers check the size before they index.
  return {std::istreambuf_iterator<char>(stream), {}};
}

void writeBytes(const fs::path &file, const std::vector<std::uint8_t> &bytes) {
  // Truncating matters where a test reuses one path: no bytes of a longer earlier case may remain.
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32At(const std::vector<std::uint8_t> &bytes, std::size_t at) {
  std::uint32_t value = 0;
  // memcpy allows offsets that are not multiples of four, such as 46. The value is read in host
  // order, so the expected numbers hold on a little-endian machine. The caller makes sure that
  // four bytes exist at `at`.
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

std::uint16_t u16At(const std::vector<std::uint8_t> &bytes, std::size_t at) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

std::string textAt(const std::vector<std::uint8_t> &bytes, std::size_t at) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// A plain WAV file of interleaved frames as `data` holds them.
std::vector<std::uint8_t> wavFile(std::uint16_t formatTag, std::uint16_t channels,
                                  std::uint32_t rate, std::uint16_t bits,
                                  const std::vector<std::uint8_t> &data) {
  std::vector<std::uint8_t> bytes;
  const auto text = [&](const char *tag) { bytes.insert(bytes.end(), tag, tag + 4); };
  // Appends the lowest `size` bytes, low byte first, so one helper serves both the 2-byte and the
  // 4-byte fields.
  const auto number = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  // Bytes per frame: 2 channels of 16 bits give 4. Zero channels give 0, which lets the
  // damaged-file cases build such a header without failing here.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  text("RIFF");
  // The sizes always match `data`; tests that need a file cut short remove bytes afterwards.
  number(static_cast<std::uint32_t>(36 + data.size()), 4);
  text("WAVE");
  text("fmt ");
  number(16, 4);
  number(formatTag, 2);
  number(channels, 2);
  number(rate, 4);
  number(rate * align, 4);
  number(align, 2);
  number(bits, 2);
  text("data");
  number(static_cast<std::uint32_t>(data.size()), 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// Keeps the host's byte order, which is what a WAV file needs on a little-endian machine: the
// 16-bit value 16384 becomes the bytes 0x00, 0x40.
template <class T> std::vector<std::uint8_t> asBytes(const std::vector<T> &values) {
  const auto *first = reinterpret_cast<const std::uint8_t *>(values.data());
  return std::vector<std::uint8_t>(first, first + values.size() * sizeof(T));
}

// Comparing floats with == would take 0.0 and -0.0 for equal; their bit patterns differ.
std::vector<std::uint32_t> bitsOf(const std::vector<float> &values) {
  std::vector<std::uint32_t> bits;
  for (const float value : values) {
    bits.push_back(std::bit_cast<std::uint32_t>(value));
  }
  return bits;
}

TEST(AudioUtils, WavRoundTripIsBitExact) {
  const TemporaryFolder folder;
  const fs::path file = folder.path() / "take.wav";
  // Values beyond 1 would expose clamping or a detour through integers, the smallest denormal a
  // flush to zero, and -0.0 a lost sign.
  const std::vector<float> samples = {0.0f,
                                      -0.0f,
                                      1.5f,
                                      -2.75f,
                                      0.123456789f,
                                      -1.0f,
                                      std::numeric_limits<float>::denorm_min(),
                                      std::numeric_limits<float>::min(),
                                      std::numeric_limits<float>::max(),
                                      -std::numeric_limits<float>::max()};
  saveAudioArray(nd::array(samples, {static_cast<std::int64_t>(samples.size())}), 24000, file);

  const auto [rate, audio] = loadAudioArray(file);
  EXPECT_EQ(rate, 24000);
  ASSERT_EQ(audio.shape(), nd::Shape{static_cast<std::int64_t>(samples.size())});
  EXPECT_EQ(audio.dtype(), nd::DType::float32);
  EXPECT_EQ(bitsOf(audio.toVector<float>()), bitsOf(samples));
}

TEST(AudioUtils, WritesAMonoIeeeFloatWavHeader) {
  const TemporaryFolder folder;
  const fs::path file = folder.path() / "take.wav";
  saveAudioArray(nd::array({0.25f, -0.5f, 1.0f}), 24000, file);

  const std::vector<std::uint8_t> bytes = fileBytes(file);
  // The header is 12 bytes of RIFF and WAVE, 26 of format chunk, 12 of fact chunk and 8 of data
  // header, 58 in all; three floats add 12. This is an ASSERT because the reads below do not check
  // their offsets.
  ASSERT_EQ(bytes.size(), 58u + 12u);
  EXPECT_EQ(textAt(bytes, 0), "RIFF");
  EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(textAt(bytes, 8), "WAVE");
  EXPECT_EQ(textAt(bytes, 12), "fmt ");
  // 18 is the 16 basic bytes plus the 2-byte extension size checked at offset 36.
  EXPECT_EQ(u32At(bytes, 16), 18u);
  EXPECT_EQ(u16At(bytes, 20), 3); // IEEE float
  EXPECT_EQ(u16At(bytes, 22), 1); // channels
  EXPECT_EQ(u32At(bytes, 24), 24000u);
  EXPECT_EQ(u32At(bytes, 28), 96000u); // bytes per second
  EXPECT_EQ(u16At(bytes, 32), 4);      // bytes per frame
  EXPECT_EQ(u16At(bytes, 34), 32);     // bits per sample
  EXPECT_EQ(u16At(bytes, 36), 0);      // no format extension
  EXPECT_EQ(textAt(bytes, 38), "fact");
  // The fact chunk's tag is at 38 and its own size at 42, so its frame count starts at 46.
  EXPECT_EQ(u32At(bytes, 46), 3u); // frames
  EXPECT_EQ(textAt(bytes, 50), "data");
  EXPECT_EQ(u32At(bytes, 54), 12u);
  EXPECT_EQ(bitsOf({0.25f, -0.5f, 1.0f}),
            (std::vector<std::uint32_t>{u32At(bytes, 58), u32At(bytes, 62), u32At(bytes, 66)}));
}

// The transposed view is the case where memory order and logical order may differ: [[1, 2], [3,
// 4]] must come out as 1, 3, 2, 4. The bfloat16 and int32 values are exact in float32, so bytes
// can be compared. An empty array still gives a complete 58-byte header.
TEST(AudioUtils, WritesAnyArrayFlattenedInRowMajorOrderAsFloat32) {
  const struct {
    const char *name;
    nd::Array audio;
    std::vector<float> written;
  } cases[] = {
      {"[1, n]", nd::array({0.5f, 1.5f, -3.0f}, {1, 3}), {0.5f, 1.5f, -3.0f}},
      {"[2, 2]", nd::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}), {1.0f, 2.0f, 3.0f, 4.0f}},
      {"transposed view",
       nd::transpose(nd::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2})),
       {1.0f, 3.0f, 2.0f, 4.0f}},
      {"bfloat16", nd::astype(nd::array({0.5f, -2.0f}), nd::DType::bfloat16), {0.5f, -2.0f}},
      {"int32", nd::array<std::int32_t>({3, -1}), {3.0f, -1.0f}},
      {"empty", nd::zeros({0}), {}},
  };
  const TemporaryFolder folder;
  for (const auto &c : cases) {
    const fs::path file = folder.path() / "take.wav";
    // Each case overwrites the same file, so the exact size below also shows that nothing of the
    // previous case is left.
    saveAudioArray(c.audio, 24000, file);
    const std::vector<std::uint8_t> bytes = fileBytes(file);
    ASSERT_EQ(bytes.size(), 58 + 4 * c.written.size()) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 58, bytes.end()), asBytes(c.written))
        << c.name;
  }
}

TEST(AudioUtils, SampleRateIsStoredInWholeHertz) {
  const struct {
    double rate;
    // 22050.4 loses its fraction. 1073741823 is the highest whole rate that fits: at 4 bytes per
    // sample the header's byte rate is 4294967292, just under the 32-bit limit of 4294967295.
    std::uint32_t stored;
  } cases[] = {{24000, 24000}, {44100, 44100}, {22050.4, 22050}, {1, 1}, {1073741823, 1073741823}};
  const TemporaryFolder folder;
  const fs::path file = folder.path() / "take.wav";
  for (const auto &c : cases) {
    saveAudioArray(nd::array({0.0f}), c.rate, file);
    EXPECT_EQ(u32At(fileBytes(file), 24), c.stored) << c.rate;
  }
}

TEST(AudioUtils, RefusedWritesLeaveNoFile) {
  const TemporaryFolder folder;
  const nd::Array one = nd::array({0.0f});
  // More samples than a WAV file's 32-bit sizes can count; a broadcast view takes no memory.
  const nd::Array oversized = nd::broadcastTo(nd::array({0.0f}), {1073741812});
  // Each case is a whole call, since the last one changes the path and not the rate. A rate of
  // 1.2e9 fits 32 bits itself, but its byte rate of 4.8e9 does not.
  const struct {
    const char *name;
    std::function<void(const fs::path &)> write;
  } cases[] = {
      {"rate 0", [&](const fs::path &f) { saveAudioArray(one, 0, f); }},
      {"negative rate", [&](const fs::path &f) { saveAudioArray(one, -24000, f); }},
      {"NaN rate", [&](const fs::path &f) { saveAudioArray(one, std::nan(""), f); }},
      {"infinite rate", [&](const fs::path &f) { saveAudioArray(one, INFINITY, f); }},
      {"rate beyond 32-bit byte rate", [&](const fs::path &f) { saveAudioArray(one, 1.2e9, f); }},
      {"another extension",
       [&](const fs::path &f) { saveAudioArray(one, 24000, f.parent_path() / "take.mp3"); }},
  };
  for (const auto &c : cases) {
    const fs::path file = folder.path() / "take.wav";
    EXPECT_THROW(c.write(file), std::invalid_argument) << c.name;
  }
  // Caught by hand and not with EXPECT_THROW, because the code and the text are checked too;
  // ADD_FAILURE covers a call that returns normally.
  try {
    // The 1073741812 samples are 4294967248 bytes, which still fit 32 bits. The RIFF size also
    // counts 50 header bytes, and 4294967298 is past the limit; one sample fewer would fit.
    saveAudioArray(oversized, 24000, folder.path() / "take.wav");
    ADD_FAILURE() << "an oversized array was written";
  } catch (const AudioUtilsError &error) {
    EXPECT_EQ(error.code(), 3);
    EXPECT_STREQ(error.what(), "Failed to create audio buffer");
    EXPECT_STREQ(AudioUtilsError::domain, "Qwen3TTS.AudioUtils");
  }
  // A parent folder that does not exist is not created; the failure is a system_error, unlike the
  // invalid_argument for bad parameters.
  EXPECT_THROW(saveAudioArray(one, 24000, folder.path() / "missing" / "take.wav"),
               std::system_error);
  // Runs after every refusal, so it also catches a partial file, a take.mp3 or a newly made
  // "missing" folder.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(AudioUtils, WritingReplacesTheFileWholeAndLeavesNothingBeside) {
  const TemporaryFolder folder;
  // The upper-case extension is accepted as WAV too.
  const fs::path file = folder.path() / "Take.WAV";
  saveAudioArray(nd::array({1.0f, 2.0f, 3.0f}), 24000, file);
  saveAudioArray(nd::array({4.0f}), 24000, file);
  // 58 header bytes and one float. The first save made 70 bytes, so a write without truncation
  // would show here.
  EXPECT_EQ(fileBytes(file).size(), 62u);
  // A single entry means that no temporary file stays next to the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AudioUtils, ReadsTheFirstChannelAtTheFilesOwnRate) {
  const TemporaryFolder folder;
  const fs::path pcm = folder.path() / "stereo.wav";
  // Left 0.5, -0.25, 1/32768; right full scale, which must not leak into the result.
  writeBytes(pcm,
             wavFile(1, 2, 44100, 16,
                     asBytes(std::vector<std::int16_t>{16384, 32767, -8192, -32768, 1, 32767})));
  const auto [pcmRate, pcmAudio] = loadAudioArray(pcm);
  EXPECT_EQ(pcmRate, 44100);
  // 16-bit samples are divided by 32768: 16384 gives 0.5 and -8192 gives -0.25. Dividing by a
  // power of two is exact, so == is enough.
  EXPECT_EQ(pcmAudio.toVector<float>(), (std::vector<float>{0.5f, -0.25f, 1.0f / 32768}));

  const fs::path floats = folder.path() / "float-stereo.wav";
  const std::vector<float> left = {0.1f, -1.75f, 3.0e-8f};
  writeBytes(floats,
             wavFile(3, 2, 16000, 32,
                     asBytes(std::vector<float>{left[0], 9.0f, left[1], 9.0f, left[2], 9.0f})));
  const auto [floatRate, floatAudio] = loadAudioArray(floats);
  EXPECT_EQ(floatRate, 16000);
  // Float samples must pass through unchanged, including -1.75, which lies outside the usual
  // range. Any mixing with the right channel's 9.0 would alter the bits.
  EXPECT_EQ(bitsOf(floatAudio.toVector<float>()), bitsOf(left));
}

TEST(AudioUtils, UnreadableFilesGiveTheDecodersError) {
  const TemporaryFolder folder;
  // The sound file from which the case with the cut header is taken. Its first 20 bytes end right
  // after the format chunk's size, before any of the fields.
  const std::vector<std::uint8_t> valid =
      wavFile(3, 1, 24000, 32, asBytes(std::vector<float>{0.5f, 0.25f}));
  const struct {
    const char *name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
      {"header cut short", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 20)},
      {"no channels", wavFile(3, 0, 24000, 32, asBytes(std::vector<float>{0.5f}))},
      {"no sample rate", wavFile(3, 1, 0, 32, asBytes(std::vector<float>{0.5f}))},
      {"unknown format", wavFile(0x7777, 1, 24000, 32, asBytes(std::vector<float>{0.5f}))},
  };
  for (const auto &c : cases) {
    const fs::path file = folder.path() / "damaged.wav";
    // The rows with no channels, no rate or an unknown tag are complete files with consistent
    // sizes, so only the one bad field can cause the refusal.
    writeBytes(file, c.bytes);
    EXPECT_THROW(loadAudioArray(file), AudioFileDecoderError) << c.name;
  }
  EXPECT_THROW(loadAudioArray(folder.path() / "missing.wav"), AudioFileDecoderError);
  // A folder given in place of a file must end in the same error type as a missing file.
  EXPECT_THROW(loadAudioArray(folder.path()), AudioFileDecoderError);
}

TEST(AudioUtils, ADataChunkCutShortReadsTheSamplesThatAreThere) {
  const TemporaryFolder folder;
  std::vector<std::uint8_t> bytes =
      wavFile(3, 1, 24000, 32, asBytes(std::vector<float>{0.5f, 0.25f, 0.125f}));
  // The header still announces 12 data bytes, but 6 remain: one float and two stray bytes.
  bytes.erase(bytes.end() - 6, bytes.end()); // one whole sample and half of the next
  const fs::path file = folder.path() / "cut.wav";
  writeBytes(file, bytes);
  const auto [rate, audio] = loadAudioArray(file);
  EXPECT_EQ(rate, 24000);
  // The length comes from the bytes present, not from the header, and the incomplete sample is
  // dropped, neither padded nor treated as an error.
  EXPECT_EQ(audio.toVector<float>(), std::vector<float>{0.5f});
}

} // namespace

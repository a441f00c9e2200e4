// Text and a reference clip become a WAV file through the model library alone: a small Base
// checkpoint with its speaker encoder and speech codec, written by the test-checkpoint writer.

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestCodec.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qwen3tts::Qwen3TTSModel;

std::shared_ptr<Qwen3TTSModel> loadBaseModel() {
  talvoro::testmodels::TestModelOptions options;
  options.ttsModelType = "base";
  options.speakerEncoder = talvoro::testmodels::smallSpeakerEncoderConfig();
  // The speaker embedding is made as wide as the talker's hidden states; keep the two equal when
  // changing either small configuration.
  options.speakerEncoder->encDim = options.talker.hiddenSize;
  options.codec = talvoro::testmodels::smallCodecConfig();
  // The codec gets an encoder as well, because the test turns the reference clip into codes.
  options.codec->encoderConfig = talvoro::testmodels::smallCodecEncoderConfig();
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options);
  return Qwen3TTSModel::fromPretrained(folder.path());
}

// A tenth of a second of a gliding two-partial tone with a little noise, as a recording (the
// small codec makes 75 frames of it).
constexpr int clipSamples = 2400;

void writeReferenceClip(const std::filesystem::path &file) {
  std::vector<float> samples;
  std::uint32_t noise = 12345;
  for (int i = 0; i < clipSamples; ++i) {
    const double t = i / 24000.0;
    // The phase is the integral of the frequency: 120t + 20t^2 has the slope 120 + 40t, so the
    // tone glides from 120 to 124 Hz in a tenth of a second.
    const double phase = 2.0 * M_PI * (120.0 * t + 20.0 * t * t);
    // A fixed starting value and unsigned arithmetic that wraps at 2^32 give the same noise on
    // each run. The upper 24 bits divided by 2^24 lie in [0, 1), which becomes a hiss between
    // -0.01 and 0.01. The sum stays below 0.71, well inside full scale.
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    samples.push_back(static_cast<float>(0.5 * std::sin(phase) + 0.2 * std::sin(2 * phase) + hiss));
  }
  qwen3tts::saveAudioArray(nd::array(samples, {clipSamples}), 24000, file);
}

struct WavFormat {
  std::uint16_t formatTag, channels, bitsPerSample;
  std::uint32_t sampleRate;
};

// Reads the fields at fixed offsets, so it expects the format chunk directly after the 12-byte
// RIFF header. The buffer starts zeroed, so the fields missing from a short file read as 0 and
// fail the checks.
WavFormat wavFormat(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> header(36);
  in.read(header.data(), 36);
  // The second argument serves only for its type, which sets how many bytes are copied. memcpy
  // avoids a misaligned read and takes the bytes in the machine's own order, which has to be
  // little-endian to match the file.
  const auto field = [&](std::size_t offset, auto value) {
    std::memcpy(&value, header.data() + offset, sizeof value);
    return value;
  };
  return {field(20, std::uint16_t{}), field(22, std::uint16_t{}), field(34, std::uint16_t{}),
          field(24, std::uint32_t{})};
}

TEST(VoiceCloningEndToEnd, TextAndReferenceClipBecomeAWavFile) {
  const auto model = loadBaseModel();
  ASSERT_TRUE(model->supportsVoiceCloning());
  const std::int64_t samplesPerFrame = model->speechTokenizer->decodeUpsampleRate;
  const TemporaryFolder folder;
  writeReferenceClip(folder.path() / "reference.wav");
  const nd::Array reference = qwen3tts::loadAudioArray(folder.path() / "reference.wav").second;

  const nd::Array referenceCodes =
      model->speechTokenizer->encode(nd::reshape(reference, {1, 1, clipSamples}));
  const std::vector<std::int64_t> noCodes;
  // Axis 1 runs over the codebooks, so this keeps codebook 0 of every reference frame, the one the
  // length calculation below counts.
  const std::vector<std::int64_t> referenceFirstCodes =
      nd::slice(referenceCodes, 1, 0, 1).toVector<std::int64_t>();

  struct Case {
    const char *name;
    std::function<nd::Array(const qwen3tts::TokenCallback &)> generate;
    // A reference member, so the vectors it is bound to must outlive the table; noCodes and
    // referenceFirstCodes are named variables for that reason.
    const std::vector<std::int64_t> &referenceFirstCodes; // the decoded frames before the speech
  };
  const qwen3tts::SamplingArguments sampling{0.0f, 0, 0.0f, 1.05f};
  const std::vector<Case> cases = {
      {"x-vector",
       [&](const qwen3tts::TokenCallback &onToken) {
         return model->generateVoiceCloneXVector("Hello there.", reference, "english", sampling, 8,
                                                 onToken, {});
       },
       noCodes},
      {"in context",
       [&](const qwen3tts::TokenCallback &onToken) {
         return model->generateVoiceClone("Hello there.", reference, "A low tone.", "english",
                                          sampling, 8, onToken, {});
       },
       referenceFirstCodes},
  };
  for (const Case &c : cases) {
    std::vector<std::int64_t> tokens;
    // The callback collects the generated tokens, which are needed to predict the length of the
    // wave.
    const nd::Array wave = c.generate([&](std::int64_t token) { tokens.push_back(token); });
    const auto file = folder.path() / (std::string(c.name) + ".wav");
    qwen3tts::saveAudioArray(wave, static_cast<double>(model->sampleRate()), file);

    const WavFormat format = wavFormat(file);
    EXPECT_EQ(format.formatTag, 3) << c.name; // IEEE float
    EXPECT_EQ(format.channels, 1) << c.name;
    EXPECT_EQ(format.bitsPerSample, 32) << c.name;
    EXPECT_EQ(format.sampleRate, 24000U) << c.name;

    // Frames whose codebook-0 code is 0 do not count; the reference's share comes off the front.
    std::vector<std::int64_t> firstCodes = c.referenceFirstCodes;
    firstCodes.insert(firstCodes.end(), tokens.begin(), tokens.end());
    const auto valid = std::count_if(firstCodes.begin(), firstCodes.end(),
                                     [](std::int64_t code) { return code > 0; });
    // If no code is above 0, all frames count instead of none. With 75 reference frames and 8
    // tokens of which 3 are 0, and no zeros in the reference, 80 frames would be decoded. The
    // reference's share is then taken off, and in the x-vector case that share is computed for 0
    // reference frames.
    const std::int64_t decoded = (valid > 0 ? valid : std::ssize(firstCodes)) * samplesPerFrame;
    const std::int64_t expected =
        decoded - qwen3tts::Qwen3TTSGenerator::referenceShare(std::ssize(c.referenceFirstCodes),
                                                              std::ssize(tokens), decoded);
    const auto [rate, samples] = qwen3tts::loadAudioArray(file);
    EXPECT_EQ(rate, 24000) << c.name;
    EXPECT_EQ(samples.shape(), (nd::Shape{expected})) << c.name;
    // Exact equality is right here because 32-bit float samples are stored without rounding; an
    // integer format would need a tolerance.
    EXPECT_EQ(samples.toVector<float>(), wave.toVector<float>()) << c.name;
  }
}

} // namespace

/*
 * Runs voice cloning against small test models whose codec is replaced by function objects with
 * known behaviour. ForcedEncoder turns a clip into fixed codes and StandInDecoder turns codes into
 * a waveform with a countable valid length, so the tests can work out prompt shapes and sample
 * counts by hand. Both log their input through a shared pointer, which lets a test read what the
 * copy inside a generator received. The models come from a folder written on the spot, and the
 * tests cover the in-context path, the speaker-embedding path and the refusals of both.
 */
#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/Qwen3TTSPrompts.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qwen3tts::Qwen3TTSGenerator;
using qwen3tts::Qwen3TTSModel;
using qwen3tts::SamplingArguments;

// StandInDecoder produces this many samples per frame and the expected lengths use the same
// constant, so 16 fully valid frames come to 64 samples.
constexpr std::int64_t samplesPerFrame = 4;
constexpr std::int64_t codebooks = 16;

// Writes a model folder of the given type and loads it back through the ordinary loader, so config
// parsing is exercised too.
std::shared_ptr<Qwen3TTSModel> loadModel(const std::string &type, bool speakerEncoder) {
  talvoro::testmodels::TestModelOptions options;
  options.ttsModelType = type;
  if (speakerEncoder) {
    options.speakerEncoder = talvoro::testmodels::smallSpeakerEncoderConfig();
    // The speaker vector takes a position of its own in the prompt, so it must be as wide as the
    // talker's embeddings.
    options.speakerEncoder->encDim = options.talker.hiddenSize;
  }
  // Deleted when this function returns, after loading has finished; the model cannot open its
  // files by path later on.
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options);
  return Qwen3TTSModel::fromPretrained(folder.path());
}

// One second of a synthetic voice: two partials and a slow vibrato at 24 kHz.
nd::Array referenceClip(std::int64_t samples = 24000) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    // Swings between 132 and 148, five times a second.
    const double pitch = 140.0 + 8.0 * std::sin(2.0 * M_PI * 5.0 * t);
    // The two amplitudes add up to at most 0.6, which keeps the clip inside the range of -1 to 1.
    values.push_back(static_cast<float>(0.4 * std::sin(2.0 * M_PI * pitch * t) +
                                        0.2 * std::sin(2.0 * M_PI * 3.0 * pitch * t)));
  }
  return nd::array(values, {samples});
}

// Stands in for the codec's encoder: the given codebook-0 codes, and codebook i holding i, for
// every clip. Records the shape of each clip it receives.
struct ForcedEncoder {
  std::vector<std::uint32_t> firstCodebook;
  // Held by pointer so that the copy made for a SpeechEncoder appends to the list the test reads,
  // and so that the const call operator can append at all.
  std::shared_ptr<std::vector<nd::Shape>> received = std::make_shared<std::vector<nd::Shape>>();

  nd::Array operator()(const nd::Array &audio) const {
    received->push_back(audio.shape());
    const auto frames = static_cast<std::int64_t>(firstCodebook.size());
    std::vector<std::uint32_t> codes = firstCodebook;
    // The codes are laid out codebook by codebook: a first codebook of {3, 4} gives 3, 4, 1, 1, 2,
    // 2 and so on up to 15, 15, which the shape below reads as 16 rows of 2 frames.
    for (std::int64_t i = 1; i < codebooks; ++i) {
      codes.insert(codes.end(), static_cast<std::size_t>(frames), static_cast<std::uint32_t>(i));
    }
    return nd::array(codes, {1, codebooks, frames});
  }
};

// Stands in for the codec's decoder: samplesPerFrame samples per frame, valid where codebook 0
// is above 0. Records the codes it receives.
struct StandInDecoder {
  std::shared_ptr<std::vector<nd::Array>> received = std::make_shared<std::vector<nd::Array>>();

  qwen3tts::DecodedSpeech operator()(const nd::Array &codes, const qwen3tts::DecodeProgress &) const {
    received->push_back(codes);
    std::int64_t valid = 0;
    // The decoder gets its codes as [1, frames, codebooks], with the last two axes swapped against
    // the encoder's result, so codebook 0 is the first entry of axis 2. First codes of 5, 0, 7
    // count 8 valid samples out of 12.
    for (const std::int64_t code : nd::slice(codes, 2, 0, 1).toVector<std::int64_t>()) {
      valid += code > 0 ? samplesPerFrame : 0;
    }
    // The waveform keeps its full length and the valid count travels beside it; cutting is left to
    // the generator, which is what the tests measure.
    return {nd::full({1, codes.shape(1) * samplesPerFrame}, nd::Array(0.5f)),
            nd::array<std::int64_t>({valid}, {1})};
  }
};

// Returns the message of a thrown std::exception. A call that goes through yields "no error", so a
// missing refusal shows up as a readable mismatch; other thrown types pass on to the test runner.
template <class F> std::string errorOf(F &&call) {
  try {
    call();
  } catch (const std::exception &error) {
    return error.what();
  }
  return "no error";
}

// The models are loaded once for the suite because each load writes and reads a whole folder. All
// tests share them, so a test must not change one.
class VoiceCloningTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    base_ = loadModel("base", false);
    withSpeakerEncoder_ = loadModel("base", true);
  }
  // Frees the models at the end of the suite, ahead of the destruction of static objects.
  static void TearDownTestSuite() {
    base_.reset();
    withSpeakerEncoder_.reset();
  }

  static std::shared_ptr<Qwen3TTSModel> base_;
  static std::shared_ptr<Qwen3TTSModel> withSpeakerEncoder_;
};
std::shared_ptr<Qwen3TTSModel> VoiceCloningTest::base_;
std::shared_ptr<Qwen3TTSModel> VoiceCloningTest::withSpeakerEncoder_;

TEST_F(VoiceCloningTest, InContextPromptLength) {
  // Serves for its textTokenCount, so that the expected lengths follow the test tokenizer rather
  // than fixed numbers.
  const Qwen3TTSGenerator counter(*base_, StandInDecoder{});
  struct Case {
    const char *name;
    bool speakerEncoder;
    std::string refText, text, language;
    std::int64_t frames;
    // Six with a language id and no speaker vector. A language that gives no id, "AUTO" or an
    // unknown name, makes it one shorter; a speaker vector makes it one longer.
    std::int64_t prefix; // c: codec prefix positions
  };
  const std::vector<Case> cases = {
      {"language id", false, "a b c", "hello there", "english", 3, 6},
      {"auto", false, "a b c", "hello there", "AUTO", 3, 5},
      {"unknown language", false, "a b c", "hello there", "klingon", 3, 5},
      {"empty transcript", false, "", "hello there", "english", 5, 6},
      {"one frame", false, "well", "x", "english", 1, 6},
      {"speaker vector", true, "a b c", "hello there", "english", 4, 7},
  };
  for (const Case &c : cases) {
    const Qwen3TTSModel &model = c.speakerEncoder ? *withSpeakerEncoder_ : *base_;
    const ForcedEncoder encoder{std::vector<std::uint32_t>(static_cast<std::size_t>(c.frames), 7)};
    const auto inputs = qwen3tts::prepareICLGenerationInputs(model, c.text, referenceClip(),
                                                             c.refText, c.language, encoder);
    // Transcript and text are counted separately and added, as joining them first could merge
    // tokens at the seam.
    const std::int64_t n = counter.textTokenCount(c.refText) + counter.textTokenCount(c.text);
    const std::int64_t hidden = model.config.talkerConfig->hiddenSize;
    // For the first case this is 3 + 5 + n + 3 + 2, so n + 13 positions; the single reference
    // frame of "one frame" gives n + 11.
    EXPECT_EQ(inputs.inputEmbeds.shape(),
              (nd::Shape{1, 3 + (c.prefix - 1) + n + c.frames + 2, hidden}))
        << c.name;
    // One position whatever the length of the text, since the prompt already has room for every
    // text token counted in n.
    EXPECT_EQ(inputs.trailingTextHidden.shape(), (nd::Shape{1, 1, hidden})) << c.name;
    EXPECT_EQ(inputs.refCodes.shape(), (nd::Shape{1, codebooks, c.frames})) << c.name;
  }
}

TEST_F(VoiceCloningTest, ReferenceClipReachesTheEncoderWithBatchAndChannelAxes) {
  const ForcedEncoder encoder{{3, 4}};
  const nd::Array clip = referenceClip(4000);
  // The same samples with one, two and three axes; each form must arrive as [1, 1, 4000].
  const std::vector<nd::Array> clips = {clip, nd::reshape(clip, {1, 4000}),
                                        nd::reshape(clip, {1, 1, 4000})};
  for (const nd::Array &audio : clips) {
    qwen3tts::prepareICLGenerationInputs(*base_, "hi", audio, "", "auto", encoder);
  }
  EXPECT_EQ(*encoder.received, (std::vector<nd::Shape>{{1, 1, 4000}, {1, 1, 4000}, {1, 1, 4000}}));
}

TEST(ReferenceShare, IsTheReferenceFractionOfTheWaveform) {
  struct Case {
    std::int64_t referenceFrames, generatedFrames, samples, expected;
  };
  // The share is samples * reference / (reference + generated), rounded down: 280320 * 100 / 150 =
  // 186880, and 1 * 1 / 2 gives 0. A share that would equal the whole waveform counts as 0, as in
  // the last row, where 16 * 4 / 4 would leave nothing to hear.
  const std::vector<Case> cases = {
      {100, 50, 288000, 192000}, // 96000 samples of speech remain
      {100, 50, 280320, 186880}, // a waveform already cut to its valid length
      {3, 1, 4, 3},
      {1, 1, 1, 0},    // truncates to nothing
      {0, 5, 9600, 0}, // no reference
      {4, 0, 16, 0},   // the whole waveform is never dropped
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qwen3TTSGenerator::referenceShare(c.referenceFrames, c.generatedFrames, c.samples),
              c.expected)
        << c.referenceFrames << " + " << c.generatedFrames << " of " << c.samples;
  }
}

TEST_F(VoiceCloningTest, InContextCloningDropsTheReferenceShare) {
  struct Case {
    const char *name;
    std::vector<std::uint32_t> firstCodebook;
  };
  // Both clips have ten frames. The second has three frames of code 0, which StandInDecoder counts
  // as invalid, so the valid length no longer matches the number of frames.
  const std::vector<Case> cases = {
      {"every reference frame valid", {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"reference frames of code 0", {5, 0, 7, 0, 9, 10, 0, 12, 13, 14}},
  };
  for (const Case &c : cases) {
    const ForcedEncoder encoder{c.firstCodebook};
    const StandInDecoder decoder;
    const Qwen3TTSGenerator generator(*base_, decoder, encoder);
    std::vector<std::int64_t> tokens;
    const nd::Array wave =
        generator.generateVoiceClone("hello there", referenceClip(), "a b c", "english", {}, 6,
                                     [&](std::int64_t token) { tokens.push_back(token); }, {});

    // Reference and generated frames are decoded together in one call, not one after the other.
    ASSERT_EQ(decoder.received->size(), 1U) << c.name;
    const nd::Array codes = nd::astype(decoder.received->front(), nd::DType::int64);
    const auto referenceFrames = static_cast<std::int64_t>(c.firstCodebook.size());
    const auto generated = static_cast<std::int64_t>(tokens.size());
    ASSERT_EQ(codes.shape(), (nd::Shape{1, referenceFrames + generated, codebooks})) << c.name;
    const nd::Array reference = nd::slice(codes, 1, 0, referenceFrames);
    EXPECT_EQ(nd::slice(reference, 2, 0, 1).toVector<std::uint32_t>(), c.firstCodebook);
    // Codebook i holds i, so the last one must read 15 in each reference frame; a wrong swap of
    // the frame and codebook axes would mix the values.
    EXPECT_EQ(nd::slice(reference, 2, codebooks - 1, codebooks).toVector<std::int64_t>(),
              std::vector<std::int64_t>(c.firstCodebook.size(), codebooks - 1));
    // The token callback reports codebook 0 of each generated frame, and those frames follow
    // directly after the reference.
    EXPECT_EQ(nd::slice(codes, {0, referenceFrames, 0}, {1, referenceFrames + generated, 1})
                  .toVector<std::int64_t>(),
              tokens);

    std::int64_t valid = 0;
    for (const std::int64_t code : nd::slice(codes, 2, 0, 1).toVector<std::int64_t>()) {
      valid += code > 0 ? samplesPerFrame : 0;
    }
    // The waveform is first cut to its valid length, or left whole when nothing is valid, and the
    // reference share is taken from what remains. With the second clip and six generated frames of
    // nonzero codes, 13 * 4 = 52 samples are kept, the share is 52 * 10 / 16 = 32 rounded down,
    // and 20 samples are returned. Subtracting the full 40 reference samples instead would cut
    // into the speech.
    const std::int64_t kept = valid > 0 ? valid : (referenceFrames + generated) * samplesPerFrame;
    EXPECT_EQ(wave.shape(), (nd::Shape{kept - Qwen3TTSGenerator::referenceShare(referenceFrames,
                                                                                generated, kept)}))
        << c.name;
  }
}

TEST_F(VoiceCloningTest, XVectorCloningSpeaksWithTheClipsEmbedding) {
  const StandInDecoder decoder;
  // Built without a speech encoder, as this path takes the voice from the speaker embedding and
  // needs no reference codes.
  const Qwen3TTSGenerator generator(*withSpeakerEncoder_, decoder);
  const nd::Array clip = referenceClip();
  const auto run = [&](const nd::Array &audio) {
    std::vector<std::int64_t> tokens;
    // Optional, so that a callback that was not called differs from one called with false.
    std::optional<bool> reachedEnd;
    const nd::Array wave = generator.generateVoiceCloneXVector(
        "hello there", audio, "english", {}, 5,
        [&](std::int64_t token) { tokens.push_back(token); }, [&](bool end) { reachedEnd = end; });
    EXPECT_TRUE(reachedEnd.has_value());
    // The decoded frames are the generated ones alone, with no reference in front.
    EXPECT_EQ(decoder.received->back().shape(1), static_cast<std::int64_t>(tokens.size()));
    EXPECT_EQ(wave.ndim(), 1);
    return tokens;
  };
  const std::vector<std::int64_t> flat = run(clip);
  EXPECT_FALSE(flat.empty());
  // An added batch axis must not change the voice. Comparing tokens of two runs depends on
  // sampling being repeatable with the default arguments.
  EXPECT_EQ(run(nd::reshape(clip, {1, 24000})), flat);
}

TEST_F(VoiceCloningTest, RefusalsCarryTheirMessages) {
  const SamplingArguments sampling;
  const StandInDecoder decoder;
  const ForcedEncoder encoder{{5, 6}};
  const nd::Array clip = referenceClip();
  // Loads the type with a speaker encoder, so the type is the one thing left to refuse. The clip
  // is empty, which means the type must be checked before the audio, or the message about a short
  // clip would come first. "Base" in the table shows that the comparison is case-sensitive.
  const auto xVector = [&](const std::string &type) {
    // The type is copied because the string behind the reference is a temporary that is gone by
    // the time the case runs.
    return [&, type] {
      const auto model = loadModel(type, true);
      Qwen3TTSGenerator(*model, decoder)
          .generateVoiceCloneXVector("hi", nd::zeros({0}), "auto", sampling, 4, {}, {});
    };
  };
  struct Case {
    const char *name;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in context without speech tokenizer",
       [&] {
         Qwen3TTSGenerator(*base_, {}, encoder)
             .generateVoiceClone("hi", clip, "a", "auto", sampling, 4, {}, {});
       },
       "Model not initialized: Speech tokenizer not loaded"},
      {"in context without encoder",
       [&] {
         Qwen3TTSGenerator(*base_, decoder)
             .generateVoiceClone("hi", clip, "a", "auto", sampling, 4, {}, {});
       },
       "Model not initialized: Voice cloning (ICL mode) requires the speech tokenizer encoder. "
       "Make sure to load a model with encoder weights."},
      {"in-context prompt without encoder",
       [&] { qwen3tts::prepareICLGenerationInputs(*base_, "hi", clip, "a", "auto", {}); },
       "Model not initialized: Speech tokenizer encoder not available"},
      {"reference codes of another codec",
       [&] {
         // Well formed apart from its 8 codebooks: 16 values for 8 codebooks of 2 frames.
         const qwen3tts::SpeechEncoder eightCodebooks = [](const nd::Array &) {
           return nd::array(std::vector<std::uint32_t>(16, 1), {1, 8, 2});
         };
         qwen3tts::prepareICLGenerationInputs(*base_, "hi", clip, "a", "auto", eightCodebooks);
       },
       "Invalid input: Reference codes must be [1, 16, frames]"},
      {"in context without budget",
       [&] {
         Qwen3TTSGenerator(*base_, decoder, encoder)
             .generateVoiceClone("hi", clip, "a", "auto", sampling, 0, {}, {});
       },
       "Generation failed: No tokens generated"},
      {"x-vector on custom voice", xVector("custom_voice"),
       "Invalid input: X-vector voice cloning requires a Base model"},
      {"x-vector on voice design", xVector("voice_design"),
       "Invalid input: X-vector voice cloning requires a Base model"},
      {"x-vector on Base in capitals", xVector("Base"),
       "Invalid input: X-vector voice cloning requires a Base model"},
      {"x-vector without speaker encoder",
       [&] {
         Qwen3TTSGenerator(*base_, decoder)
             .generateVoiceCloneXVector("hi", clip, "auto", sampling, 4, {}, {});
       },
       "Model not initialized: Speaker encoder not available for this model"},
      {"x-vector of a clip too short",
       [&] {
         Qwen3TTSGenerator(*withSpeakerEncoder_, decoder)
             .generateVoiceCloneXVector("hi", referenceClip(100), "auto", sampling, 4, {}, {});
       },
       "Invalid input: Audio too short for speaker embedding extraction"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(errorOf(c.call), c.expected) << c.name;
  }
  // The copies of the decoder share one log, so this shows that none of the refused calls got as
  // far as decoding.
  EXPECT_TRUE(decoder.received->empty());
}

} // namespace

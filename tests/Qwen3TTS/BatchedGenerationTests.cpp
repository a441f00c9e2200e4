#include "Qwen3TTS/Models/Qwen3TTSGenerator.h"

#include "Array/Kernels/KernelPath.h"
#include "Array/Kernels/QuantizedKernels.h"
#include "Array/Ops.h"
#include "Array/Random.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using qwen3tts::BatchedSequence;
using qwen3tts::BatchedSpeech;
using qwen3tts::Qwen3TTSGenerator;
using qwen3tts::Qwen3TTSModel;
using talvoro::testmodels::TestWeightFormat;

constexpr std::int64_t codebooks = 16;

std::shared_ptr<Qwen3TTSModel> loadModel(TestWeightFormat weights) {
  talvoro::testmodels::TestModelOptions options;
  options.weights = weights;
  options.speakerEncoder = talvoro::testmodels::smallSpeakerEncoderConfig();
  options.speakerEncoder->encDim = options.talker.hiddenSize;
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options);
  return Qwen3TTSModel::fromPretrained(folder.path());
}

nd::Array referenceClip() {
  std::vector<float> values;
  for (int i = 0; i < 24000; ++i) {
    values.push_back(static_cast<float>(0.4 * std::sin(2.0 * M_PI * 140.0 * i / 24000.0)));
  }
  return nd::array(values, {24000});
}

// Stands in for the codec: one sample per code, so the waveform shows every code it was given.
qwen3tts::DecodedSpeech decodeCodes(const nd::Array &codes, const qwen3tts::DecodeProgress &) {
  const std::int64_t samples = codes.size();
  const nd::Array audio = nd::multiply(
      nd::reshape(nd::astype(codes, nd::DType::float32), {1, samples}), nd::Array(1e-4f));
  return {audio, nd::array<std::int64_t>({samples}, {1})};
}

// Stands in for the codec's encoder: three reference frames of fixed codes.
nd::Array encodeClip(const nd::Array &) {
  std::vector<std::uint32_t> codes;
  for (std::int64_t i = 0; i < codebooks * 3; ++i) {
    codes.push_back(static_cast<std::uint32_t>(5 + i % 7));
  }
  return nd::array(codes, {1, codebooks, 3});
}

// What a sequence gave: its tokens, its end flag, and its waveform or its error.
struct Outcome {
  std::vector<std::int64_t> tokens;
  std::optional<bool> reachedEnd;
  std::vector<float> samples;
  std::string error;

  bool operator==(const Outcome &) const = default;
};

struct Sequence {
  std::uint64_t seed;
  qwen3tts::SamplingArguments sampling;
  std::int64_t maxTokens;
};

// Four sequences that each make a first frame, so the first steps run four rows at once. Sampled
// with the end-of-speech code kept beside the single best one, at a temperature that makes them
// about equally likely, one ends early; one ends by its budget.
const std::vector<Sequence> fourAtOnce = {
    {11, {0.9f, 50, 0.95f, 1.05f}, 12},
    {12, {0.0f, 0, 0.0f, 1.05f}, 3},
    {13, {100.0f, 1, 0.0f, 1.0f}, 12},
    {14, {0.7f, 30, 0.8f, 1.05f}, 6},
};
// A budget of 0 makes no frame, beside a sequence that does.
const std::vector<Sequence> oneWithoutFrames = {
    {15, {0.7f, 30, 0.8f, 1.05f}, 0},
    {12, {0.0f, 0, 0.0f, 1.05f}, 3},
};

std::string errorText(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &caught) {
    return caught.what();
  }
}

class BatchedGenerationTest : public ::testing::TestWithParam<TestWeightFormat> {
protected:
  using Single = std::function<nd::Array(const Sequence &, const qwen3tts::TokenCallback &,
                                         const qwen3tts::CompletionCallback &)>;
  using Batch = std::function<std::vector<BatchedSpeech>(const std::vector<BatchedSequence> &)>;

  // Every sequence of the batch against the same sequence generated alone after seeding; returns
  // what each gave alone.
  static std::vector<Outcome> expectEachAsAlone(const Single &single, const Batch &batch,
                                                const std::vector<Sequence> &sequences) {
    std::vector<Outcome> alone;
    for (const Sequence &sequence : sequences) {
      Outcome outcome;
      nd::random::seed(sequence.seed);
      try {
        outcome.samples =
            single(
                sequence, [&](std::int64_t token) { outcome.tokens.push_back(token); },
                [&](bool end) { outcome.reachedEnd = end; })
                .toVector<float>();
      } catch (const std::exception &error) {
        outcome.error = error.what();
      }
      alone.push_back(outcome);
    }
    std::vector<Outcome> together(sequences.size());
    std::vector<BatchedSequence> batched;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      Outcome &outcome = together[i];
      batched.push_back({sequences[i].seed, sequences[i].sampling, sequences[i].maxTokens,
                         [&outcome](std::int64_t token) { outcome.tokens.push_back(token); },
                         [&outcome](bool end) { outcome.reachedEnd = end; }, {}});
    }
    // The process-wide generator plays no part: each sequence draws from its own seed.
    nd::random::seed(99);
    const std::vector<BatchedSpeech> speech = batch(batched);
    EXPECT_EQ(speech.size(), sequences.size());
    for (std::size_t i = 0; i < speech.size() && i < together.size(); ++i) {
      if (speech[i].error) {
        together[i].error = errorText(speech[i].error);
      } else {
        together[i].samples = speech[i].audio.toVector<float>();
      }
    }
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      EXPECT_EQ(together[i], alone[i]) << "sequence " << i;
    }
    return alone;
  }

  // Both batches; the cases do what they are there for: all four make a first frame, one ends by
  // its budget, one by its end-of-speech code before the others, one makes no frame.
  static void expectBatchesAsAlone(const Single &single, const Batch &batch) {
    const std::vector<Outcome> four = expectEachAsAlone(single, batch, fourAtOnce);
    for (const Outcome &outcome : four) {
      EXPECT_GT(outcome.tokens.size(), 0U);
    }
    EXPECT_EQ(four[1].tokens.size(), 3U);
    EXPECT_EQ(four[1].reachedEnd, false);
    EXPECT_EQ(four[2].reachedEnd, true);
    EXPECT_LT(four[2].tokens.size(), four[0].tokens.size());
    const std::vector<Outcome> withoutFrames = expectEachAsAlone(single, batch, oneWithoutFrames);
    EXPECT_EQ(withoutFrames[0].error, "Generation failed: No tokens generated");
    EXPECT_EQ(withoutFrames[1].tokens.size(), 3U);
  }

  // On every path of the float and of the 8-bit kernels available, paired by instruction set.
  static void forEachKernelPath(const std::function<void()> &check) {
    const nd::KernelPath saved = nd::kernelPath();
    for (const nd::KernelPath path : nd::availableKernelPaths()) {
      SCOPED_TRACE(std::string(nd::kernelPathName(path)));
      nd::setKernelPath(path);
      nd::kernels::forceQuantizedPath(nd::kernels::quantizedPathFor(path));
      check();
    }
    nd::setKernelPath(saved);
    nd::kernels::resetQuantizedPath();
  }
};

TEST_P(BatchedGenerationTest, XVectorSequencesAreEachWhatTheyWouldBeAlone) {
  const auto model = loadModel(GetParam());
  const Qwen3TTSGenerator generator(*model, decodeCodes);
  const nd::Array clip = referenceClip();
  forEachKernelPath([&] {
    expectBatchesAsAlone(
        [&](const Sequence &s, const auto &onToken, const auto &onCompletion) {
          return generator.generateVoiceCloneXVector("hello there", clip, "english", s.sampling,
                                                     s.maxTokens, onToken, onCompletion);
        },
        [&](const std::vector<BatchedSequence> &batch) {
          return generator.generateVoiceCloneXVectorBatch("hello there", clip, "english", batch);
        });
  });
}

TEST_P(BatchedGenerationTest, InContextSequencesAreEachWhatTheyWouldBeAlone) {
  const auto model = loadModel(GetParam());
  const Qwen3TTSGenerator generator(*model, decodeCodes, encodeClip);
  const nd::Array clip = referenceClip();
  forEachKernelPath([&] {
    expectBatchesAsAlone(
        [&](const Sequence &s, const auto &onToken, const auto &onCompletion) {
          return generator.generateVoiceClone("hello there", clip, "hi", "english", s.sampling,
                                              s.maxTokens, onToken, onCompletion);
        },
        [&](const std::vector<BatchedSequence> &batch) {
          return generator.generateVoiceCloneBatch("hello there", clip, "hi", "english", batch);
        });
  });
}

INSTANTIATE_TEST_SUITE_P(Weights, BatchedGenerationTest,
                         ::testing::Values(TestWeightFormat::float32, TestWeightFormat::affine8),
                         [](const ::testing::TestParamInfo<TestWeightFormat> &info) {
                           return info.param == TestWeightFormat::float32 ? "float32" : "affine8";
                         });

TEST(BatchedGeneration, HoldsOneToFourSequences) {
  const auto model = loadModel(TestWeightFormat::float32);
  const Qwen3TTSGenerator generator(*model, decodeCodes);
  const nd::Array clip = referenceClip();
  for (const std::size_t count : {std::size_t{0}, std::size_t{5}}) {
    try {
      generator.generateVoiceCloneXVectorBatch("hi", clip, "english",
                                               std::vector<BatchedSequence>(count));
      ADD_FAILURE() << count << " sequences were accepted";
    } catch (const qwen3tts::AudioGenerationError &error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid input: A batch holds 1 to 4 sequences, not " + std::to_string(count));
    }
  }
}

} // namespace

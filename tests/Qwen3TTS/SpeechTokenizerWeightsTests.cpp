/*
 * Checks how stored speech tokenizer weights are turned into the names and layouts the modules
 * use. Convolution kernels move from channels-first to channels-last, guided by a shape test or,
 * for some keys, without asking it. Codebook statistics are handled in groups: the decoder's are
 * divided into a finished table, while the encoder's are kept as sums under new names. Each test
 * passes a small map to the sanitizer and inspects the map that comes back.
 */
#include "Array/Ops.h"
#include "CodecTestSupport.h"
#include "NN/Module.h"
#include "Qwen3TTS/Models/SpeechTokenizerWeights.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using nd::Shape;
using qwen3tts::checkArrayShapeQwen3;
using qwen3tts::sanitizeSpeechTokenizerWeights;

TEST(CheckArrayShapeQwen3, JudgesChannelsLastFromTheShapeAlone) {
  struct Case {
    Shape shape;
    bool channelsLast;
  };
  // The first side never decides here; the last two are weighed against each other. If neither is
  // 1, the smaller is read as the kernel, so [7, 1024] is channels-last and [1024, 7] is not. If
  // exactly one is 1, the other is measured against 64: [1, 128] is channels-last because 128 is
  // too long for a kernel, while [1, 64] is not. Ties such as [5, 5] and [1, 1] count as not
  // channels-last, as do arrays without exactly three axes.
  const std::vector<Case> cases = {
      {{512, 1, 128}, true}, // kernel 1, wide input
      {{512, 1, 64}, false}, // kernel 1, input of 64: taken as [out, in, kernel]
      {{512, 3, 1}, true},   // single input channel
      {{512, 64, 1}, true},  // up to 64 "kernel" taps with one input
      {{512, 65, 1}, false}, // more than 64: taken as 65 input channels of kernel 1
      {{512, 1, 3}, false},  // [out, in = 1, kernel 3]
      {{512, 1, 1}, false},   {{1536, 7, 1024}, true}, {{1536, 1024, 7}, false},
      {{512, 128, 5}, false}, {{512, 5, 5}, false}, // equal sides are not channels-last
      {{512, 128}, false},    {{2, 3, 4, 5}, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(checkArrayShapeQwen3(nn::placeholder(c.shape)), c.channelsLast)
        << nd::formatShape(c.shape);
  }
}

TEST(SanitizeSpeechTokenizerWeights, RenamesKeysAndTransposesKernelsAsStored) {
  struct Case {
    std::string stored;
    Shape storedShape;
    std::string key;
    Shape shape;
  };
  // Stored numbers are shifted, since the first convolution takes number 0. In the decoder,
  // 2.block.3 becomes block1.res2: stage 2 - 1, and inner entries 2 to 4 are the residual units 1
  // to 3. The encoder rows fit three stored layers per stage, with residuals at 1 + 3s and the
  // downsampling at 3 + 3s, so layer 4 belongs to stage 1 and layer 3 to stage 0. The projection
  // [512, 1, 256] looks channels-last to the shape test, which is why its key has to override that
  // test.
  const std::vector<Case> cases = {
      // The decoder's convolution stack, blocks numbered as the training code numbers them.
      {"decoder.decoder.0.conv.weight",
       {1536, 1024, 7},
       "decoder.decoder.initConv.conv.weight",
       {1536, 7, 1024}},
      {"decoder.decoder.0.conv.bias", {1536}, "decoder.decoder.initConv.conv.bias", {1536}},
      {"decoder.decoder.1.block.0.alpha", {1536}, "decoder.decoder.block0.snake.alpha", {1536}},
      {"decoder.decoder.2.block.1.conv.weight",
       {768, 384, 10},
       "decoder.decoder.block1.upsample.conv.weight",
       {384, 10, 768}},
      {"decoder.decoder.2.block.3.conv1.conv.weight",
       {384, 384, 7},
       "decoder.decoder.block1.res2.conv1.conv.weight",
       {384, 7, 384}},
      {"decoder.decoder.4.block.4.conv2.conv.weight",
       {96, 96, 1},
       "decoder.decoder.block3.res3.conv2.conv.weight",
       {96, 1, 96}},
      {"decoder.decoder.4.block.2.act2.beta", {96}, "decoder.decoder.block3.res1.act2.beta", {96}},
      {"decoder.decoder.5.alpha", {96}, "decoder.decoder.outSnake.alpha", {96}},
      {"decoder.decoder.6.conv.weight",
       {1, 96, 7},
       "decoder.decoder.outConv.conv.weight",
       {1, 7, 96}},
      // Upsample stages: the transposed kernel [in, out, kernel] and the depthwise kernel.
      {"decoder.upsample.0.0.conv.weight",
       {1024, 1024, 2},
       "decoder.upsample.0.0.conv.weight",
       {1024, 2, 1024}},
      {"decoder.upsample.0.1.dwconv.conv.weight",
       {1024, 1, 7},
       "decoder.upsample.0.1.dwconv.conv.weight",
       {1024, 7, 1}},
      {"decoder.upsample.1.1.pwconv1.weight",
       {4096, 1024},
       "decoder.upsample.1.1.pwconv1.weight",
       {4096, 1024}},
      {"decoder.pre_conv.conv.weight",
       {1024, 512, 3},
       "decoder.pre_conv.conv.weight",
       {1024, 3, 512}},
      {"decoder.pre_transformer.layers.3.self_attn.q_proj.weight",
       {1024, 512},
       "decoder.pre_transformer.layers.3.self_attn.q_proj.weight",
       {1024, 512}},
      // Kernels already channels-last stay as they are; projections are transposed regardless.
      {"decoder.upsample.0.1.dwconv.conv.weight",
       {1024, 7, 1},
       "decoder.upsample.0.1.dwconv.conv.weight",
       {1024, 7, 1}},
      {"decoder.decoder.0.conv.weight",
       {1536, 7, 1024},
       "decoder.decoder.initConv.conv.weight",
       {1536, 7, 1024}},
      {"decoder.quantizer.rvq_first.input_proj.weight",
       {256, 512, 1},
       "decoder.quantizer.rvq_first.input_proj.weight",
       {256, 1, 512}},
      {"decoder.quantizer.rvq_rest.output_proj.weight",
       {512, 1, 256},
       "decoder.quantizer.rvq_rest.output_proj.weight",
       {512, 256, 1}},
      // The encoder.
      {"encoder.encoder.layers.0.conv.weight",
       {64, 1, 7},
       "encoder.encoder.init_conv1d.conv.conv.weight",
       {64, 7, 1}},
      {"encoder.encoder.layers.4.block.3.conv.bias",
       {128},
       "encoder.encoder.layers.1.residuals.0.block.1.conv.conv.bias",
       {128}},
      {"encoder.encoder.layers.14.conv.weight",
       {512, 1024, 3},
       "encoder.encoder.final_conv1d.conv.conv.weight",
       {512, 3, 1024}},
      {"encoder.encoder.layers.3.conv.weight",
       {128, 64, 8},
       "encoder.encoder.layers.0.downsample.conv.conv.weight",
       {128, 8, 64}},
      // An encoder kernel is transposed once, whatever the channels-last test says of it.
      {"encoder.encoder.layers.1.block.1.conv.weight",
       {32, 3, 64},
       "encoder.encoder.layers.0.residuals.0.block.0.conv.conv.weight",
       {32, 64, 3}},
      {"encoder.encoder_transformer.layers.2.mlp.fc2.weight",
       {512, 2048},
       "encoder.encoder_transformer.transformer.layers.2.gating.linear2.weight",
       {512, 2048}},
      {"encoder.encoder_transformer.layers.0.input_layernorm.bias",
       {512},
       "encoder.encoder_transformer.transformer.layers.0.norm1.bias",
       {512}},
      {"encoder.encoder_transformer.layers.7.self_attn_layer_scale.scale",
       {512},
       "encoder.encoder_transformer.transformer.layers.7.layer_scale_1.scale",
       {512}},
      {"encoder.downsample.conv.weight",
       {512, 512, 4},
       "encoder.downsample.conv.conv.conv.weight",
       {512, 4, 512}},
      {"encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight",
       {256, 512, 1},
       "encoder.quantizer.rvq_first.input_proj.weight",
       {256, 1, 512}},
      // A key no rule knows passes through.
      {"something.else", {3, 4, 5}, "something.else", {3, 4, 5}},
  };
  for (const Case &c : cases) {
    // Each key is sanitized in a map of its own. Two stored keys occur twice in the table with
    // different layouts, which a single map could not hold, and a failure points to one rule.
    const nd::ArrayMap out =
        sanitizeSpeechTokenizerWeights({{c.stored, nn::placeholder(c.storedShape)}});
    // Fatal on purpose: begin() of an empty map must not be dereferenced in the checks below.
    ASSERT_EQ(out.size(), 1u) << c.stored;
    EXPECT_EQ(out.begin()->first, c.key) << c.stored;
    EXPECT_EQ(out.begin()->second.shape(), c.shape) << c.stored;
  }
}

// Compares values and not just shapes, because a plain reshape would give the right shape with the
// elements in the wrong places. The sides 3, 5 and 4 all differ, so a swapped pair of axes shows
// up, and 5 > 4 keeps the shape test from taking the input for channels-last.
TEST(SanitizeSpeechTokenizerWeights, TransposesMoveEachElementToItsChannelsLastPlace) {
  // [in, out, kernel] for the transposed convolution, [out, in, kernel] for the other.
  const nd::Array stored = codec_test::signal({3, 5, 4});
  const nd::ArrayMap out = sanitizeSpeechTokenizerWeights({
      {"decoder.decoder.1.block.1.conv.weight", stored},
      {"decoder.pre_conv.conv.weight", stored},
  });
  const std::vector<float> in = stored.toVector<float>();
  const std::vector<float> up =
      out.at("decoder.decoder.block0.upsample.conv.weight").toVector<float>();
  const std::vector<float> pre = out.at("decoder.pre_conv.conv.weight").toVector<float>();
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t b = 0; b < 5; ++b) {
      for (std::size_t k = 0; k < 4; ++k) {
        // Flat row-major indexing of [3, 5, 4]. For a = 1, b = 2, k = 3 the source is element 31,
        // which lands at 34 in the [5, 4, 3] result and at 37 in the [3, 4, 5] one. The axis a is
        // the input side for the transposed convolution but the output side for the ordinary one,
        // hence the two formulas.
        const float value = in[(a * 5 + b) * 4 + k];
        EXPECT_EQ(up[(b * 4 + k) * 3 + a], value);  // [out, kernel, in]
        EXPECT_EQ(pre[(a * 4 + k) * 5 + b], value); // [out, kernel, in]
      }
    }
  }
}

TEST(SanitizeSpeechTokenizerWeights, DerivesDecoderCodebooksFromTheirRunningSums) {
  const std::string base = "decoder.quantizer.rvq_rest.vq.layers.3";
  // The table is each row of sums divided by that row's usage. Row 0 gives [2, 4] / 2 = [1, 2].
  // Row 1 has usage 0 and would divide by zero without the floor, and row 2 would give 1e6 instead
  // of 1e5.
  const nd::ArrayMap out = sanitizeSpeechTokenizerWeights({
      {base + "._codebook.embedding_sum", nd::array<float>({2, 4, 3, 6, 1, 1}, {3, 2})},
      {base + "._codebook.cluster_usage", nd::array<float>({2, 0, 1e-6f})},
      // A group missing its partner adds nothing.
      {"decoder.quantizer.rvq_rest.vq.layers.4._codebook.embedding_sum", nd::ones({3, 2})},
  });
  // One entry is left of three: the sum and its usage merge into a single weight, and the lone sum
  // of layer 4 does not appear even under its old name.
  ASSERT_EQ(out.size(), 1u);
  const nd::Array table = out.at(base + ".codebook.embed.weight");
  EXPECT_EQ(table.shape(), (Shape{3, 2}));
  // Usage below 1e-5 (0 included) divides by 1e-5.
  const std::vector<float> expected = {1, 2, 3e5f, 6e5f, 1e5f, 1e5f};
  const std::vector<float> actual = table.toVector<float>();
  // Compared within a few float steps, since 1e-5 has no exact binary form and the quotients may
  // be slightly off.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(actual[i], expected[i]) << i;
  }
}

// Unlike the decoder's codebooks, these are not divided: sum and usage both survive as separate
// entries. The semantic group is renamed to rvq_first and the acoustic one to rvq_rest, with the
// layer number unchanged. The initialized flag is dropped, and so is a sum without its usage.
TEST(SanitizeSpeechTokenizerWeights, RegroupsEncoderCodebookSumsAndDropsTheirFlags) {
  const std::string stored =
      "encoder.quantizer.acoustic_residual_vector_quantizer.layers.5.codebook.";
  const std::string semantic =
      "encoder.quantizer.semantic_residual_vector_quantizer.layers.0.codebook.";
  const nd::ArrayMap out = sanitizeSpeechTokenizerWeights({
      {stored + "embed_sum", nd::ones({8, 4})},
      {stored + "cluster_usage", nd::ones({8})},
      {stored + "initialized", nd::ones({1})},
      {semantic + "embed_sum", nd::ones({8, 4})},
      {semantic + "cluster_usage", nd::ones({8})},
      {"encoder.quantizer.rvq_rest.layers.6.codebook.embed_sum", nd::ones({8, 4})}, // no partner
  });
  std::vector<std::string> keys;
  for (const auto &[key, value] : out) {
    keys.push_back(key);
  }
  // The list is in alphabetical order because the comparison follows the map's iteration order; a
  // new key has to be inserted at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "encoder.quantizer.rvq_first.vq.layers.0.codebook.clusterUsage",
                      "encoder.quantizer.rvq_first.vq.layers.0.codebook.embeddingSum",
                      "encoder.quantizer.rvq_rest.vq.layers.5.codebook.clusterUsage",
                      "encoder.quantizer.rvq_rest.vq.layers.5.codebook.embeddingSum",
                  }));
  // keys[3] is the acoustic embeddingSum, which keeps its 8 entries of width 4 because renaming
  // does not touch the layout.
  EXPECT_EQ(out.at(keys[3]).shape(), (Shape{8, 4}));
}

} // namespace

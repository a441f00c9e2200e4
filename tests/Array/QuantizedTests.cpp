/*
 * Checks bit-packed quantization in both directions against results worked out independently.
 * Hand-written words go through dequantize first, which pins the bit layout; quantize is then
 * judged by decoding its output and comparing the error with the step of each group. Later tests
 * take quantize and dequantize as their reference, so a decoding fault shows up in several places
 * at once. The refusal tests compare whole error messages, which makes the wording and the order
 * of checks part of the tested behaviour. Random inputs use fixed seeds, and the tests share no
 * mutable state.
 */
#include "Array/Ops.h"
#include "Array/Quantized.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;
using nd::QuantizationMode;
using nd::QuantizationSettings;
using nd::QuantizedMatrix;

// Takes bits first and group second, while the settings structure stores the group first. The swap
// happens here, so affine(8, 64) becomes {64, 8, affine}; the mxfp4 settings, written directly,
// follow the structure's order.
constexpr QuantizationSettings affine(int bits, int group) {
  return {group, bits, QuantizationMode::affine};
}
constexpr QuantizationSettings mxfp4{32, 4, QuantizationMode::mxfp4};

// Turns a refusal into a string that can be compared in one expectation. When nothing is thrown,
// the fixed text at the end makes the comparison fail visibly. Exceptions that are not an
// nd::ArrayError pass through and fail the test by themselves.
std::string errorOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const nd::ArrayError &error) {
    return error.what();
  }
  return "(no error)";
}

// The generator is local and seeded by the caller, so a test gets the same matrix on each run
// whatever ran before it. The default range lies on both sides of zero but not evenly, which gives
// affine groups a bias that matters.
Array randomMatrix(std::int64_t rows, std::int64_t columns, unsigned seed, float low = -3.0f,
                   float high = 5.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(static_cast<std::size_t>(rows * columns));
  for (float &value : values) {
    value = distribution(generator);
  }
  return nd::array(values, {rows, columns});
}

// Words packed by hand (element i at bits [i * bits, (i + 1) * bits) of the row's stream) for
// the 32 codes (7i + 3) mod 2^bits.
struct HandPacked {
  // Also the number of words in a row: 32 codes of b bits fill 32 * b bits, which is b words. With
  // 3 bits, element 10 occupies bits 30 to 32 and so straddles the first two words.
  int bits;
  std::vector<std::uint32_t> words;
};

// The lowest bits hold the first element. With 2 bits the codes start 3, 2, 1, 0, and 3 + (2 << 2)
// + (1 << 4) + (0 << 6) is 0x1B, the byte repeated through both words.
TEST(Quantized, HandPackedWordsDecodeToScaleTimesCodePlusBias) {
  const HandPacked cases[] = {
      {2, {0x1B1B1B1B, 0x1B1B1B1B}},
      {3, {0x53977053, 0x70539770, 0x97705397}},
      {4, {0x4D6F81A3, 0xC5E7092B, 0x4D6F81A3, 0xC5E7092B}},
      {5, {0x4DFC4543, 0x78245BA3, 0x0753617D, 0x4B276CF4, 0xE55C7066}},
      {6, {0x9F611283, 0x90BBD2D9, 0xB2579740, 0x8F201EB3, 0x9CAB91D5, 0x71538703}},
      {8,
       {0x18110A03, 0x342D261F, 0x5049423B, 0x6C655E57, 0x88817A73, 0xA49D968F, 0xC0B9B2AB,
        0xDCD5CEC7}},
  };
  for (const HandPacked &c : cases) {
    // Row 0 has scale 1 and bias 0, row 1 scale 0.5 and bias -1; scales in bfloat16.
    std::vector<std::uint32_t> words = c.words;
    // Copies from c.words and not from words itself, because vector::insert must not be given a
    // range inside the vector it is growing. Both rows then hold the same codes and differ just in
    // scale and bias.
    words.insert(words.end(), c.words.begin(), c.words.end());
    const auto columns = static_cast<std::int64_t>(c.words.size());
    const QuantizedMatrix w{nd::array(words, {2, columns}),
                            nd::astype(nd::array({1.0f, 0.5f}, {2, 1}), DType::bfloat16),
                            nd::astype(nd::array({0.0f, -1.0f}, {2, 1}), DType::bfloat16)};
    // A group of 32 covers the whole row, which is why one scale and one bias per row are enough.
    const std::vector<float> values = nd::dequantize(w, affine(c.bits, 32)).toVector<float>();
    ASSERT_EQ(values.size(), 64u) << c.bits;
    for (int i = 0; i < 32; ++i) {
      const auto code = static_cast<float>((7 * i + 3) % (1 << c.bits));
      // Exact equality is justified: the scales are powers of two and the results are small
      // multiples of 0.5. For 8 bits, element 31 has code 220, so row 0 gives 220 and row 1 gives
      // 0.5 * 220 - 1 = 109.
      EXPECT_EQ(values[static_cast<std::size_t>(i)], code) << c.bits << " bits, element " << i;
      EXPECT_EQ(values[static_cast<std::size_t>(32 + i)], 0.5f * code - 1.0f) << c.bits;
    }
  }
}

TEST(Quantized, HandPackedMxfp4DecodesE2M1TimesPowerOfTwo) {
  // Codes 0..15 twice per row; row 0 scale 2^0, row 1 scale 2^-2.
  const std::vector<std::uint32_t> words = {0x76543210, 0xFEDCBA98, 0x76543210, 0xFEDCBA98,
                                            0x76543210, 0xFEDCBA98, 0x76543210, 0xFEDCBA98};
  // Scales are stored as exponents offset by 127, so 127 means 2^0 and 125 means 2^-2 = 0.25. This
  // mode carries no biases.
  const QuantizedMatrix w{nd::array(words, {2, 4}),
                          nd::array(std::vector<std::uint8_t>{127, 125}, {2, 1}), std::nullopt};
  // Indexed by the low three bits of a code; the top bit is the sign. Code 13 is therefore
  // -magnitudes[5] = -3, and -0.75 in the second row. Code 8 is negative zero, which compares
  // equal to zero.
  const float magnitudes[] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const std::vector<float> values = nd::dequantize(w, mxfp4).toVector<float>();
  for (int i = 0; i < 32; ++i) {
    const int code = i % 16;
    const float value = code < 8 ? magnitudes[code] : -magnitudes[code - 8];
    EXPECT_EQ(values[static_cast<std::size_t>(i)], value) << i;
    EXPECT_EQ(values[static_cast<std::size_t>(32 + i)], 0.25f * value) << i;
  }
}

// Every element comes back within half of its group's step, give or take float rounding.
TEST(Quantized, QuantizeThenDequantizeStaysWithinHalfAStep) {
  Array source = randomMatrix(6, 256, 1);
  // Awkward groups: a constant one and one with a large offset and a tiny range.
  std::vector<float> values = source.toVector<float>();
  // Fills the first 32 elements of rows 0 and 1, exactly one group at size 32; larger groups mix
  // them with random neighbours. The range of row 1 survives in float32 alone: near 100 the
  // spacing is 0.5 in bfloat16 and 0.0625 in float16, so there the 32 values round to a single
  // one.
  for (int i = 0; i < 32; ++i) {
    values[static_cast<std::size_t>(i)] = 1.25f;
    values[static_cast<std::size_t>(256 + i)] = 100.3f + 0.001f * static_cast<float>(i);
  }
  source = nd::array(values, {6, 256});
  for (const DType dtype : {DType::float32, DType::bfloat16, DType::float16}) {
    for (const int bits : {2, 3, 4, 5, 6, 8}) {
      for (const int group : {32, 64, 128}) {
        const QuantizationSettings settings = affine(bits, group);
        // Converted before quantizing, and later used as the original, so that rounding to the
        // narrower type is not counted as quantization error.
        const Array w = nd::astype(source, dtype);
        const QuantizedMatrix q = nd::quantize(w, settings);
        // A row of 256 codes takes 256 * bits / 32 words, for example 24 words with 3 bits. The
        // division is exact for each width tested.
        ASSERT_EQ(q.weight.shape(), (nd::Shape{6, 256 * bits / 32}));
        ASSERT_EQ(q.scales.dtype(), dtype);
        ASSERT_EQ(q.biases->shape(), (nd::Shape{6, 256 / group}));
        const std::vector<float> original = w.toVector<float>();
        const std::vector<float> restored = nd::dequantize(q, settings).toVector<float>();
        const std::vector<float> steps = q.scales.toVector<float>();
        for (std::size_t i = 0; i < original.size(); ++i) {
          // Finds the scale of element i: full rows before it times groups per row, plus its group
          // within the row. With group 64, element 600 is in row 2 at column 88, so the index is 2
          // * 4 + 1 = 9.
          const float step = steps[i / 256 * (256 / group) + i % 256 / group];
          ASSERT_LE(std::fabs(restored[i] - original[i]),
                    0.5f * step + 1e-6f * (1.0f + std::fabs(original[i])))
              << nd::dtypeName(dtype) << " " << bits << " bits, group " << group << ", element "
              << i;
        }
      }
    }
  }
}

TEST(Quantized, Mxfp4QuantizeStaysWithinHalfTheGapOfItsValues) {
  const Array w = randomMatrix(4, 128, 2, -40.0f, 40.0f);
  const QuantizedMatrix q = nd::quantize(w, mxfp4);
  ASSERT_EQ(q.scales.dtype(), DType::uint8);
  ASSERT_FALSE(q.biases.has_value());
  const std::vector<float> original = w.toVector<float>();
  const std::vector<float> restored = nd::dequantize(q, mxfp4).toVector<float>();
  const std::vector<float> exponents = q.scales.toVector<float>();
  for (std::size_t i = 0; i < original.size(); ++i) {
    // Undoes the exponent offset: a stored 130 gives a scale of 2^3 = 8. Dividing i by 32 is
    // enough to find the group, since rows of 128 hold four whole groups.
    const float scale = std::ldexp(1.0f, static_cast<int>(exponents[i / 32]) - 127);
    const float magnitude = std::fabs(original[i]) / scale;
    // The largest magnitude a code can express is 6, so a scale too small for its group would
    // clip. A value of 40 needs a scale of 8, giving 5; a scale of 4 would give 10.
    ASSERT_LE(magnitude, 6.0f) << i;
    // E2M1 values are 0.5 apart below 2, 1 apart below 4 and 2 apart up to 6.
    const float gap = magnitude <= 2.0f ? 0.5f : magnitude <= 4.0f ? 1.0f : 2.0f;
    // The gap is measured in units of the scale. At scale 8, the value 27 has magnitude 3.375 and
    // a gap of 1, so an error of 4 is allowed; the nearest code, 3, restores 24 and misses by 3.
    ASSERT_LE(std::fabs(restored[i] - original[i]), 0.5f * gap * scale) << i;
  }
}

TEST(Quantized, RefusesUnsupportedSettingsNamingTheLayer) {
  const std::string layer = "talker.model.layers.0.mlp.up_proj";
  // Each case breaks one condition, so the message expected does not depend on which check runs
  // first. Width 0 is listed because it would pass a bare remainder test, yet it must be refused.
  const struct {
    QuantizationSettings settings;
    std::int64_t columns;
    std::string message;
  } cases[] = {
      {affine(7, 64), 2048,
       ": affine quantization with 7 bits is not supported (2, 3, 4, 5, 6 or 8)"},
      {affine(1, 64), 2048,
       ": affine quantization with 1 bits is not supported (2, 3, 4, 5, 6 or 8)"},
      {affine(8, 48), 2048,
       ": affine quantization with group size 48 is not supported (32, 64 or 128)"},
      {affine(8, 64), 100, ": input width 100 is not a positive multiple of the group size 64"},
      {affine(8, 64), 0, ": input width 0 is not a positive multiple of the group size 64"},
      {{64, 4, QuantizationMode::mxfp4},
       2048,
       ": mxfp4 quantization needs 4 bits and group size 32, not 4 bits and group size 64"},
      {{32, 8, QuantizationMode::mxfp4},
       2048,
       ": mxfp4 quantization needs 4 bits and group size 32, not 8 bits and group size 32"},
  };
  for (const auto &c : cases) {
    // The layer name is put in front of the message unchanged, which lets a reader of the error
    // find the offending weights.
    EXPECT_EQ(errorOf([&] { nd::checkQuantization(c.settings, c.columns, layer); }),
              layer + c.message);
  }
  EXPECT_EQ(errorOf([&] { nd::quantizationModeFromName("mxfp8", layer); }),
            layer + ": unknown quantization mode \"mxfp8\" (affine or mxfp4)");
  EXPECT_EQ(nd::quantizationModeFromName("mxfp4", layer), QuantizationMode::mxfp4);
  EXPECT_EQ(nd::quantizationModeFromName("affine", layer), QuantizationMode::affine);
  EXPECT_NO_THROW(nd::checkQuantization(affine(3, 128), 384, layer));
  // 384 codes of 3 bits are 1152 bits, or 36 words a row, and 384 / 128 gives 3 scales a row.
  EXPECT_EQ(nd::packedWeightShape(5, 384, affine(3, 128)), (nd::Shape{5, 36}));
  EXPECT_EQ(nd::quantizationScalesShape(5, 384, affine(3, 128)), (nd::Shape{5, 3}));
}

TEST(Quantized, RefusesPackedPartsThatDoNotFit) {
  // The valid starting point: weights of [3, 8] words, since 64 * 4 / 32 = 8, with scales and
  // biases of [3, 2]. The cases below replace parts of it or change the settings.
  const QuantizedMatrix good = nd::quantize(randomMatrix(3, 64, 3), affine(4, 32));
  const Array x = nd::zeros({1, 64});
  // The input width is worked out from the words. Five words are 160 bits, which 3 does not
  // divide; six words of 4-bit codes give 48 columns, not a multiple of 32. In the last case 256
  // bits are not divisible by 7 either, so its message shows that the settings are checked before
  // the words.
  const struct {
    QuantizedMatrix w;
    QuantizationSettings settings;
    std::string message;
  } cases[] = {
      {{nd::zeros({3, 8}), good.scales, good.biases},
       affine(4, 32),
       "quantizedMatmul: weight must be a 2-D uint32 array, not float32 [3, 8]"},
      {{nd::zeros({3, 5}, DType::uint32), good.scales, good.biases},
       affine(3, 32),
       "quantizedMatmul: weight rows of 5 words do not hold whole 3-bit codes"},
      {{nd::zeros({3, 6}, DType::uint32), good.scales, good.biases},
       affine(4, 32),
       "quantizedMatmul: input width 48 is not a positive multiple of the group size 32"},
      {{good.weight, nd::zeros({3, 3}), good.biases},
       affine(4, 32),
       "quantizedMatmul: scales must be [3, 2], not [3, 3]"},
      {{good.weight, nd::zeros({3, 2}, DType::int32), good.biases},
       affine(4, 32),
       "quantizedMatmul: scales must be floating, not int32"},
      {{good.weight, good.scales, std::nullopt},
       affine(4, 32),
       "quantizedMatmul: affine quantization needs biases"},
      {{good.weight, good.scales, nd::zeros({2, 3})},
       affine(4, 32),
       "quantizedMatmul: biases must be [3, 2], not [2, 3]"},
      {{good.weight, nd::zeros({3, 2}, DType::uint8), good.biases},
       mxfp4,
       "quantizedMatmul: mxfp4 quantization takes no biases"},
      {{good.weight, good.scales, std::nullopt},
       mxfp4,
       "quantizedMatmul: scales must be uint8, not float32"},
      {good, affine(7, 32),
       "quantizedMatmul: affine quantization with 7 bits is not supported (2, 3, 4, 5, 6 or 8)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(errorOf([&] { nd::quantizedMatmul(x, c.w, c.settings); }), c.message);
  }
  EXPECT_EQ(errorOf([&] {
              nd::quantizedMatmul(nd::zeros({2, 32}), good, affine(4, 32));
            }),
            "quantizedMatmul: input must be floating with 64 columns, not float32 [2, 32]");
  EXPECT_EQ(errorOf([&] {
              nd::quantizedMatmul(nd::zeros({2, 64}, DType::int32), good, affine(4, 32));
            }),
            "quantizedMatmul: input must be floating with 64 columns, not int32 [2, 64]");
  // The optional bias has one entry per output, so its length must be the 3 rows of the weight and
  // not the 64 input columns.
  EXPECT_EQ(errorOf([&] { nd::quantizedMatmul(x, good, affine(4, 32), nd::zeros({4})); }),
            "quantizedMatmul: bias must be floating [3], not float32 [4]");
  // The same missing part is reported under the name of the operation called, here dequantize.
  EXPECT_EQ(errorOf([&] {
              nd::dequantize({good.weight, good.scales, std::nullopt}, affine(4, 32));
            }),
            "dequantize: affine quantization needs biases");
}

TEST(Quantized, QuantizeRefusesWhatItCannotPack) {
  EXPECT_EQ(errorOf([] {
              nd::quantize(nd::zeros({2, 3, 64}), affine(8, 64));
            }),
            "quantize: needs a 2-D float matrix, not float32 [2, 3, 64]");
  EXPECT_EQ(errorOf([] {
              nd::quantize(nd::zeros({2, 64}, DType::int32), affine(8, 64));
            }),
            "quantize: needs a 2-D float matrix, not int32 [2, 64]");
  EXPECT_EQ(errorOf([] {
              nd::quantize(nd::zeros({2, 96}), affine(8, 64));
            }),
            "quantize: input width 96 is not a positive multiple of the group size 64");
  std::vector<float> values(64, 1.0f);
  // A single NaN among valid values must be enough to refuse the whole matrix.
  values[9] = std::nanf("");
  EXPECT_EQ(errorOf([&] {
              nd::quantize(nd::array(values, {1, 64}), affine(8, 64));
            }),
            "quantize: the matrix holds a value that is not finite");
}

TEST(Quantized, EmbeddingGathersDequantisedRows) {
  const Array table = randomMatrix(10, 64, 4);
  for (const QuantizationSettings settings : {affine(8, 64), affine(3, 32), mxfp4}) {
    const QuantizedMatrix q = nd::quantize(table, settings);
    const std::vector<float> rows = nd::dequantize(q, settings).toVector<float>();
    for (const DType idType : {DType::int32, DType::int64, DType::uint32}) {
      // The ids are out of order, repeat 4 and 9, and include both the first and last row, so a
      // lookup that assumed sorted or distinct ids would fail.
      const Array ids = nd::astype(nd::array({9, 0, 4, 4, 1, 9}, {2, 3}), idType);
      const Array gathered = nd::quantizedEmbedding(ids, q, settings);
      ASSERT_EQ(gathered.shape(), (nd::Shape{2, 3, 64}));
      const std::vector<float> values = gathered.toVector<float>();
      const int expectedRows[] = {9, 0, 4, 4, 1, 9};
      for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 64; ++k) {
          // Exact equality, because gathering must decode a row just as dequantize does. For i = 3
          // the id is 4, so values from 192 on are compared with table entries from 256 on.
          ASSERT_EQ(values[static_cast<std::size_t>(64 * i + k)],
                    rows[static_cast<std::size_t>(64 * expectedRows[i] + k)]);
        }
      }
    }
  }
  const QuantizedMatrix q = nd::quantize(table, affine(8, 64));
  // 10 is the first index past the end, and it follows a valid id, so checking just the first one
  // would miss it. Negative ids are refused and do not count from the end.
  EXPECT_EQ(errorOf([&] {
              nd::quantizedEmbedding(nd::array({3, 10}), q, affine(8, 64));
            }),
            "quantizedEmbedding: index 10 out of range for 10 rows");
  EXPECT_EQ(errorOf([&] { nd::quantizedEmbedding(nd::array({-1}), q, affine(8, 64)); }),
            "quantizedEmbedding: index -1 out of range for 10 rows");
  EXPECT_EQ(errorOf([&] { nd::quantizedEmbedding(nd::array({1.0f}), q, affine(8, 64)); }),
            "quantizedEmbedding: ids must be integers, not float32");
}

} // namespace

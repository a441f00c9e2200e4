/*
 * Checks a small talker model against its configuration, its checkpoint keys and the maths it
 * implements. Rotary tables are compared with closed formulas, and full logits with
 * ReferenceTalker, a plain-loop version that reads the same kind of weight map. The cached, masked
 * and explicitly positioned forward passes are then compared with an uncached pass of the same
 * talker, so they rest on that reference. The last tests cover text-token mapping and the
 * activation sink, which is installed through a free function and therefore has to be removed
 * before the sink object dies.
 */
#include "Array/Ops.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSTalker.h"
#include "TalkerTestSupport.h"
#include "tools/TestModels/TestCheckpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nd::Array;
using qwen3tts::KVCacheList;
using qwen3tts::Qwen3TTSTalkerConfig;
using qwen3tts::Qwen3TTSTalkerForConditionalGeneration;
using qwen3tts::TalkerRotaryEmbedding;
using talker_tests::loadedTalker;
using talker_tests::maxAbsDifference;
using talker_tests::positions;
using talvoro::testmodels::randomTensor;
using talvoro::testmodels::smallTalkerConfig;
using talvoro::testmodels::talkerWeights;

// Flattens the module's parameters into a sorted map from dotted key to shape, so a test can ask
// both whether a key exists and what shape it has without touching the values.
std::map<std::string, nd::Shape> parameterShapes(const nn::Module &module) {
  std::map<std::string, nd::Shape> shapes;
  for (const auto &[key, value] : module.parameters()) {
    shapes[key] = value.shape();
  }
  return shapes;
}

// Empties the optional section, the case in which the talker must leave its codePredictor pointer
// null.
Qwen3TTSTalkerConfig withoutCodePredictor() {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  config.codePredictorConfig.reset();
  return config;
}

// Gives three widths for a model of two layers: 20 and 56 are used, while 99 is surplus and must
// not create a third layer.
Qwen3TTSTalkerConfig withLayerWidths() {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  config.perLayerIntermediateSizes = std::vector<std::int64_t>{20, 56, 99};
  return config;
}

// Dereferences the optional section, so the small config must carry one. With both hidden sizes at
// 32 the talker needs no layer to convert between them.
Qwen3TTSTalkerConfig withEqualWidths() {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  config.codePredictorConfig->hiddenSize = config.hiddenSize;
  return config;
}

// Weight shapes read {out, in}: q_proj gives 4 heads * 8 = 32 outputs, while k_proj and v_proj
// give 2 * 8 = 16. Four code groups yield three predictor embeddings and heads, numbered 0 to 2,
// which is why index 3 is listed as absent.
TEST(Qwen3TTSTalker, ModuleTreeHasTheCheckpointKeysAndShapes) {
  // Small config: V 40, Vt 50, H 32, Ht 24, I 48, 2 layers, 4 heads, 2 KV heads, D 8, G 4;
  // code predictor Vc 24, Hc 16, Ic 40, 2 layers.
  struct Case {
    const char *name;
    Qwen3TTSTalkerConfig config;
    std::map<std::string, nd::Shape> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"full",
       smallTalkerConfig(),
       {{"model.codec_embedding.weight", {40, 32}},
        {"model.text_embedding.weight", {50, 24}},
        {"model.layers.1.self_attn.q_proj.weight", {32, 32}},
        {"model.layers.1.self_attn.k_proj.weight", {16, 32}},
        {"model.layers.1.self_attn.v_proj.weight", {16, 32}},
        {"model.layers.1.self_attn.o_proj.weight", {32, 32}},
        {"model.layers.1.self_attn.q_norm.weight", {8}},
        {"model.layers.1.self_attn.k_norm.weight", {8}},
        {"model.layers.1.mlp.gate_proj.weight", {48, 32}},
        {"model.layers.1.mlp.up_proj.weight", {48, 32}},
        {"model.layers.1.mlp.down_proj.weight", {32, 48}},
        {"model.layers.1.input_layernorm.weight", {32}},
        {"model.layers.1.post_attention_layernorm.weight", {32}},
        {"model.norm.weight", {32}},
        {"text_projection.linear_fc1.weight", {24, 24}},
        {"text_projection.linear_fc1.bias", {24}},
        {"text_projection.linear_fc2.weight", {32, 24}},
        {"text_projection.linear_fc2.bias", {32}},
        {"codec_head.weight", {40, 32}},
        {"code_predictor.small_to_mtp_projection.weight", {16, 32}},
        {"code_predictor.small_to_mtp_projection.bias", {16}},
        {"code_predictor.model.codec_embedding.2.weight", {24, 32}},
        {"code_predictor.model.layers.1.self_attn.q_proj.weight", {32, 16}},
        {"code_predictor.model.layers.1.self_attn.k_proj.weight", {16, 16}},
        {"code_predictor.model.layers.1.self_attn.o_proj.weight", {16, 32}},
        {"code_predictor.model.layers.1.self_attn.k_norm.weight", {8}},
        {"code_predictor.model.layers.1.mlp.down_proj.weight", {16, 40}},
        {"code_predictor.model.norm.weight", {16}},
        {"code_predictor.lm_head.2.weight", {24, 16}}},
       {"model.layers.2.mlp.up_proj.weight", "code_predictor.model.codec_embedding.3.weight",
        "code_predictor.lm_head.3.weight", "model.text_token_map", "codec_head.bias"}},
      {"per-layer widths, extra entries ignored",
       withLayerWidths(),
       {{"model.layers.0.mlp.gate_proj.weight", {20, 32}},
        {"model.layers.0.mlp.up_proj.weight", {20, 32}},
        {"model.layers.0.mlp.down_proj.weight", {32, 20}},
        {"model.layers.1.mlp.gate_proj.weight", {56, 32}},
        {"model.layers.1.mlp.down_proj.weight", {32, 56}}},
       {"model.layers.2.mlp.gate_proj.weight"}},
      {"no code predictor section", withoutCodePredictor(), {{"codec_head.weight", {40, 32}}}, {}},
      {"equal widths: no projection",
       withEqualWidths(),
       {{"code_predictor.model.layers.0.self_attn.q_proj.weight", {32, 32}}},
       {"code_predictor.small_to_mtp_projection.weight",
        "code_predictor.small_to_mtp_projection.bias"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Qwen3TTSTalkerForConditionalGeneration talker(c.config);
    const std::map<std::string, nd::Shape> shapes = parameterShapes(talker);
    for (const auto &[key, shape] : c.present) {
      // Stops the test on a missing key, since the at() below would otherwise throw and hide which
      // key was at fault.
      ASSERT_TRUE(shapes.contains(key)) << key;
      EXPECT_EQ(shapes.at(key), shape) << key;
    }
    for (const std::string &key : c.absent) {
      EXPECT_FALSE(shapes.contains(key)) << key;
    }
    if (!c.config.codePredictorConfig) {
      EXPECT_EQ(talker.codePredictor, nullptr);
      for (const auto &[key, shape] : shapes) {
        // With a start of 0, rfind can only match at the front, so a result of 0 means the key
        // begins with the prefix. A key that merely contains it further on gives npos.
        EXPECT_NE(key.rfind("code_predictor.", 0), 0U) << key;
      }
    }
    // The writer's checkpoint fills the tree exactly: the strict update accepts it.
    EXPECT_NO_THROW(talker.update(talkerWeights(c.config, talker_tests::seed)));
  }
}

// Each config breaks one rule: no key/value heads to share out, one width for two layers, two
// rotary sections where three are needed, and a single code group, which would leave the predictor
// with no heads. The error has to come from the constructor, before weights are loaded.
TEST(Qwen3TTSTalker, RefusesConfigurationsItCannotBuild) {
  Qwen3TTSTalkerConfig noKVHeads = smallTalkerConfig();
  noKVHeads.numKeyValueHeads = 0;
  Qwen3TTSTalkerConfig shortWidths = smallTalkerConfig();
  shortWidths.perLayerIntermediateSizes = std::vector<std::int64_t>{48};
  Qwen3TTSTalkerConfig shortSections = smallTalkerConfig();
  shortSections.ropeScaling = qwen3tts::Qwen3TTSRopeScaling{true, {24, 20}, "default"};
  Qwen3TTSTalkerConfig oneCodeGroup = smallTalkerConfig();
  oneCodeGroup.codePredictorConfig->numCodeGroups = 1;
  for (const Qwen3TTSTalkerConfig &config : {noKVHeads, shortWidths, shortSections, oneCodeGroup}) {
    EXPECT_THROW(Qwen3TTSTalkerForConditionalGeneration{config}, qwen3tts::ConfigurationError);
  }
}

// ---- Rotary embedding

TEST(TalkerRotaryEmbedding, StackedPositionsGiveTheSameTablesAsTwoDimensionalOnes) {
  // The sections add up to 64, half of the head width 128, so there is one entry per rotary
  // frequency.
  const TalkerRotaryEmbedding rotary(128, 32768, 1000000.0f, {24, 20, 20});
  const Array ids = nd::array<std::int32_t>({0, 3, 7, 10, 2, 5, 1, 9}, {2, 4});
  const auto [cos2, sin2] = rotary.forward(nd::zeros({1}), ids);
  // Repeats the same ids for the three streams, giving shape {3, 2, 4}. The comparison below asks
  // for exact equality, as a two-dimensional input should mean three equal streams.
  const auto [cos3, sin3] = rotary.forward(nd::zeros({1}), nd::stack({ids, ids, ids}, 0));
  EXPECT_EQ(cos2.shape(), (nd::Shape{2, 4, 128}));
  EXPECT_EQ(maxAbsDifference(cos2, cos3), 0.0f);
  EXPECT_EQ(maxAbsDifference(sin2, sin3), 0.0f);
  // Equal streams: the ordinary rotary table cos(p / base^(2i/D)), both halves alike.
  const std::vector<float> cos = cos2.toVector<float>();
  const std::vector<float> sin = sin2.toVector<float>();
  const std::vector<std::int32_t> p = ids.toVector<std::int32_t>();
  for (std::size_t row = 0; row < p.size(); ++row) {
    for (int i = 0; i < 64; ++i) {
      // For i = 32 the exponent is 0.5, so the divisor is 1000 and position 7 gives an angle of
      // 0.007.
      const double angle = p[row] / std::pow(1000000.0, 2.0 * i / 128.0);
      for (const int j : {i, i + 64}) {
        EXPECT_NEAR(cos[row * 128 + j], std::cos(angle), 2e-6) << row << " " << j;
        EXPECT_NEAR(sin[row * 128 + j], std::sin(angle), 2e-6) << row << " " << j;
      }
    }
  }
}

// Finds out which stream drives each frequency. A table built from three different positions is
// compared, column by column, with tables whose three streams all hold one of those positions; the
// matching table names the stream.
TEST(TalkerRotaryEmbedding, DistinctStreamsTurnOnlyTheirSectionsFrequencies) {
  struct Case {
    std::int64_t dim;
    std::vector<std::int64_t> sections;
    // Frequency indices expected to follow the second stream; width lists those of the third. An
    // index in neither list is expected to follow the first.
    std::vector<int> height;
    std::vector<int> width;
  };
  // The sections are interleaved and not laid end to end: height takes 1, 4, ..., 58 and width
  // takes 2, 5, ..., 59. The first stream keeps the multiples of three and the tail.
  std::vector<int> height;
  std::vector<int> width;
  for (int i = 1; i <= 58; i += 3) {
    height.push_back(i);
    width.push_back(i + 1);
  }
  ASSERT_EQ(height.size(), 20U); // the remaining 24 frequencies: 0, 3, ..., 57 and 60 to 63
  // The second case has only 8 frequencies. Its sections 1 and 2 claim index 1 for height and
  // indices 2 and 5 for width, and the oversized 99 changes nothing, because the first stream
  // simply keeps what is left. With zero sections it keeps everything.
  const std::vector<Case> cases = {
      {128, {24, 20, 20}, height, width},
      {16, {99, 1, 2}, {1}, {2, 5}},
      {16, {0, 0, 0}, {}, {}},
  };
  const std::int32_t t = 5;
  const std::int32_t h = 17;
  const std::int32_t w = 29;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dim);
    const TalkerRotaryEmbedding rotary(c.dim, 32768, 1000000.0f, c.sections);
    // Builds the cosine table of a single position, one batch row and one step, from the three
    // stream values. The sine table is dropped, as the cosine alone is enough to tell the streams
    // apart.
    const auto table = [&](std::int32_t a, std::int32_t b, std::int32_t cc) {
      return rotary.forward(nd::zeros({1}), nd::array<std::int32_t>({a, b, cc}, {3, 1, 1}))
          .first.toVector<float>();
    };
    const std::vector<float> mixed = table(t, h, w);
    const std::vector<float> temporal = table(t, t, t);
    const std::vector<float> ofHeight = table(h, h, h);
    const std::vector<float> ofWidth = table(w, w, w);
    const auto half = static_cast<std::size_t>(c.dim / 2);
    for (std::size_t i = 0; i < half; ++i) {
      const int index = static_cast<int>(i);
      const bool isHeight = std::count(c.height.begin(), c.height.end(), index) > 0;
      const bool isWidth = std::count(c.width.begin(), c.width.end(), index) > 0;
      // The two index lists of a case never overlap, so the order of these tests does not affect
      // the choice.
      const std::vector<float> &expected = isHeight ? ofHeight : isWidth ? ofWidth : temporal;
      // Exact equality is right here: the same position and frequency must yield the same float
      // whichever streams surround it. The next line checks the second half, which repeats the
      // first.
      EXPECT_EQ(mixed[i], expected[i]) << i;
      EXPECT_EQ(mixed[i + half], expected[i]) << i;
    }
  }
}

TEST(TalkerRotaryEmbedding, RefusesPositionsOfAnotherRank) {
  const TalkerRotaryEmbedding rotary(8, 32768, 10000.0f, {24, 20, 20});
  // Rank alone does not decide: {2, 1, 4} has three dimensions but is refused because its leading
  // one is not the three streams.
  for (const nd::Shape &shape : {nd::Shape{4}, nd::Shape{2, 1, 4}, nd::Shape{3, 1, 1, 4}}) {
    EXPECT_THROW(rotary.forward(nd::zeros({1}), nd::zeros(shape, nd::DType::int32)),
                 std::invalid_argument)
        << nd::formatShape(shape);
  }
}

TEST(TalkerRotaryEmbedding, DefaultSectionsWithoutRopeScaling) {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  EXPECT_EQ(Qwen3TTSTalkerForConditionalGeneration(config).model->rotaryEmb->mropeSection,
            (std::vector<std::int64_t>{24, 20, 20}));
  // The sections are taken over even though the flag is false and the type string is not
  // "default".
  config.ropeScaling = qwen3tts::Qwen3TTSRopeScaling{false, {2, 1, 1}, "other"};
  EXPECT_EQ(Qwen3TTSTalkerForConditionalGeneration(config).model->rotaryEmb->mropeSection,
            (std::vector<std::int64_t>{2, 1, 1}));
}

// ---- Forward passes

// A reference of the whole talker written from the formulas with plain loops in double, for
// one batch row: pre-norm layers, per-head q/k RMS norm, split-half rotation at positions 0...,
// grouped heads (query head h reads key/value head h / (nH / nKV)), causal softmax attention,
// SiLU-gated MLP, final norm and codec head.
class ReferenceTalker {
public:
  ReferenceTalker(const Qwen3TTSTalkerConfig &config, const nd::ArrayMap &weights)
      : c_(config)
      , w_(weights) {}

  // inputs [L][H] → logits [L][V].
  std::vector<std::vector<double>> logits(std::vector<std::vector<double>> x) const {
    // x is a by-value copy that serves as the residual stream. Attention is added to it before the
    // second norm reads it, so swapping these steps would change the result.
    for (std::int64_t layer = 0; layer < c_.numHiddenLayers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      std::vector<std::vector<double>> attended = attention(norm(x, p + "input_layernorm"), p);
      add(x, attended);
      std::vector<std::vector<double>> n = norm(x, p + "post_attention_layernorm");
      std::vector<std::vector<double>> gate = linear(n, p + "mlp.gate_proj");
      const std::vector<std::vector<double>> up = linear(n, p + "mlp.up_proj");
      for (std::size_t t = 0; t < gate.size(); ++t) {
        for (std::size_t i = 0; i < gate[t].size(); ++i) {
          // gate / (1 + exp(-gate)) is SiLU, then multiplied by the up projection. A gate of 2
          // with an up value of 3 gives about 1.762 * 3 = 5.285.
          gate[t][i] = gate[t][i] / (1.0 + std::exp(-gate[t][i])) * up[t][i];
        }
      }
      add(x, linear(gate, p + "mlp.down_proj"));
    }
    return linear(norm(x, "model.norm"), "codec_head");
  }

private:
  using Rows = std::vector<std::vector<double>>;

  // Widens the stored floats to double so that later sums add little rounding of their own. A key
  // that is not in the map throws from at().
  std::vector<double> tensor(const std::string &key) const {
    const std::vector<float> v = w_.at(key).toVector<float>();
    return {v.begin(), v.end()};
  }
  // Multiplies by a row-major {out, in} weight without a bias. The output width is derived: 48 *
  // 32 = 1536 values over an input width of 32 give 48. It reads x[0], so x must hold at least one
  // row.
  Rows linear(const Rows &x, const std::string &key) const {
    const std::vector<double> weight = tensor(key + ".weight");
    const std::size_t in = x[0].size();
    const std::size_t out = weight.size() / in;
    Rows y(x.size(), std::vector<double>(out));
    for (std::size_t t = 0; t < x.size(); ++t) {
      for (std::size_t o = 0; o < out; ++o) {
        for (std::size_t i = 0; i < in; ++i) {
          y[t][o] += weight[o * in + i] * x[t][i];
        }
      }
    }
    return y;
  }
  // RMS norm of every row, in pieces of the weight's width (the per-head norms).
  Rows norm(Rows x, const std::string &key) const {
    const std::vector<double> weight = tensor(key + ".weight");
    for (std::vector<double> &row : x) {
      // A 32-wide query row with an 8-wide weight is normalised as four separate heads, while a
      // layer norm of width 32 takes one pass. The row width must be a multiple of the weight's
      // width, or the last piece would run past the row.
      for (std::size_t start = 0; start < row.size(); start += weight.size()) {
        double squares = 0.0;
        for (std::size_t i = 0; i < weight.size(); ++i) {
          squares += row[start + i] * row[start + i];
        }
        // The epsilon sits inside the root, as in the usual RMS norm, and keeps an all-zero piece
        // from dividing by zero.
        const double scale = 1.0 / std::sqrt(squares / static_cast<double>(weight.size()) +
                                             static_cast<double>(c_.rmsNormEps));
        for (std::size_t i = 0; i < weight.size(); ++i) {
          row[start + i] *= scale * weight[i];
        }
      }
    }
    return x;
  }
  // Rotates every head of every row at its position, pairs (j, j + D/2).
  void rotate(Rows &x) const {
    const std::size_t d = static_cast<std::size_t>(c_.headDim);
    for (std::size_t t = 0; t < x.size(); ++t) {
      for (std::size_t head = 0; head < x[t].size() / d; ++head) {
        // Points into the row itself, so the rotation happens in place and the caller's matrix
        // changes.
        double *v = &x[t][head * d];
        for (std::size_t j = 0; j < d / 2; ++j) {
          // The row index t is the position, so the rows must start at position 0. With D = 8 and
          // j = 2 the exponent is 0.5, and the angle is t divided by the square root of theta.
          const double angle =
              static_cast<double>(t) / std::pow(static_cast<double>(c_.ropeTheta), 2.0 * j / d);
          // Both values are copied first because the write to v[j] would otherwise feed an already
          // rotated number into the second formula.
          const double a = v[j];
          const double b = v[j + d / 2];
          v[j] = a * std::cos(angle) - b * std::sin(angle);
          v[j + d / 2] = b * std::cos(angle) + a * std::sin(angle);
        }
      }
    }
  }
  // p is the layer's key prefix and ends in a dot. Queries and keys are normalised per head before
  // they are rotated; values are neither normalised nor rotated.
  Rows attention(const Rows &x, const std::string &p) const {
    Rows q = norm(linear(x, p + "self_attn.q_proj"), p + "self_attn.q_norm");
    Rows k = norm(linear(x, p + "self_attn.k_proj"), p + "self_attn.k_norm");
    const Rows v = linear(x, p + "self_attn.v_proj");
    rotate(q);
    rotate(k);
    const std::size_t d = static_cast<std::size_t>(c_.headDim);
    // Four query heads over two key/value heads give groups of 2, so heads 0 and 1 read key/value
    // head 0, and heads 2 and 3 read head 1.
    const std::size_t group = static_cast<std::size_t>(c_.numAttentionHeads / c_.numKeyValueHeads);
    Rows out(x.size(), std::vector<double>(q[0].size()));
    for (std::size_t t = 0; t < x.size(); ++t) {
      for (std::size_t head = 0; head < q[0].size() / d; ++head) {
        const std::size_t kv = head / group;
        // Holding scores for positions 0 to t only is what makes the attention causal; no mask is
        // needed, as later positions are never looked at.
        std::vector<double> scores(t + 1);
        // Starts far below any realistic score so the first one replaces it. Subtracting the
        // maximum before exp makes the largest exponent 0, which avoids overflow, and the common
        // factor cancels when dividing by the total.
        double top = -1e300;
        for (std::size_t s = 0; s <= t; ++s) {
          for (std::size_t j = 0; j < d; ++j) {
            scores[s] += q[t][head * d + j] * k[s][kv * d + j] / std::sqrt(static_cast<double>(d));
          }
          top = std::max(top, scores[s]);
        }
        double total = 0.0;
        for (double &score : scores) {
          // The inner assignment overwrites the score with its unnormalised weight, and that new
          // value is then added to the total.
          total += score = std::exp(score - top);
        }
        for (std::size_t s = 0; s <= t; ++s) {
          for (std::size_t j = 0; j < d; ++j) {
            out[t][head * d + j] += scores[s] / total * v[s][kv * d + j];
          }
        }
      }
    }
    return linear(out, p + "self_attn.o_proj");
  }
  // Adds y into x in place, the residual connection; both must have the same shape.
  static void add(Rows &x, const Rows &y) {
    for (std::size_t t = 0; t < x.size(); ++t) {
      for (std::size_t i = 0; i < x[t].size(); ++i) {
        x[t][i] += y[t][i];
      }
    }
  }

  Qwen3TTSTalkerConfig c_;
  // Held by reference, so the map must outlive this object, whereas the config is copied.
  const nd::ArrayMap &w_;
};

TEST(Qwen3TTSTalker, ForwardMatchesAReferenceOfTheFormulas) {
  const Qwen3TTSTalkerConfig config = smallTalkerConfig();
  // The comparison only holds if these are the same weights that loadedTalker gives the model, so
  // the config and seed have to agree on both sides.
  const nd::ArrayMap weights = talkerWeights(config, talker_tests::seed);
  const auto talker = loadedTalker(config);
  const std::int64_t length = 6;
  const Array inputs = randomTensor({1, length, config.hiddenSize}, 3, "inputs", 1.0f);

  const auto output = talker->forward(inputs);
  ASSERT_EQ(output.logits.shape(), (nd::Shape{1, length, config.vocabSize}));
  ASSERT_EQ(output.hiddenStates.shape(), (nd::Shape{1, length, config.hiddenSize}));

  std::vector<std::vector<double>> rows(static_cast<std::size_t>(length));
  const std::vector<float> values = inputs.toVector<float>();
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const auto width = static_cast<std::size_t>(config.hiddenSize);
    // Cuts the flat buffer into rows: with width 32, row 2 takes values 64 to 95.
    rows[t].assign(values.begin() + static_cast<std::ptrdiff_t>(t * width),
                   values.begin() + static_cast<std::ptrdiff_t>((t + 1) * width));
  }
  const std::vector<std::vector<double>> expected = ReferenceTalker(config, weights).logits(rows);
  const std::vector<float> actual = output.logits.toVector<float>();
  for (std::size_t t = 0; t < expected.size(); ++t) {
    for (std::size_t v = 0; v < expected[t].size(); ++v) {
      // The model computes in float and the reference in double, hence a tolerance and not
      // equality.
      EXPECT_NEAR(actual[t * expected[t].size() + v], expected[t][v], 1e-4) << t << " " << v;
    }
  }
}

TEST(Qwen3TTSTalker, PromptThenIncrementalStepsEqualTheFullCausalRecomputation) {
  const Qwen3TTSTalkerConfig config = smallTalkerConfig();
  const auto talker = loadedTalker(config);
  const std::int64_t length = 9;
  const Array inputs = randomTensor({2, length, config.hiddenSize}, 5, "inputs", 1.0f);
  const auto full = talker->forward(inputs);

  // Covers a prompt of a single position as well as longer ones. A prompt of 5 is followed by four
  // single steps, for positions 5 to 8.
  for (const std::int64_t prompt : {1, 2, 5}) {
    SCOPED_TRACE(prompt);
    // Caches sized for the whole run, or growing as they go.
    KVCacheList cache = talker->makeCache(prompt == 2 ? length : 0);
    ASSERT_EQ(cache.size(), 2U);
    // No positions are passed, here or in the steps below, so the talker must number new inputs
    // from what the cache already holds.
    const auto first = talker->forward(positions(inputs, 0, prompt), {}, {}, &cache);
    EXPECT_LT(maxAbsDifference(first.logits, positions(full.logits, 0, prompt)), 1e-5f);
    for (std::int64_t t = prompt; t < length; ++t) {
      const auto step = talker->forward(positions(inputs, t, t + 1), {}, {}, &cache);
      EXPECT_LT(maxAbsDifference(step.logits, positions(full.logits, t, t + 1)), 1e-5f) << t;
      EXPECT_LT(maxAbsDifference(step.hiddenStates, positions(full.hiddenStates, t, t + 1)), 1e-5f)
          << t;
    }
    // Both layers must have advanced by the full length; a layer that skipped or doubled an update
    // would show here.
    EXPECT_EQ(cache[0].offset(), length);
    EXPECT_EQ(cache[1].offset(), length);
  }
}

TEST(Qwen3TTSTalker, APromptPositionSeesOnlyItselfAndEarlierPositions) {
  const Qwen3TTSTalkerConfig config = smallTalkerConfig();
  const auto talker = loadedTalker(config);
  const Array inputs = randomTensor({1, 6, config.hiddenSize}, 8, "inputs", 1.0f);
  // Joins along the length axis: positions 0 to 2 are kept and 3 to 5 are replaced by new random
  // values.
  const Array changedTail = nd::concatenate(
      {positions(inputs, 0, 3), randomTensor({1, 3, config.hiddenSize}, 9, "tail", 1.0f)}, 1);
  const Array a = talker->forward(inputs).logits;
  const Array b = talker->forward(changedTail).logits;
  // Zero difference is demanded because both passes have the same shapes and differ only in inputs
  // that these positions must not see. The next check proves that the changed tail does reach the
  // logits.
  EXPECT_EQ(maxAbsDifference(positions(a, 0, 3), positions(b, 0, 3)), 0.0f);
  EXPECT_GT(maxAbsDifference(positions(a, 3, 6), positions(b, 3, 6)), 1e-3f);
}

TEST(Qwen3TTSTalker, GivenPositionsAndMasksArePassedOn) {
  const Qwen3TTSTalkerConfig config = smallTalkerConfig();
  const auto talker = loadedTalker(config);
  const Array inputs = randomTensor({1, 4, config.hiddenSize}, 10, "inputs", 1.0f);
  const Array built = talker->forward(inputs).logits;
  const Array ids = nd::array<std::int32_t>({0, 1, 2, 3}, {1, 4});
  // The mask is added to the attention scores: rows are the reading positions, and -INFINITY above
  // the diagonal gives later positions a softmax weight of zero.
  const Array causal = nd::array<float>({0, -INFINITY, -INFINITY, -INFINITY, 0, 0, -INFINITY,
                                         -INFINITY, 0, 0, 0, -INFINITY, 0, 0, 0, 0},
                                        {4, 4});
  EXPECT_EQ(maxAbsDifference(talker->forward(inputs, ids, causal).logits, built), 0.0f);
  EXPECT_EQ(maxAbsDifference(talker->forward(inputs, nd::stack({ids, ids, ids}, 0), causal).logits,
                             built),
            0.0f);
  // Other relative positions and an all-open mask change the result.
  const Array spread = nd::array<std::int32_t>({0, 2, 5, 9}, {1, 4});
  // The gaps have to differ, not just the start, because rotary attention depends on the distance
  // between positions; moving all ids by one constant would barely alter the logits.
  EXPECT_GT(maxAbsDifference(talker->forward(inputs, spread, causal).logits, built), 1e-3f);
  EXPECT_GT(maxAbsDifference(talker->forward(inputs, ids, nd::zeros({4, 4})).logits, built), 1e-3f);
}

TEST(Qwen3TTSTalker, SeveralNewPositionsAfterCachedOnesAreMaskedCausally) {
  const Qwen3TTSTalkerConfig config = smallTalkerConfig();
  const auto talker = loadedTalker(config);
  const Array inputs = randomTensor({1, 7, config.hiddenSize}, 11, "inputs", 1.0f);
  const Array full = talker->forward(inputs).logits;
  KVCacheList cache = talker->makeCache();
  talker->forward(positions(inputs, 0, 3), {}, {}, &cache);
  // Four new positions follow three cached ones, so the mask must cover seven keys. Position 4,
  // for example, may read 0 to 4 but not 5 or 6.
  const Array rest = talker->forward(positions(inputs, 3, 7), {}, {}, &cache).logits;
  EXPECT_LT(maxAbsDifference(rest, positions(full, 3, 7)), 1e-5f);
}

TEST(Qwen3TTSTalker, RefusesAShortCacheList) {
  const auto talker = loadedTalker(smallTalkerConfig());
  const Array inputs = nd::zeros({1, 1, 32});
  // The model has two layers and needs one cache for each, so lists of none and of one are both
  // too short.
  for (const std::size_t size : {0U, 1U}) {
    KVCacheList cache(size);
    EXPECT_THROW(talker->forward(inputs, {}, {}, &cache), std::invalid_argument) << size;
  }
}

TEST(Qwen3TTSTalker, BuiltPositionsMustFitThirtyTwoBits) {
  const std::int64_t last = std::numeric_limits<std::int32_t>::max();
  // The arguments are start, rows and positions per row, and the numbering restarts in each row.
  // Ending exactly on the largest 32-bit value is still accepted.
  EXPECT_EQ(qwen3tts::builtPositions(last - 1, 2, 2).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{
                static_cast<std::int32_t>(last - 1), static_cast<std::int32_t>(last),
                static_cast<std::int32_t>(last - 1), static_cast<std::int32_t>(last)}));
  // One row of two positions would need 2147483648, one past the 32-bit limit, so the call must
  // throw and not wrap to a negative position.
  EXPECT_THROW(qwen3tts::builtPositions(last, 1, 2), std::invalid_argument);
}

TEST(Qwen3TTSTalker, EmbedTextGathersThroughTheTokenMap) {
  Qwen3TTSTalkerConfig config = smallTalkerConfig();
  config.textVocabSize = 4; // the pruned table
  const auto talker = loadedTalker(config);
  const Array table = talker->getTextEmbeddings().weight();
  const Array ids = nd::array<std::int32_t>({5, 0, 2, 5}, {1, 4});

  // Without a token map the ids index the table directly, so only 0 to 3 are valid.
  EXPECT_THROW(talker->embedText(ids), std::exception); // 5 is beyond the pruned table
  const Array direct = nd::array<std::int32_t>({3, 0, 2}, {1, 3});
  EXPECT_EQ(maxAbsDifference(talker->embedText(direct), nd::take(table, direct, 0)), 0.0f);

  // Full ids 0...5 map onto pruned rows.
  talker->model->textTokenMap = nd::array<std::int64_t>({1, 0, 3, 3, 2, 0});
  // The rows expected for ids 5, 0, 2, 5 through the map: entry 5 is 0, entry 0 is 1, entry 2 is
  // 3, and entry 5 is 0 again. Id 5, refused above, is now valid.
  const Array mapped = nd::array<std::int32_t>({0, 1, 3, 0}, {1, 4});
  const Array embedded = talker->embedText(ids);
  EXPECT_EQ(embedded.shape(), (nd::Shape{1, 4, config.textHiddenSize}));
  EXPECT_EQ(maxAbsDifference(embedded, nd::take(table, mapped, 0)), 0.0f);
  // The map has six entries, so id 6 is the first one outside it.
  EXPECT_THROW(talker->embedText(nd::array<std::int32_t>({6}, {1, 1})), std::exception);
}

// ---- Activation profiler hook

class RecordingSink : public qwen3tts::TalkerActivationSink {
public:
  // Reads the public flag on each call, which lets a test switch recording off while the sink
  // stays installed.
  bool isEnabled() const override { return enabled; }
  void record(std::int64_t layerIdx, const nd::Array &activation) override {
    // Keeps the layer index and shape in call order; the activation values are not stored.
    calls.emplace_back(layerIdx, activation.shape());
  }
  bool enabled = true;
  std::vector<std::pair<std::int64_t, nd::Shape>> calls;
};

// Scope guard for the globally set sink. Removal also happens when a test leaves early through a
// failed assertion or an exception, so later tests do not report to a destroyed object.
class SinkInstalled {
public:
  explicit SinkInstalled(qwen3tts::TalkerActivationSink *sink) {
    qwen3tts::setTalkerActivationSink(sink);
  }
  // Sets null and does not restore an earlier sink, so nested guards would leave nothing installed
  // once the inner one ends.
  ~SinkInstalled() { qwen3tts::setTalkerActivationSink(nullptr); }
  // A copy would remove the sink when it died, while the first guard was still in scope.
  SinkInstalled(const SinkInstalled &) = delete;
  SinkInstalled &operator=(const SinkInstalled &) = delete;
};

TEST(Qwen3TTSTalker, FeedForwardBlocksReportTheirGatedActivationWhileTheSinkIsEnabled) {
  const Qwen3TTSTalkerConfig config = withLayerWidths();
  const auto talker = loadedTalker(config);
  RecordingSink sink;
  // Declared after the sink so that it is destroyed first: the pointer is cleared while the sink
  // still exists.
  const SinkInstalled installed(&sink);
  const Array inputs = randomTensor({1, 3, config.hiddenSize}, 12, "inputs", 1.0f);

  talker->forward(inputs);
  using Calls = std::vector<std::pair<std::int64_t, nd::Shape>>;
  // One report per layer, in layer order. The last dimension is the layer's own feed-forward
  // width, 20 or 56, and not the hidden size 32, which shows that the value is taken before the
  // down projection.
  EXPECT_EQ(sink.calls, (Calls{{0, {1, 3, 20}}, {1, {1, 3, 56}}}));

  // The code predictor's blocks never report.
  sink.calls.clear();
  talker->codePredictor->predictFrameCodes(
      positions(inputs, 0, 1), nd::array<std::int32_t>({1}, {1, 1}), talker->getInputEmbeddings(),
      [](const Array &logits) {
        // Greedy choice of the code. The argmax keeps its last dimension, and the cast gives the
        // same integer type as the first code passed in.
        return nd::astype(nd::argmax(logits, -1, true), nd::DType::int32);
      });
  EXPECT_TRUE(sink.calls.empty());

  // The sink stays installed here, so an empty list shows that the flag alone is enough to stop
  // the reports.
  sink.enabled = false;
  talker->forward(inputs);
  EXPECT_TRUE(sink.calls.empty());
}

} // namespace

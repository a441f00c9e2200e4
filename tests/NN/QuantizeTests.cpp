/*
 * Tests nn::quantize on a small module tree: which layers it replaces, what it refuses, and how
 * the packed tree loads and computes. The tests build a Toy, fill it from floatWeights() where
 * values matter, quantise the layers storedQuantized() admits, then compare describe() lists,
 * error messages or forward results. Order matters: to get packed values the float weights go in
 * before quantising, while a tree quantised without them holds placeholders until update() brings
 * packed tensors.
 */
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "NN/Embedding.h"
#include "NN/Linear.h"
#include "NN/RMSNorm.h"
#include "NNTestSupport.h"
#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;

// Two embeddings (one of them stored quantised), a norm, a linear layer with bias and a list of
// two without.
class Toy : public nn::Module {
public:
  // A nonzero oddInput changes the input width of heads.1 alone. Such a tree can be described and
  // quantised but not run, since forward() feeds that head 64 values.
  explicit Toy(std::int64_t oddInput = 0)
      : codecEmbedding(child("codec_embedding", std::make_shared<nn::Embedding>(16, 64)))
      , plain(child("plain", std::make_shared<nn::Embedding>(16, 64)))
      , norm(child("norm", std::make_shared<nn::RMSNorm>(64, 1e-6f)))
      , proj(child("proj", std::make_shared<nn::Linear>(64, 8)))
      , heads(child("heads", std::make_shared<nn::ModuleList<nn::Linear>>())) {
    // The false leaves out the bias, so the two heads can be joined in one pass, which proj with
    // its bias cannot.
    heads->append(std::make_shared<nn::Linear>(64, 4, false));
    heads->append(std::make_shared<nn::Linear>(oddInput == 0 ? 64 : oddInput, 4, false));
  }

  Array forward(const Array &ids) const {
    const Array h = norm->forward(nd::add(codecEmbedding->forward(ids), plain->forward(ids)));
    // Joined along the last axis, 8 + 4 + 4 = 16 values come out per id, so ids of shape [2, 2]
    // give [2, 2, 16] and one comparison covers every layer of the tree.
    return nd::concatenate({proj->forward(h), (*heads)[0].forward(h), (*heads)[1].forward(h)}, -1);
  }

  std::shared_ptr<nn::Embedding> codecEmbedding;
  std::shared_ptr<nn::Embedding> plain;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Linear> proj;
  std::shared_ptr<nn::ModuleList<nn::Linear>> heads;
};

// Every linear layer, and the embeddings the checkpoint stores quantised.
bool storedQuantized(const std::string &path, const nn::Module &layer) {
  // Linear layers are admitted by type whatever their path; the two embeddings have the same type
  // and shape, so only the path tells them apart and `plain` stays float.
  return dynamic_cast<const nn::Linear *>(&layer) != nullptr || path == "codec_embedding";
}

const nd::QuantizationSettings eightBit{64, 8, nd::QuantizationMode::affine};

// One "key dtype shape" line per parameter, in the map's order. The expected lists are sorted by
// key to match.
std::vector<std::string> describe(const nn::Module &module) {
  std::vector<std::string> result;
  for (const auto &[key, value] : module.parameters()) {
    result.push_back(key + " " + std::string(nd::dtypeName(value.dtype())) + " " +
                     nd::formatShape(value.shape()));
  }
  return result;
}

// Repeatable bfloat16 values for each parameter. The phase grows by one per key, so the first
// tensor holds sin(0.37 i + 1) and the second sin(0.37 i + 2); tensors of equal shape therefore
// differ, and a mix-up between layers changes the results.
nd::ArrayMap floatWeights(const nn::Module &module) {
  nd::ArrayMap weights;
  float phase = 0.0f;
  for (const auto &[key, value] : module.parameters()) {
    const Array count = nd::arange(nd::elementCount(value.shape()), DType::float32);
    weights[key] = nd::astype(
        nd::reshape(nd::sin(nd::add(nd::multiply(count, 0.37f), phase += 1.0f)), value.shape()),
        DType::bfloat16);
  }
  return weights;
}

// Only a LayerError is turned into text; another exception leaves the helper and fails the test.
// "no error" matches none of the expected messages.
std::string errorOf(const std::function<void()> &run) {
  try {
    run();
  } catch (const nn::LayerError &error) {
    return error.what();
  }
  return "no error";
}

TEST(Quantize, ReplacesAdmittedLayersUnderTheirKeys) {
  struct Case {
    std::string name;
    nd::QuantizationSettings settings;
    std::vector<std::string> parameters;
  };
  // The shapes follow from rows of 64 values. At 8 bits a row packs into 64 * 8 / 32 = 16 uint32
  // words, with one scale and one bias for its single group of 64. At 4 bits it takes 8 words,
  // with 64 / 32 = 2 scales and no biases. `proj.bias` is the layer's own and stays float beside
  // the `proj.biases` of the quantisation.
  const Case cases[] = {
      {"8-bit affine",
       eightBit,
       {"codec_embedding.biases float32 [16, 1]", "codec_embedding.scales float32 [16, 1]",
        "codec_embedding.weight uint32 [16, 16]", "heads.0.biases float32 [4, 1]",
        "heads.0.scales float32 [4, 1]", "heads.0.weight uint32 [4, 16]",
        "heads.1.biases float32 [4, 1]", "heads.1.scales float32 [4, 1]",
        "heads.1.weight uint32 [4, 16]", "norm.weight float32 [64]",
        "plain.weight float32 [16, 64]", "proj.bias float32 [8]", "proj.biases float32 [8, 1]",
        "proj.scales float32 [8, 1]", "proj.weight uint32 [8, 16]"}},
      {"mxfp4",
       {32, 4, nd::QuantizationMode::mxfp4},
       {"codec_embedding.scales uint8 [16, 2]", "codec_embedding.weight uint32 [16, 8]",
        "heads.0.scales uint8 [4, 2]", "heads.0.weight uint32 [4, 8]",
        "heads.1.scales uint8 [4, 2]", "heads.1.weight uint32 [4, 8]", "norm.weight float32 [64]",
        "plain.weight float32 [16, 64]", "proj.bias float32 [8]", "proj.scales uint8 [8, 2]",
        "proj.weight uint32 [8, 8]"}},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    // Read before the tree exists, so that memory taken by building the float layers would count
    // too.
    const std::size_t before = nd::activeMemory();
    Toy toy;
    nn::quantize(toy, row.settings, storedQuantized);
    // Placeholders only, until the load: nothing per parameter (the float tree would take
    // 13 KiB; the array library may set up a one-off empty buffer on first use).
    EXPECT_LT(nd::activeMemory() - before, 1024u);
    EXPECT_EQ(describe(toy), row.parameters);
    EXPECT_EQ(toy.proj->quantization()->bits, row.settings.bits);
    EXPECT_FALSE(toy.plain->quantization().has_value());
  }
}

TEST(Quantize, RefusesWithoutChangingAnyLayer) {
  struct Case {
    std::string name;
    int oddInput;
    nd::QuantizationSettings settings;
    std::string layer;
  };
  // The first two settings suit no layer, so the first admitted one is named. In the last case 96
  // leaves 32 over after one group of 64, and only heads.1 is at fault.
  const Case cases[] = {
      {"unsupported group size", 0, {48, 8, nd::QuantizationMode::affine}, "codec_embedding"},
      {"unsupported bits", 0, {64, 7, nd::QuantizationMode::affine}, "codec_embedding"},
      // Found after three admitted layers that would have suited.
      {"input width not a multiple of the group", 96, eightBit, "heads.1"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    Toy toy(row.oddInput);
    const std::vector<std::string> before = describe(toy);
    const std::string message = errorOf([&] { nn::quantize(toy, row.settings, storedQuantized); });
    EXPECT_TRUE(message.starts_with(row.layer + ":")) << message;
    // A layer replaced before the refusal would show here, its weight turned from float32 to
    // uint32 and its scales added.
    EXPECT_EQ(describe(toy), before);
  }
  // Quantising twice is refused as well, even with the same settings.
  Toy toy;
  nn::quantize(toy, eightBit, storedQuantized);
  EXPECT_EQ(errorOf([&] { nn::quantize(toy, eightBit, storedQuantized); }),
            "codec_embedding: already quantised");
}

// The float tree that holds what the quantised one does, dequantised.
nd::ArrayMap dequantized(const nn::Module &quantized) {
  // Works on a copy of the map, and gathers the layer names first because erasing entries inside
  // that loop would invalidate its iterator.
  nd::ArrayMap result = quantized.parameters();
  std::set<std::string> layers;
  for (const auto &[key, value] : result) {
    if (key.ends_with(".scales")) {
      // Cuts the 7 characters of ".scales", so "heads.0.scales" gives "heads.0".
      layers.insert(key.substr(0, key.size() - 7));
    }
  }
  for (const std::string &layer : layers) {
    // at() throws when a layer has no biases, so this serves affine quantisation only, and only
    // trees packed with `eightBit`.
    const nd::QuantizedMatrix packed{result.at(layer + ".weight"), result.at(layer + ".scales"),
                                     result.at(layer + ".biases")};
    result[layer + ".weight"] = nd::dequantize(packed, eightBit);
    result.erase(layer + ".scales");
    result.erase(layer + ".biases");
  }
  return result;
}

TEST(Quantize, QuantisedTreeLoadsPackedTensorsWithoutAFloatCopy) {
  TemporaryFolder folder;
  const auto file = folder.path() / "model.safetensors";
  const Array ids = nd::array<std::int32_t>({3, 0, 15, 7}, {2, 2});

  // A checkpoint written from a loaded tree that was then quantised.
  Toy written;
  // The values have to be in place before quantising, which packs what the layers hold at that
  // moment.
  written.update(floatWeights(written));
  nn::quantize(written, eightBit, storedQuantized);
  nd::saveSafetensors(file, written.parameters());

  Toy read;
  // Quantised while still empty, so that its keys, dtypes and shapes are those of the packed file.
  nn::quantize(read, eightBit, storedQuantized);
  const nd::ArrayMap stored = nd::loadSafetensors(file);
  // Taken after the file is opened, so only what update() and the evaluation add is measured.
  const std::size_t before = nd::activeMemory();
  read.update(stored);
  nd::ArrayMap parameters = read.parameters();
  for (const auto &[key, value] : parameters) {
    // Evaluation forces pending work, so a conversion put off until first use would also show in
    // the memory count.
    nd::eval(value);
  }
  EXPECT_EQ(nd::activeMemory(), before); // the mapped tensors, no copy of any kind
  for (const auto &[key, value] : parameters) {
    SCOPED_TRACE(key);
    // Equal storage means that the parameter is the loaded tensor itself and not an equal copy.
    EXPECT_EQ(value.storage(), stored.at(key).storage());
  }
  EXPECT_EQ(read.proj->weight().dtype(), DType::uint32);
  // The placeholder was float32; the load takes over the checkpoint's float type instead of
  // converting to it.
  EXPECT_EQ(read.plain->weight().dtype(), DType::bfloat16);

  // The packed layers compute with the weights the checkpoint holds.
  testing_support::expectSameArray(read.forward(ids), written.forward(ids));
  Toy reference;
  reference.update(dequantized(read));
  const std::vector<float> expected = reference.forward(ids).toVector<float>();
  const std::vector<float> actual = read.forward(ids).toVector<float>();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // A tolerance is needed because packed and float multiplication round differently, unlike the
    // two packed trees above, which must agree to the bit.
    EXPECT_NEAR(actual[i], expected[i], 1e-4f) << "at " << i;
  }
}

// Layers sharing an input may be multiplied in one pass: only when they are quantised alike and
// have no bias, and always with the results of their own forwards.
TEST(Quantize, JoinedLinearForwardsEqualSeparateOnes) {
  const Array x = nd::reshape(nd::sin(nd::arange(2 * 64, DType::float32)), {1, 2, 64});
  for (const bool quantised : {true, false}) {
    Toy toy;
    toy.update(floatWeights(toy));
    if (quantised) {
      nn::quantize(toy, eightBit, storedQuantized);
    }
    const nn::Linear *head0 = &(*toy.heads)[0];
    const nn::Linear *head1 = &(*toy.heads)[1];
    const nn::Linear *proj = toy.proj.get();
    using Layers = std::vector<const nn::Linear *>;
    // Two heads alike (joined when quantised), then one with a bias among them (never joined).
    for (const Layers &layers : {Layers{head0, head1}, Layers{head0, proj, head1}}) {
      // Results come back in the order of `layers`, whichever of them were joined.
      const std::vector<Array> joined = nn::Linear::forwardEach(layers, x);
      ASSERT_EQ(joined.size(), layers.size());
      for (std::size_t j = 0; j < layers.size(); ++j) {
        testing_support::expectSameArray(joined[j], layers[j]->forward(x));
      }
    }
  }
}

TEST(Quantize, QuantisedTreeRefusesAFloatCheckpoint) {
  Toy toy;
  // Built before quantising, because floatWeights() copies the current shapes and would otherwise
  // produce packed ones.
  const nd::ArrayMap weights = floatWeights(toy);
  nn::quantize(toy, eightBit, storedQuantized);
  const std::string message = errorOf([&] { toy.update(weights); });
  // Only the start is compared; the message goes on with the other layers' mismatches.
  EXPECT_TRUE(message.starts_with(
      "update: no tensor for codec_embedding.biases float32 [16, 1]; no tensor for "
      "codec_embedding.scales float32 [16, 1]; codec_embedding.weight: parameter uint32 [16, 16], "
      "tensor bfloat16 [16, 64]; "))
      << message;
}

} // namespace

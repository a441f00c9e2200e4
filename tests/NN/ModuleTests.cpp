/*
 * Checks how a module tree names its parameters and takes new tensors for them. Leaf and Block
 * build a small tree with public and private entries, and blockWeights supplies one tensor for
 * each public parameter. The update tests load that map, or a copy with faults put in, and look at
 * the parameters and the error text. A refused update must leave the tree unchanged, and a saved
 * tree must load again into a new one.
 */
#include "Array/Memory.h"
#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "NN/Module.h"
#include "NNTestSupport.h"
#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using nd::Array;
using nd::DType;

class Leaf : public nn::Module {
public:
  explicit Leaf(const nd::Shape &shape) {
    // The member gets its array before it is registered. A later update shows up in this same
    // member, as the tests read it directly.
    weight = nn::placeholder(shape);
    parameter("weight", weight);
    table = nd::ones({2});
    // The leading underscore makes the entry private: parameters() leaves it out and update
    // refuses a tensor for it.
    parameter("_table", table);
  }
  Array weight;
  Array table;
};

// first.weight [2, 3], layers.{0,1}.weight [3], packed uint32 [2, 1]; private: _hidden, and
// the _table of every leaf.
class Block : public nn::Module {
public:
  // child registers the module under its key and returns it, so the members share ownership with
  // the tree. The list is registered while still empty, and leaves appended afterwards are found
  // under layers.0 and layers.1.
  Block()
      : first(child("first", std::make_shared<Leaf>(nd::Shape{2, 3})))
      , layers(child("layers", std::make_shared<nn::ModuleList<Leaf>>()))
      , hidden(child("_hidden", std::make_shared<Leaf>(nd::Shape{4}))) {
    layers->append(std::make_shared<Leaf>(nd::Shape{3}));
    layers->append(std::make_shared<Leaf>(nd::Shape{3}));
    packed = nn::placeholder({2, 1}, DType::uint32);
    parameter("packed", packed);
  }
  std::shared_ptr<Leaf> first;
  std::shared_ptr<nn::ModuleList<Leaf>> layers;
  std::shared_ptr<Leaf> hidden;
  Array packed;
};

// Matches the public parameters of Block exactly, so tests can spoil one entry at a time. The
// bfloat16 entry meets a float32 parameter, and 0xdeadbeef needs all 32 bits, so a detour through
// float32 would change it.
nd::ArrayMap blockWeights() {
  return {
      {"first.weight", nd::astype(nd::array<float>({1, 2, 3, 4, 5, 6}, {2, 3}), DType::bfloat16)},
      {"layers.0.weight", nd::array<float>({7, 8, 9})},
      {"layers.1.weight", nd::array<float>({10, 11, 12})},
      {"packed", nd::array<std::uint32_t>({0xdeadbeef, 42}, {2, 1})},
  };
}

// Returns the message of a LayerError, or "no error" when nothing is thrown. Other exception types
// pass through and fail the test.
template <class Run> std::string errorOf(const Run &run) {
  try {
    run();
  } catch (const nn::LayerError &error) {
    return error.what();
  }
  return "no error";
}

TEST(Module, ParametersCarryTheirCheckpointKeys) {
  Block block;
  std::vector<std::string> keys;
  for (const auto &[key, value] : block.parameters()) {
    keys.push_back(key + " " + std::string(nd::dtypeName(value.dtype())) + " " +
                   nd::formatShape(value.shape()));
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"first.weight float32 [2, 3]", "layers.0.weight float32 [3]",
                                      "layers.1.weight float32 [3]", "packed uint32 [2, 1]"}));

  std::vector<std::string> modules;
  for (const auto &[key, module] : block.namedModules()) {
    modules.push_back(key);
  }
  // The root is listed under the empty key and a parent comes before its children. The private
  // child is left out together with everything below it.
  EXPECT_EQ(modules, (std::vector<std::string>{"", "first", "layers", "layers.0", "layers.1"}));
  EXPECT_EQ(&(*block.layers)[1], block.layers->begin()[1].get());
  EXPECT_EQ(errorOf([&] { (*block.layers)[2]; }), "ModuleList: index 2 out of range for 2 modules");
}

TEST(Module, PlaceholdersTakeNoMemory) {
  const std::size_t before = nd::activeMemory();
  // Real storage for this shape would take 65536 * 4096 * 2 bytes, or 512 MiB, so an allocation
  // could not go unnoticed in the count.
  const Array big = nn::placeholder({1 << 16, 1 << 12}, DType::bfloat16);
  EXPECT_EQ(nd::activeMemory(), before);
  EXPECT_TRUE(nn::isPlaceholder(big));
  EXPECT_EQ(nd::slice(big, {9, 99}, {10, 100}).item<float>(), 0.0f);
  // The zeros array also reads as 0, so a placeholder is recognised by something other than its
  // values.
  EXPECT_FALSE(nn::isPlaceholder(nd::zeros({2})));
}

TEST(Module, UpdateTakesTensorsAsStored) {
  Block block;
  const nd::ArrayMap weights = blockWeights();
  block.update(weights);
  for (const auto &[key, value] : block.parameters()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(value.storage(), weights.at(key).storage()); // no copy
    EXPECT_EQ(value.dtype(), weights.at(key).dtype());
  }
  EXPECT_EQ(block.first->weight.dtype(), DType::bfloat16);
  EXPECT_EQ(block.packed.toVector<std::uint32_t>(), (std::vector<std::uint32_t>{0xdeadbeef, 42}));
  EXPECT_EQ(block.hidden->weight.shape(), (nd::Shape{4})); // private: untouched
  EXPECT_TRUE(nn::isPlaceholder(block.hidden->weight));

  // A floating parameter takes any float dtype, also after a load.
  nd::ArrayMap again = weights;
  // The parameter holds bfloat16 by now, and float16 is still accepted. What has to match is being
  // a floating type, not the exact dtype.
  again["first.weight"] = nd::zeros({2, 3}, DType::float16);
  block.update(again);
  EXPECT_EQ(block.first->weight.dtype(), DType::float16);
}

TEST(Module, StrictUpdateNamesEveryFault) {
  struct Case {
    std::string name;
    std::function<void(nd::ArrayMap &)> change;
    std::string message;
  };
  // Each change spoils an otherwise complete map. In the last row, faults of parameters come first
  // in key order, and tensors without a parameter follow, which is why extra stands at the end
  // although it sorts before layers.
  const Case cases[] = {
      {"missing tensor", [](nd::ArrayMap &w) { w.erase("layers.1.weight"); },
       "update: no tensor for layers.1.weight float32 [3]"},
      {"tensor without parameter", [](nd::ArrayMap &w) { w["layers.2.weight"] = nd::zeros({3}); },
       "update: no parameter for layers.2.weight float32 [3]"},
      {"private state is not loaded", [](nd::ArrayMap &w) { w["first._table"] = nd::zeros({2}); },
       "update: no parameter for first._table float32 [2]"},
      {"shape",
       [](nd::ArrayMap &w) {
         w["first.weight"] = nd::zeros({3, 2});
       },
       "update: first.weight: parameter float32 [2, 3], tensor float32 [3, 2]"},
      {"float into packed",
       [](nd::ArrayMap &w) {
         w["packed"] = nd::zeros({2, 1});
       },
       "update: packed: parameter uint32 [2, 1], tensor float32 [2, 1]"},
      {"integer into float",
       [](nd::ArrayMap &w) { w["layers.0.weight"] = nd::zeros({3}, DType::int32); },
       "update: layers.0.weight: parameter float32 [3], tensor int32 [3]"},
      {"several faults",
       [](nd::ArrayMap &w) {
         w.erase("packed");
         w["layers.0.weight"] = nd::zeros({4});
         w["extra"] = nd::zeros({1});
       },
       "update: layers.0.weight: parameter float32 [3], tensor float32 [4]; no tensor for packed "
       "uint32 [2, 1]; no parameter for extra float32 [1]"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    Block block;
    nd::ArrayMap weights = blockWeights();
    row.change(weights);
    EXPECT_EQ(errorOf([&] { block.update(weights); }), row.message);
    for (const auto &[key, value] : block.parameters()) {
      // Each public parameter starts as a placeholder, so one valid tensor stored before the fault
      // was found would show here. All checks have to pass before anything is replaced.
      EXPECT_TRUE(nn::isPlaceholder(value)) << key << " changed by a failed update";
    }
  }
}

TEST(Module, LongFaultListsAreShortened) {
  nn::ModuleList<Leaf> list;
  for (int i = 0; i < 12; ++i) {
    list.append(std::make_shared<Leaf>(nd::Shape{1}));
  }
  const std::string message = errorOf([&] { list.update({}); });
  EXPECT_TRUE(message.starts_with("update: no tensor for 0.weight float32 [1]; no tensor for "
                                  "1.weight float32 [1]; "))
      << message;
  // Keys sort as text, so the order is 0, 1, 10, 11, 2 and on to 7. That makes ten listed faults,
  // with 8 and 9 left for the count at the end.
  EXPECT_TRUE(message.ends_with("; no tensor for 7.weight float32 [1]; and 2 more")) << message;
}

TEST(Module, RefusesBadKeys) {
  struct Twice : nn::Module {
    // The first key is valid, so an error can come just from the second, either because it repeats
    // weight or because it is malformed. A dot is refused since it separates the levels of a key.
    explicit Twice(const std::string &second) {
      parameter("weight", a);
      parameter(second, b);
    }
    Array a, b;
  };
  EXPECT_EQ(errorOf([] { Twice("weight"); }), "Module: key \"weight\" registered twice");
  EXPECT_EQ(errorOf([] { Twice("a.b"); }), "Module: invalid key \"a.b\"");
  EXPECT_EQ(errorOf([] { Twice(""); }), "Module: invalid key \"\"");
  // A list names its entries by index, so the first one appended is reported as "0" even when it
  // is null.
  EXPECT_EQ(errorOf([] { nn::ModuleList<Leaf>().append(nullptr); }),
            "Module: no module given for \"0\"");
}

TEST(Module, RoundTripsThroughSafetensors) {
  TemporaryFolder folder;
  const auto file = folder.path() / "model.safetensors";
  Block written;
  written.update(blockWeights());
  nd::saveSafetensors(file, written.parameters());

  Block read;
  // The file holds exactly the public parameters, so it passes the strict update. The loaded map
  // is gone after this statement, and the module's arrays must stay readable without it.
  read.update(nd::loadSafetensors(file));
  const nd::ArrayMap before = written.parameters();
  for (const auto &[key, value] : read.parameters()) {
    SCOPED_TRACE(key);
    testing_support::expectSameArray(value, before.at(key));
  }
}

} // namespace

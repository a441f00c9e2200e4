/*
 * Loads small generated model folders through Qwen3TTSModel::fromPretrained and checks the
 * tensors, the printed notices and the errors. Tests usually write a folder, change its
 * configuration or weights on disk with editConfig or editWeights, and then call load(), which
 * also captures standard output. The changes must come before the load, since that is when the
 * files are read. Further tests call sanitize directly, or query a loaded model for its speakers,
 * sample rate and speaker embeddings. Tensors are compared bit by bit, so a conversion on the way
 * counts as a failure.
 */
#include "Array/Ops.h"
#include "Array/Safetensors.h"
#include "NN/LayerError.h"
#include "Qwen3TTS/Core/AudioGenerationError.h"
#include "Qwen3TTS/Models/ConfigurationError.h"
#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "Tokenizer/TokenizerError.h"
#include "tests/Support/TemporaryFolder.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/TestModels/TestModelFolder.h"
#include "tools/TestModels/TestSpeakerEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qwen3tts::AudioGenerationError;
using qwen3tts::ConfigurationError;
using qwen3tts::Qwen3TTSModel;
using talvoro::testmodels::TestModelOptions;
using talvoro::testmodels::TestWeightFormat;

// Each notice is one line with the quotation marks printed as part of it. Tests join these
// constants in the order of printing: quantization first, then the token map.
const std::string quantizationNotice = "\"🔊 Applied quantization: 8-bit, group_size=32\"\n";
const std::string embeddingsNotice =
    "\"🔊 Applied quantization: 8-bit, group_size=32+embeddings(talker.model.codec_embedding,"
    "talker.model.text_embedding)\"\n";
const std::string tokenMapNotice = "\"🔊 Loaded pruned vocabulary token map: [151936]\"\n";

// Keeps the model together with the text printed while it loaded, so a test can check either one.
struct Loaded {
  std::shared_ptr<Qwen3TTSModel> model;
  std::string notices;
};

// Loads the folder and collects what loading wrote to standard output.
Loaded load(const fs::path &folder) {
  // The framework allows one capture of standard output at a time, so each capture has to be ended
  // before load() is called again. This is why the failing path ends it too.
  testing::internal::CaptureStdout();
  try {
    auto model = Qwen3TTSModel::fromPretrained(folder);
    return {std::move(model), testing::internal::GetCapturedStdout()};
  } catch (...) {
    // Ends the capture and discards the text before passing the error on. Without this the next
    // CaptureStdout would abort the test program. A test that needs the output of a failed load
    // has to do its own capture.
    testing::internal::GetCapturedStdout();
    throw;
  }
}

// By default the folder has a pruned text table with its token map and float embeddings. The other
// options keep the defaults of TestModelOptions.
TestModelOptions options(TestWeightFormat weights, bool tokenMap = true,
                         bool quantizedEmbeddings = false) {
  TestModelOptions options;
  options.weights = weights;
  options.tokenMap = tokenMap;
  options.quantizedEmbeddings = quantizedEmbeddings;
  return options;
}

// Rewrites config.json in place after applying the edit to the parsed document, so keys the edit
// does not touch keep their values.
void editConfig(const fs::path &folder, const std::function<void(json &)> &edit) {
  std::ifstream stream(folder / "config.json");
  json config = json::parse(stream);
  edit(config);
  talvoro::testmodels::writeJsonFile(folder / "config.json", config);
}

// Reads all tensors, lets the edit add, replace or erase entries, and writes the map back under
// the same name. It needs the single model.safetensors file that writeTestModelFolder produces.
void editWeights(const fs::path &folder, const std::function<void(nd::ArrayMap &)> &edit) {
  nd::ArrayMap weights = nd::loadSafetensors(folder / "model.safetensors");
  edit(weights);
  nd::saveSafetensors(folder / "model.safetensors", weights);
}

// The ASSERT checks on type and shape return from this helper alone, and the calling test goes on.
// They come first because the byte comparison below takes its length from one of the two arrays.
void expectSameTensor(const nd::Array &actual, const nd::Array &expected, const std::string &key) {
  ASSERT_EQ(actual.dtype(), expected.dtype()) << key;
  ASSERT_EQ(actual.shape(), expected.shape()) << key;
  // A view such as a transposed array may not have its elements in row order in memory. Both sides
  // are made contiguous so that the same byte offset means the same element.
  const nd::Array a = actual.contiguous();
  const nd::Array b = expected.contiguous();
  EXPECT_EQ(std::memcmp(a.rawData(), b.rawData(), a.nbytes()), 0) << key;
}

// Covers the formats with and without the token map and quantized embeddings. The printed text
// must match exactly, so an additional or missing notice fails as well, and a plain float32 model
// without a map prints nothing.
TEST(Qwen3TTSModel, LoadsEveryWeightFormatWithItsNotices) {
  // Quantized weights are stored packed in uint32 words, which is how the last two columns tell
  // them from float tables. In the plain 8-bit case the linear weights are packed while the text
  // embedding stays bfloat16; the last two cases pack both.
  const struct {
    const char *name;
    TestModelOptions options;
    std::string notices;
    nd::DType linearWeight;
    nd::DType textEmbeddingWeight;
  } cases[] = {
      {"float32", options(TestWeightFormat::float32), tokenMapNotice, nd::DType::float32,
       nd::DType::float32},
      {"float32 without token map", options(TestWeightFormat::float32, false), "",
       nd::DType::float32, nd::DType::float32},
      {"bfloat16", options(TestWeightFormat::bfloat16), tokenMapNotice, nd::DType::bfloat16,
       nd::DType::bfloat16},
      {"8-bit", options(TestWeightFormat::affine8), quantizationNotice + tokenMapNotice,
       nd::DType::uint32, nd::DType::bfloat16},
      {"8-bit with embeddings", options(TestWeightFormat::affine8, true, true),
       embeddingsNotice + tokenMapNotice, nd::DType::uint32, nd::DType::uint32},
      {"8-bit with embeddings, without token map", options(TestWeightFormat::affine8, false, true),
       embeddingsNotice, nd::DType::uint32, nd::DType::uint32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolder folder;
    talvoro::testmodels::writeTestModelFolder(folder.path(), c.options);
    const auto [model, notices] = load(folder.path());
    EXPECT_EQ(notices, c.notices);
    // ASSERT guards the smart pointer, and a model that lacks its tokenizer ends the test at this
    // case.
    ASSERT_TRUE(model->tokenizer);
    EXPECT_EQ(model->talker->model->textTokenMap.has_value(), c.options.tokenMap);

    // Every parameter holds the stored tensor as it is stored.
    const nd::ArrayMap stored = talvoro::testmodels::testModelWeights(c.options);
    const nd::ArrayMap parameters = model->parameters();
    // The token map is stored in the weights file but is not among the parameters, so a folder
    // with a map holds exactly one tensor more than the model has parameters.
    EXPECT_EQ(parameters.size() + (c.options.tokenMap ? 1 : 0), stored.size());
    for (const auto &[key, value] : parameters) {
      // Stops before at() would throw for a key that is not stored. Together with the count above,
      // this shows that the parameters are exactly the stored tensors apart from the map.
      ASSERT_TRUE(stored.contains(key)) << key;
      expectSameTensor(value, stored.at(key), key);
    }
    EXPECT_EQ(parameters.at("talker.model.layers.0.mlp.up_proj.weight").dtype(), c.linearWeight);
    EXPECT_EQ(parameters.at("talker.model.text_embedding.weight").dtype(), c.textEmbeddingWeight);
    // The code predictor's own embeddings stay in floating point even when the talker's embeddings
    // are quantized: they are bfloat16 in the 8-bit folders, and otherwise follow the format of
    // the weights.
    EXPECT_EQ(parameters.at("talker.code_predictor.model.codec_embedding.0.weight").dtype(),
              c.linearWeight == nd::DType::float32 ? nd::DType::float32 : nd::DType::bfloat16);
  }
}

// Other tests write a folder and then generate the same weights in memory to compare them, or
// compare two folders with each other. That works only if the writer depends on nothing but its
// options and the seed.
TEST(TestModelFolder, TheSameSeedWritesTheSameFiles) {
  // Opens the file in binary mode and copies it whole, so that the comparison sees the exact
  // bytes.
  const auto bytes = [](const fs::path &file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
  };
  const TemporaryFolder first;
  const TemporaryFolder second;
  const TemporaryFolder reseeded;
  TestModelOptions written = options(TestWeightFormat::affine8, true, true);
  talvoro::testmodels::writeTestModelFolder(first.path(), written);
  talvoro::testmodels::writeTestModelFolder(second.path(), written);
  written.seed = 2;
  talvoro::testmodels::writeTestModelFolder(reseeded.path(), written);
  for (const char *name : {"config.json", "model.safetensors", "tokenizer.json"}) {
    EXPECT_EQ(bytes(first.path() / name), bytes(second.path() / name)) << name;
  }
  // Guards against a writer that ignores the seed, which would satisfy the equality checks above
  // without proving anything.
  EXPECT_NE(bytes(first.path() / "model.safetensors"),
            bytes(reseeded.path() / "model.safetensors"));
}

// The pruned table keeps fewer rows and reaches them through the token map, while the full table
// is indexed by the id itself. Both must give identical embeddings for every id the test tokenizer
// can produce.
TEST(Qwen3TTSModel, PrunedAndFullTextTablesEmbedEveryTokenizerIdAlike) {
  const std::vector<std::int32_t> ids = talvoro::testmodels::testTokenizerIds();
  // The ids are passed as a batch of one sequence, with the shape {1, number of ids}.
  const nd::Array idArray = nd::array(ids, {1, static_cast<std::int64_t>(ids.size())});
  for (const TestWeightFormat format : {TestWeightFormat::float32, TestWeightFormat::affine8}) {
    const TemporaryFolder pruned;
    const TemporaryFolder full;
    // Both folders use the same seed and differ just in the token map option, so a difference in
    // the embeddings comes from the lookup and not from the weights.
    talvoro::testmodels::writeTestModelFolder(pruned.path(), options(format, true, true));
    talvoro::testmodels::writeTestModelFolder(full.path(), options(format, false, true));
    const nd::Array viaMap = load(pruned.path()).model->talker->embedText(idArray);
    const nd::Array direct = load(full.path()).model->talker->embedText(idArray);
    expectSameTensor(viaMap, direct, "text embeddings");
  }
}

// Splits one model over several files and stores the same key in two of them. The file whose name
// sorts later has to win, whatever order the file system lists them in.
TEST(Qwen3TTSModel, SafetensorsFilesMergeInNameOrderAndOnlyWithTheirExactExtension) {
  const TemporaryFolder folder;
  const TestModelOptions written = options(TestWeightFormat::float32);
  talvoro::testmodels::writeTestModelFolder(folder.path(), written);
  nd::ArrayMap weights = nd::loadSafetensors(folder.path() / "model.safetensors");
  // The original file has to go, or its complete set of tensors would be merged with the parts.
  fs::remove(folder.path() / "model.safetensors");
  const std::string head = "talker.codec_head.weight";
  const nd::Array right = weights.at(head);
  nd::ArrayMap first;
  first.emplace(head, nd::multiply(right, 2.0f)); // overridden by the file named after it
  weights.erase(head);
  nd::ArrayMap second;
  second.emplace(head, right);
  nd::saveSafetensors(folder.path() / "model-00001-of-00002.safetensors", weights);
  // The doubled head goes into part 2 and the right one into part 3. If the merge kept the first
  // value it met, the comparison at the end would see values twice as large.
  nd::saveSafetensors(folder.path() / "model-00002-of-00002.safetensors", first);
  nd::saveSafetensors(folder.path() / "model-00003-of-00002.safetensors", second);
  nd::ArrayMap ignored;
  // No parameter is called junk, so the strict update would refuse the model if this file were
  // read. A successful load shows that the upper-case extension was not matched.
  ignored.emplace("junk", nd::zeros({1}));
  nd::saveSafetensors(folder.path() / "extra.SAFETENSORS", ignored);

  const auto [model, notices] = load(folder.path());
  expectSameTensor(model->parameters().at(head), right, head);
}

// Sanitizing acts on the stored key and shape alone. Keys containing position_ids disappear, even
// when they end in weight. Three-dimensional weights under speaker_encoder may have their last two
// axes swapped. Biases, two-dimensional weights and talker tensors pass unchanged.
TEST(Qwen3TTSModel, SanitizeDropsPositionIdsAndBringsConvolutionsToChannelsLast) {
  // The layout is judged from the sizes of the last two axes. {2, 128, 5} becomes {2, 5, 128}, and
  // {2, 5, 7} stays. Beside an axis of 1 the size of the other decides: {2, 1, 3} is turned to {2,
  // 3, 1} while {2, 1, 128} stays, and {2, 65, 1} is turned while {2, 3, 1} stays. Weights already
  // in the target layout must come through untouched, or sanitizing would spoil them.
  const struct {
    const char *key;
    nd::Shape shape;
    nd::Shape sanitized; // empty: dropped
  } cases[] = {
      {"speaker_encoder.blocks.0.conv.weight", {2, 1, 3}, {2, 3, 1}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 3, 1}, {2, 3, 1}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 1, 128}, {2, 1, 128}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 128, 5}, {2, 5, 128}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 65, 1}, {2, 1, 65}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 5, 7}, {2, 5, 7}},
      {"speaker_encoder.fc.weight", {2, 128, 1}, {2, 1, 128}},
      {"speaker_encoder.blocks.0.conv.weight", {2, 3}, {2, 3}},
      {"speaker_encoder.blocks.0.conv.bias", {2, 128, 5}, {2, 128, 5}},
      {"talker.model.layers.0.mlp.up_proj.weight", {2, 128, 5}, {2, 128, 5}},
      {"talker.model.position_ids", {1, 8}, {}},
      {"encoder.position_ids.weight", {2, 1, 3}, {}},
  };
  for (const auto &c : cases) {
    // Counting up from 0 gives each element a different value, so a plain reshape to the right
    // dimensions would be told apart from a real transpose.
    const nd::Array value =
        nd::reshape(nd::arange(0, nd::elementCount(c.shape), 1, nd::DType::float32), c.shape);
    nd::ArrayMap weights;
    weights.emplace(c.key, value);
    // An unrelated tensor travels along in each case to show that dropping or turning one entry
    // leaves the others in the map.
    weights.emplace("talker.model.norm.weight", nd::ones({4}));
    const nd::ArrayMap sanitized = Qwen3TTSModel::sanitize(weights);
    EXPECT_TRUE(sanitized.contains("talker.model.norm.weight"));
    if (c.sanitized.empty()) {
      EXPECT_FALSE(sanitized.contains(c.key)) << c.key;
      continue;
    }
    const nd::Array &result = sanitized.at(c.key);
    ASSERT_EQ(result.shape(), c.sanitized) << c.key << " " << nd::formatShape(c.shape);
    // Equal shapes mean that the tensor must be returned with its values as they were. Otherwise
    // the last two axes are swapped and the first stays in place.
    const nd::Array expected = c.sanitized == c.shape ? value : nd::transpose(value, {0, 2, 1});
    expectSameTensor(result, expected, c.key);
  }
}

// Casting a pointer yields null for another type instead of throwing. Classes derived from E match
// too. Each instantiation is a plain function, so the case table can hold it as a function
// pointer.
template <class E> bool is(const std::exception &error) {
  return dynamic_cast<const E *>(&error) != nullptr;
}

// Each case writes a good folder, damages one thing and expects the error of the step that notices
// it: reading files, configuration, layers, strict update, tokenizer or token map. A part of the
// message is checked as well, so that the right type thrown for another reason does not pass.
TEST(Qwen3TTSModel, RefusesBadFoldersWithTheFailingStepsError) {
  // This and the next helpers return a function that runs later, in the loop. They capture by
  // value because their own parameters are gone by then.
  const auto removing = [](const char *name) {
    return [name](const fs::path &folder) { fs::remove(folder / name); };
  };
  const auto config = [](std::function<void(json &)> edit) {
    return [edit](const fs::path &folder) { editConfig(folder, edit); };
  };
  const auto weights = [](std::function<void(nd::ArrayMap &)> edit) {
    return [edit](const fs::path &folder) { editWeights(folder, edit); };
  };
  // Builds on the weights helper: it fetches the stored map, passes it to the change and stores
  // the result. at() throws when the folder has no token map, so these cases need the option that
  // writes one.
  const auto tokenMap = [weights](std::function<nd::Array(const nd::Array &)> change) {
    return weights([change](nd::ArrayMap &w) {
      const std::string key = "talker.model.text_token_map";
      // insert_or_assign replaces the existing tensor, where emplace would silently keep the old
      // one and leave the folder undamaged.
      w.insert_or_assign(key, change(w.at(key)));
    });
  };
  // Copies the map, overwrites one entry and keeps the shape, so the entry's value is all that can
  // be refused.
  const auto settingEntry = [](const nd::Array &map, std::int64_t index, std::int32_t value) {
    std::vector<std::int32_t> entries = map.toVector<std::int32_t>();
    entries[static_cast<std::size_t>(index)] = value;
    return nd::array(entries, map.shape());
  };
  // Some values sit right at a limit. With 561 rows the valid entries run from 0 to 560, so 561 is
  // the first bad one. The group size 8589934624 is 2^33 + 32 and would turn into a plausible 32
  // if it were cut to 32 bits. A folder with no weights file is not a special error: the update
  // finds no tensors and names a missing one. Shortening the map to 1000 entries, or removing it
  // so that 561 rows remain, leaves the tokenizer's id 151673 out of range.
  const struct {
    const char *name;
    TestModelOptions options;
    std::function<void(const fs::path &)> damage;
    bool (*expectedType)(const std::exception &);
    const char *message; // a part of the error's message
  } cases[] = {
      {"no config.json", options(TestWeightFormat::float32), removing("config.json"),
       is<fs::filesystem_error>, "config.json"},
      {"config.json not JSON", options(TestWeightFormat::float32),
       [](const fs::path &folder) { std::ofstream(folder / "config.json") << "{"; },
       is<ConfigurationError>, ""},
      {"no talker section", options(TestWeightFormat::float32),
       config([](json &c) { c.erase("talker_config"); }), is<ConfigurationError>,
       "Talker config is required"},
      {"unbuildable talker", options(TestWeightFormat::float32),
       config([](json &c) { c["talker_config"]["num_key_value_heads"] = 0; }),
       is<ConfigurationError>, "num_key_value_heads"},
      {"no safetensors file", options(TestWeightFormat::float32), removing("model.safetensors"),
       is<nn::UpdateError>, "no tensor for talker."},
      {"weights file cut short", options(TestWeightFormat::float32),
       [](const fs::path &folder) { fs::resize_file(folder / "model.safetensors", 100); },
       is<nd::SafetensorsError>, "model.safetensors"},
      {"weights file of text", options(TestWeightFormat::float32),
       [](const fs::path &folder) { std::ofstream(folder / "model.safetensors") << "weights"; },
       is<nd::SafetensorsError>, "model.safetensors"},
      {"a folder named like weights", options(TestWeightFormat::float32),
       [](const fs::path &folder) { fs::create_directory(folder / "more.safetensors"); },
       is<nd::SafetensorsError>, "more.safetensors"},
      {"missing tensor", options(TestWeightFormat::float32),
       weights([](nd::ArrayMap &w) { w.erase("talker.codec_head.weight"); }), is<nn::UpdateError>,
       "no tensor for talker.codec_head.weight"},
      {"unexpected tensor", options(TestWeightFormat::float32),
       weights([](nd::ArrayMap &w) { w.emplace("talker.model.extra.weight", nd::zeros({2})); }),
       is<nn::UpdateError>, "no parameter for talker.model.extra.weight"},
      {"tensor of another shape", options(TestWeightFormat::float32), weights([](nd::ArrayMap &w) {
         // One element fewer than the 64 that the parameter holds, with the right type, so the
         // shape is the sole reason for refusal.
         w.insert_or_assign("talker.model.norm.weight", nd::ones({63}));
       }),
       is<nn::UpdateError>, "talker.model.norm.weight"},
      {"integer tensor for a float parameter", options(TestWeightFormat::float32),
       weights([](nd::ArrayMap &w) {
         // The shape is right this time and just the type is wrong: integers must not be converted
         // silently into a float parameter.
         w.insert_or_assign("talker.model.norm.weight", nd::ones({64}, nd::DType::int32));
       }),
       is<nn::UpdateError>, "talker.model.norm.weight"},
      {"packed weights, unquantised configuration", options(TestWeightFormat::affine8),
       config([](json &c) { c.erase("quantization"); }), is<nn::UpdateError>,
       "talker.code_predictor.lm_head.0.weight: parameter float32 [64, 32], tensor uint32"},
      {"float weights, quantised configuration", options(TestWeightFormat::float32),
       config([](json &c) {
         // The configuration now asks for packed layers, which also need scales. The float weights
         // have none, so the update reports the first missing scales tensor.
         c["quantization"] = {{"group_size", 32}, {"bits", 8}};
       }),
       is<nn::UpdateError>, "no tensor for talker.code_predictor.lm_head.0.scales"},
      {"embedding scales beside a float table", options(TestWeightFormat::affine8),
       weights([](nd::ArrayMap &w) {
         // Without the quantized embeddings option this table is stored as floats. A scales tensor
         // next to it contradicts that, and the error has to name the embedding. The scales are
         // borrowed from the codec head.
         w.emplace("talker.model.codec_embedding.scales", w.at("talker.codec_head.scales"));
       }),
       is<nn::UpdateError>, "talker.model.codec_embedding"},
      {"unsupported bits", options(TestWeightFormat::affine8),
       config([](json &c) { c["quantization"]["bits"] = 7; }), is<nn::LayerError>,
       "talker.model.layers.0.self_attn.q_proj: affine quantization with 7 bits"},
      {"group size beyond 32 bits", options(TestWeightFormat::affine8),
       config([](json &c) { c["quantization"]["group_size"] = 8589934624LL; }),
       is<ConfigurationError>, "quantization.group_size"},
      {"no tokenizer.json", options(TestWeightFormat::float32), removing("tokenizer.json"),
       is<talvoro::TokenizerError>, "tokenizer.json"},
      {"token map entry past the rows", options(TestWeightFormat::float32),
       tokenMap([&](const nd::Array &map) { return settingEntry(map, 5, 561); }),
       is<AudioGenerationError>,
       "Invalid input: Text token map entry 5 is 561; the text embedding has 561 rows"},
      {"negative token map entry", options(TestWeightFormat::float32),
       tokenMap([&](const nd::Array &map) { return settingEntry(map, 7, -1); }),
       is<AudioGenerationError>, "Text token map entry 7 is -1"},
      {"float token map", options(TestWeightFormat::float32),
       tokenMap([](const nd::Array &map) { return nd::astype(map, nd::DType::float32); }),
       is<AudioGenerationError>,
       "The text token map must be a one-dimensional integer tensor; "
       "talker.model.text_token_map is float32 [151936]"},
      {"two-dimensional token map", options(TestWeightFormat::float32),
       tokenMap([](const nd::Array &map) {
         // The -1 lets reshape work out the second dimension: 151936 entries over 2 rows give the
         // 75968 in the expected message.
         return nd::reshape(map, {2, -1});
       }),
       is<AudioGenerationError>, "int32 [2, 75968]"},
      {"token map shorter than the tokenizer's ids", options(TestWeightFormat::float32),
       tokenMap([](const nd::Array &map) { return nd::slice(map, 0, 0, 1000).contiguous(); }),
       is<AudioGenerationError>,
       "Invalid input: Tokenizer id 151673 is outside the text token map of 1000 entries"},
      {"text vocabulary below the tokenizer's ids", options(TestWeightFormat::float32),
       weights([](nd::ArrayMap &w) { w.erase("talker.model.text_token_map"); }),
       is<AudioGenerationError>,
       "Invalid input: Tokenizer id 151673 is outside the text vocabulary of 561 entries"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolder folder;
    talvoro::testmodels::writeTestModelFolder(folder.path(), c.options);
    // The damage has to happen between writing and loading, as the model is read from these files.
    c.damage(folder.path());
    try {
      load(folder.path());
      // Reached when the damaged folder loads after all. ADD_FAILURE notes this and the loop moves
      // on to the next case.
      ADD_FAILURE() << "loaded";
    } catch (const std::exception &error) {
      EXPECT_TRUE(c.expectedType(error)) << error.what();
      // An empty expected message is found in any text, so for the broken JSON case the type alone
      // is checked.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Sizes that the weights contradict: refused with the configuration's error, naming the key,
// before a module tree of that size is built (the strict update would name missing tensors).
TEST(Qwen3TTSModel, RefusesConfiguredSizesThatTheWeightsContradict) {
  const auto model = [](std::function<void(json &)> edit) {
    return [edit](const fs::path &folder) { editConfig(folder, edit); };
  };
  // The codec has a configuration of its own in the speech_tokenizer folder, so these edits go to
  // that file and leave the model's config.json alone.
  const auto codec = [](std::function<void(json &)> edit) {
    return [edit](const fs::path &folder) {
      std::ifstream stream(folder / "speech_tokenizer" / "config.json");
      json config = json::parse(stream);
      edit(config);
      talvoro::testmodels::writeJsonFile(folder / "speech_tokenizer" / "config.json", config);
    };
  };
  // Some messages give a number derived from the edited one. A num_code_groups of 100000 is
  // reported as 99999 against 15, because one fewer is counted in the weights; num_quantizers
  // behaves alike, and a scale of 8 is reported as 7 against 3. With 8 heads the product with
  // head_dim is 128, which makes head_dim 16, while the stored projection holds 64.
  const struct {
    std::function<void(const fs::path &)> damage;
    const char *message; // the start of the error's message
  } cases[] = {
      {model([](json &c) { c["talker_config"]["num_hidden_layers"] = 100000; }),
       "talker_config.num_hidden_layers: 100000, but the weights hold 2 (talker.model.layers.…)"},
      {model([](json &c) { c["talker_config"]["hidden_size"] = 128; }),
       "talker_config.hidden_size: 128, but talker.model.layers.0.input_layernorm.weight holds 64"},
      {model([](json &c) { c["talker_config"]["num_attention_heads"] = 8; }),
       "talker_config.num_attention_heads: num_attention_heads * head_dim is 128, but "
       "talker.model.layers.0.self_attn.q_proj.weight holds 64 (axis 0)"},
      {model([](json &c) {
         c["talker_config"]["code_predictor_config"]["num_code_groups"] = 100000;
       }),
       "talker_config.code_predictor_config.num_code_groups: 99999, but the weights hold 15"},
      {model([](json &c) { c["speaker_encoder_config"]["enc_res2net_scale"] = 8; }),
       "speaker_encoder_config.enc_res2net_scale: 7, but the weights hold 3"},
      {model([](json &c) { c["speaker_encoder_config"]["enc_dim"] = 100000; }),
       "speaker_encoder_config.enc_dim: 100000, but speaker_encoder.fc.bias holds 64"},
      {codec([](json &c) { c["decoder_config"]["num_hidden_layers"] = 100000; }),
       "decoder_config.num_hidden_layers: 100000, but the weights hold 2"},
      {codec([](json &c) { c["decoder_config"]["num_quantizers"] = 100000; }),
       "decoder_config.num_quantizers: 99999, but the weights hold 15"},
      {codec([](json &c) { c["encoder_config"]["num_hidden_layers"] = 100000; }),
       "encoder_config.num_hidden_layers: 100000, but the weights hold 2"},
      {codec([](json &c) { c["encoder_config"]["num_residual_layers"] = 40; }),
       "encoder_config.num_residual_layers: 40, but the weights hold 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const TemporaryFolder folder;
    // Writes the fuller test model, because the cases also edit the speaker encoder section and
    // the speech_tokenizer folder, which must exist for the edit to work.
    talvoro::testmodels::writeSpeakingTestModel(folder.path());
    c.damage(folder.path());
    try {
      load(folder.path());
      // An error of another type is not caught below. It would end this test as a failure, so the
      // strict update's error cannot pass for the configuration's.
      ADD_FAILURE() << "loaded";
    } catch (const ConfigurationError &error) {
      EXPECT_EQ(error.kind(), ConfigurationError::Kind::invalidValue);
      // Compares just the start, since some messages continue with the names of the tensors that
      // were counted.
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
    }
  }
}

// No parameter matches position_ids, so the strict update would refuse the file as it does for
// talker.model.extra.weight. Loading succeeds because sanitize removes the key first.
TEST(Qwen3TTSModel, PositionIdsNeverReachTheUpdate) {
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options(TestWeightFormat::float32));
  editWeights(folder.path(), [](nd::ArrayMap &w) {
    w.emplace("talker.model.position_ids", nd::arange(8, nd::DType::int64));
  });
  EXPECT_NO_THROW(load(folder.path()));
}

// Tensor names come from the file and appear in the notice, so quotes, backslashes and line breaks
// in them must be escaped. The name used here would otherwise end the string early and start a
// second line that looks like another notice.
TEST(Qwen3TTSModel, NoticesQuoteTheTextAsAStringLiteral) {
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options(TestWeightFormat::affine8));
  editWeights(folder.path(), [](nd::ArrayMap &w) {
    w.emplace("x\"embedding\\\n\"🔊 forged\".scales", nd::zeros({1}));
  });
  // Captures here and not through load(), which throws the text away when loading fails. The
  // notice is printed before the update refuses the unknown tensor, so both can be checked.
  testing::internal::CaptureStdout();
  EXPECT_THROW(Qwen3TTSModel::fromPretrained(folder.path()), nn::UpdateError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\"🔊 Applied quantization: 8-bit, group_size=32+embeddings("
            "x\\\"embedding\\\\\\n\\\"🔊 forged\\\")\"\n");
}

// The answers must come from the loaded configuration: speaker names from the talker's table,
// sample rate and model type from the top level.
TEST(Qwen3TTSModel, AnswersItsQueriesFromTheConfiguration) {
  TestModelOptions written = options(TestWeightFormat::float32);
  written.ttsModelType = "custom_voice";
  // Mixed case shows the sorting: names are ordered by character code, so the capital in Aiden
  // puts it before bob and ryan.
  written.talker.spkId = {{"ryan", 3000}, {"Aiden", 3001}, {"bob", 3002}};
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), written);
  // 16000 differs from the default of 24000, so a fixed answer would not pass.
  editConfig(folder.path(), [](json &c) { c["sample_rate"] = 16000; });
  const auto model = load(folder.path()).model;
  EXPECT_EQ(model->supportedSpeakers(), (std::vector<std::string>{"Aiden", "bob", "ryan"}));
  EXPECT_EQ(model->sampleRate(), 16000);
  EXPECT_EQ(model->ttsModelType(), "custom_voice");

  const TemporaryFolder base;
  talvoro::testmodels::writeTestModelFolder(base.path(), options(TestWeightFormat::float32));
  const auto baseModel = load(base.path()).model;
  // Without a speaker table the list is empty; asking for it is not an error.
  EXPECT_TRUE(baseModel->supportedSpeakers().empty());
  EXPECT_EQ(baseModel->ttsModelType(), "base");
  EXPECT_EQ(baseModel->sampleRate(), 24000);
  // No speech codec folder: nothing can encode a reference clip.
  EXPECT_FALSE(baseModel->supportsVoiceCloning());
  EXPECT_FALSE(baseModel->hasVoiceCloning());
}

// A speaker encoder section in the configuration is enough for hasVoiceCloning() and for computing
// embeddings; this folder is not given a speech codec.
TEST(Qwen3TTSModel, ASpeakerEncoderSectionGivesVoiceCloningAndEmbeddings) {
  const TemporaryFolder folder;
  TestModelOptions withEncoder = options(TestWeightFormat::float32);
  withEncoder.speakerEncoder = talvoro::testmodels::smallSpeakerEncoderConfig();
  talvoro::testmodels::writeTestModelFolder(folder.path(), withEncoder);
  const auto model = load(folder.path()).model;
  EXPECT_TRUE(model->hasVoiceCloning());
  // 4800 samples at 24000 per second are 0.2 seconds of silence. What matters is the shape of the
  // result: one row with the encoder's configured output width.
  const nd::Array embedding = model->extractSpeakerEmbedding(nd::zeros({4800}), 24000);
  EXPECT_EQ(embedding.shape(), (nd::Shape{1, withEncoder.speakerEncoder->encDim}));

  const TemporaryFolder plain;
  talvoro::testmodels::writeTestModelFolder(plain.path(), options(TestWeightFormat::float32));
  // Without the section there is no encoder to run, and the call must throw instead of returning
  // an empty embedding.
  EXPECT_THROW(load(plain.path()).model->extractSpeakerEmbedding(nd::zeros({4800}), 24000),
               qwen3tts::AudioGenerationError);
}

// A speaker embedding joins the talker's hidden states, so it must have exactly the talker's
// width, which is 64 in the test model.
TEST(Qwen3TTSModel, SpeakerVectorMustHoldTheTalkersWidth) {
  const TemporaryFolder folder;
  talvoro::testmodels::writeTestModelFolder(folder.path(), options(TestWeightFormat::float32));
  const auto model = load(folder.path()).model;
  const nd::Array values = nd::arange(0, 64, 1, nd::DType::float32);
  // One vector may arrive with up to two leading axes of size 1. All three forms become {1, 1, 64}
  // with their values unchanged.
  for (const nd::Shape &shape : {nd::Shape{64}, nd::Shape{1, 64}, nd::Shape{1, 1, 64}}) {
    expectSameTensor(model->speakerVector(nd::reshape(values, shape)),
                     nd::reshape(values, {1, 1, 64}), nd::formatShape(shape));
  }
  // The check counts all elements. {2, 64} has the right last axis but 128 values in total, so two
  // embeddings are refused and not cut down to the first. An empty array is reported with 0
  // values.
  const struct {
    nd::Shape shape;
    const char *message;
  } refused[] = {
      {{1, 1024}, "Invalid input: Speaker embedding has 1024 values; the talker expects 64"},
      {{2, 64}, "Invalid input: Speaker embedding has 128 values; the talker expects 64"},
      {{1, 32}, "Invalid input: Speaker embedding has 32 values; the talker expects 64"},
      {{0}, "Invalid input: Speaker embedding has 0 values; the talker expects 64"},
  };
  for (const auto &c : refused) {
    try {
      model->speakerVector(nd::zeros(c.shape));
      ADD_FAILURE() << nd::formatShape(c.shape);
    } catch (const AudioGenerationError &error) {
      EXPECT_EQ(error.kind(), AudioGenerationError::Kind::invalidInput);
      // The whole text is compared, because it gives the user both the size found and the size
      // expected.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

} // namespace

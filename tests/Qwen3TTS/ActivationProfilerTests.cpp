/*
 * Records small hand-written activations in a profiler and checks the printed table, the saved
 * JSON and the refusals. Data passes from record into the current run, and flushRun closes that
 * run and folds its peaks into the totals that printSummary and saveJSON report. enable must come
 * first, since a disabled profiler ignores both calls. Standard output is captured to compare the
 * text exactly. The last test uses the shared profiler, which a talker's MLP feeds by itself
 * during its forward pass.
 */
#include "Qwen3TTS/Models/ActivationProfiler.h"

#include "Array/Activations.h"
#include "Array/Ops.h"
#include "AudioFixtures.h"
#include "TalkerTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nd::Array;
using qwen3tts::ActivationProfiler;

// Collects what is written to standard output while it lives.
class CapturedOutput {
public:
  // Members are initialised in the order of their declaration, so text_ must stay above previous_:
  // its buffer has to exist when std::cout is switched to it.
  CapturedOutput()
      : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  // Puts the old buffer back before text_ is destroyed, or std::cout would write into freed
  // memory. Nested captures must end in reverse order, which scopes ensure.
  ~CapturedOutput() { std::cout.rdbuf(previous_); }
  // A copy would restore the old buffer a second time.
  CapturedOutput(const CapturedOutput &) = delete;
  CapturedOutput &operator=(const CapturedOutput &) = delete;

  std::string text() const { return text_.str(); }

private:
  std::ostringstream text_;
  std::streambuf *previous_;
};

Array activation(const std::vector<float> &values, nd::Shape shape) {
  return nd::array(values, std::move(shape));
}

std::string fileText(const fs::path &path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Saves the profile into `folder` and returns the parsed file.
nlohmann::json savedProfile(const ActivationProfiler &profiler,
                            const fixtures::TemporaryFolder &folder) {
  const fs::path path = folder / "profile.json";
  // The capture lasts until the function returns, which keeps the save message out of the test
  // output and lets the next line check it.
  const CapturedOutput output;
  profiler.saveJSON(path.string());
  EXPECT_EQ(output.text(), "Activation profile saved to: " + path.string() + "\n");
  return nlohmann::json::parse(fileText(path));
}

// The parser holds fractions as double and this narrows them back to float, so the tests can
// compare with float literals exactly.
std::vector<float> floats(const nlohmann::json &values) {
  std::vector<float> result;
  for (const auto &value : values) {
    result.push_back(value.get<float>());
  }
  return result;
}

const std::string doubleRule(70, '=');
const std::string rule(70, '-');

// Two layers of four neurons over three runs. Layer 0 records twice in run 1 (peaks over batch
// and time, then element-wise) and once in run 2; layer 1 records in run 1 only, with neuron 2
// reaching 0.5 exactly; run 3 gives layer 1 another width, which is skipped. Layer 2 is past
// the end and ignored.
void recordTwoLayerExample(ActivationProfiler &profiler) {
  profiler.enable(2, 4);
  // The peak is the largest magnitude over both batches and both time steps. Neuron 0 has 0.05,
  // 0.02, -0.08 and 0.01, which gives 0.08, and the four peaks are 0.08, 0.3, 0.25 and 0.
  profiler.record(0, activation({0.05f, -0.3f, 0.25f, 0.0f, 0.02f, 0.1f, -0.2f, 0.0f, //
                                 -0.08f, 0.2f, 0.1f, 0.0f, 0.01f, 0.25f, 0.1f, 0.0f},
                                {2, 2, 4}));
  // Belongs to the same run, so it raises the peaks to 0.08, 0.9, 0.25 and 0.04 and does not count
  // as a run of its own.
  profiler.record(0, activation({0.0f, -0.9f, 0.0f, 0.04f}, {1, 1, 4}));
  profiler.record(1, activation({2.0f, 0.0f, -0.5f, -0.09f}, {1, 1, 4}));
  profiler.record(2, activation({9.0f, 9.0f, 9.0f, 9.0f}, {1, 1, 4}));
  profiler.flushRun();
  profiler.record(0, activation({0.06f, 0.1f, -0.3f, 0.02f}, {1, 1, 4}));
  profiler.flushRun();
  // The three values do not match the width of four given to enable. The run still counts when it
  // is flushed, so later means divide by 3.
  profiler.record(1, activation({9.0f, 9.0f, 9.0f}, {1, 1, 3}));
  profiler.flushRun();
}

TEST(ActivationProfiler, ANewProfilerIsDisabledAndRecordsNothing) {
  ActivationProfiler profiler;
  EXPECT_FALSE(profiler.isEnabled());
  EXPECT_EQ(profiler.numLayers(), 0);
  EXPECT_EQ(profiler.intermediateSize(), 0);
  EXPECT_EQ(profiler.runCount(), 0);

  profiler.record(0, activation({1.0f}, {1, 1, 1}));
  profiler.flushRun();
  EXPECT_EQ(profiler.runCount(), 0);
}

TEST(ActivationProfiler, PrintsTheTableOfNeuronsBelowEachThreshold) {
  ActivationProfiler profiler;
  recordTwoLayerExample(profiler);
  EXPECT_EQ(profiler.runCount(), 3);

  const CapturedOutput output;
  // Layer 0 has the maxima 0.08, 0.9, 0.3 and 0.04: two lie below 0.10 and three below 0.50, which
  // leaves one active and 3 / 4 = 75 % dead. In layer 1 the neuron at exactly 0.5 is not below
  // 0.50, so two stay active. The averages are 2 and 2.5, the latter printed as 2.
  profiler.printSummary({0.1f, 0.5f});
  EXPECT_EQ(output.text(), "\n" + doubleRule + "\n" +                      //
                               "ACTIVATION PROFILING RESULTS (3 runs)\n" + //
                               doubleRule + "\n" +                         //
                               " Layer | < 0.10 < 0.50 | Active |  Dead%\n" + rule + "\n" +
                               "  L  0  |     2     3 |      1 |  75.0%\n"
                               "  L  1  |     2     2 |      2 |  50.0%\n" +
                               rule + "\n" + //
                               "  AVG  |     2     2 |        |  62.5%\n"
                               "\n");
}

TEST(ActivationProfiler, SavesMaximaAndMeanRunPeaksAsCompactJSON) {
  ActivationProfiler profiler;
  recordTwoLayerExample(profiler);
  const fixtures::TemporaryFolder folder;
  const nlohmann::json profile = savedProfile(profiler, folder);

  EXPECT_EQ(profile["num_layers"], 2);
  EXPECT_EQ(profile["intermediate_size"], 4);
  EXPECT_EQ(profile["run_count"], 3);
  ASSERT_EQ(profile["layers"].size(), 2u);
  EXPECT_EQ(profile["layers"][0]["layer"], 0);
  EXPECT_EQ(profile["layers"][1]["layer"], 1);
  // The divisor is the number of flushed runs, not the number of runs in which a layer recorded.
  // Layer 0 peaked at 0.08 and 0.06 in two runs, yet its mean is 0.14 / 3.
  const float runs = 3.0f;
  EXPECT_EQ(floats(profile["layers"][0]["max_activations"]),
            (std::vector<float>{0.08f, 0.9f, 0.3f, 0.04f}));
  EXPECT_EQ(floats(profile["layers"][0]["mean_activations"]),
            (std::vector<float>{(0.08f + 0.06f) / runs, (0.9f + 0.1f) / runs, (0.25f + 0.3f) / runs,
                                (0.04f + 0.02f) / runs}));
  EXPECT_EQ(floats(profile["layers"][1]["max_activations"]),
            (std::vector<float>{2.0f, 0.0f, 0.5f, 0.09f}));
  EXPECT_EQ(floats(profile["layers"][1]["mean_activations"]),
            (std::vector<float>{2.0f / runs, 0.0f, 0.5f / runs, 0.09f / runs}));
}

TEST(ActivationProfiler, BeforeAnyRunTheSumsAreSavedAsTheMeans) {
  ActivationProfiler profiler;
  profiler.enable(1, 2);
  profiler.record(0, activation({1.0f, 2.0f}, {1, 1, 2})); // the run is never closed
  const fixtures::TemporaryFolder folder;
  savedProfile(profiler, folder);
  // Values from an open run appear in neither the maxima nor the sums, so everything is zero. The
  // text is compared whole, which also pins the order of the keys and the absence of spaces.
  EXPECT_EQ(fileText(folder / "profile.json"),
            R"({"intermediate_size":2,"layers":[{"layer":0,"max_activations":[0.0,0.0],)"
            R"("mean_activations":[0.0,0.0]}],"num_layers":1,"run_count":0})");
}

TEST(ActivationProfiler, DisablingKeepsTheDataAndEnablingStartsFromZero) {
  ActivationProfiler profiler;
  profiler.enable(1, 2);
  profiler.record(0, activation({1.0f, -2.0f}, {1, 1, 2}));
  profiler.flushRun();
  profiler.disable();
  // Neither this record nor the flush after it has an effect: the run count stays at 1 and the
  // maxima at 1 and 2.
  profiler.record(0, activation({5.0f, 5.0f}, {1, 1, 2}));
  profiler.flushRun();

  const fixtures::TemporaryFolder folder;
  EXPECT_FALSE(profiler.isEnabled());
  EXPECT_EQ(profiler.runCount(), 1);
  EXPECT_EQ(floats(savedProfile(profiler, folder)["layers"][0]["max_activations"]),
            (std::vector<float>{1.0f, 2.0f}));

  // The sizes are the same as before, so the reset comes from the call itself and not from a
  // change of shape.
  profiler.enable(1, 2);
  EXPECT_EQ(profiler.runCount(), 0);
  EXPECT_EQ(floats(savedProfile(profiler, folder)["layers"][0]["max_activations"]),
            (std::vector<float>{0.0f, 0.0f}));
}

TEST(ActivationProfiler, WithNothingToCountTheTableHasItsHeaderAndNoRows) {
  struct Case {
    std::int64_t numLayers;
    std::int64_t intermediateSize;
    std::vector<float> thresholds;
    std::string header;
  };
  // No layers, no thresholds and no neurons each give a table without rows and without the AVG
  // line, although one run was flushed.
  const Case cases[] = {
      {0, 4, {0.1f}, " Layer | < 0.10 | Active |  Dead%"},
      {2, 4, {}, " Layer | | Active |  Dead%"},
      {2, 0, {0.1f, 1.0f}, " Layer | < 0.10 < 1.00 | Active |  Dead%"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    ActivationProfiler profiler;
    profiler.enable(c.numLayers, c.intermediateSize);
    profiler.flushRun();
    const CapturedOutput output;
    profiler.printSummary(c.thresholds);
    EXPECT_EQ(output.text(), "\n" + doubleRule + "\nACTIVATION PROFILING RESULTS (1 runs)\n" +
                                 doubleRule + "\n" + c.header + "\n" + rule + "\n\n");
  }
}

TEST(ActivationProfiler, RefusesNegativeSizes) {
  ActivationProfiler profiler;
  EXPECT_THROW(profiler.enable(-1, 4), std::invalid_argument);
  EXPECT_THROW(profiler.enable(2, -1), std::invalid_argument);
  // A refused call leaves the profiler disabled, as it was before.
  EXPECT_FALSE(profiler.isEnabled());
}

TEST(ActivationProfiler, AFailedSaveThrowsPrintsNothingAndLeavesNoFile) {
  ActivationProfiler profiler;
  profiler.enable(1, 2);
  const fixtures::TemporaryFolder folder;
  fs::create_directory(folder / "taken");
  // A file inside makes the folder "taken" non-empty, so it cannot simply be replaced by a file of
  // the same name.
  std::ofstream(folder / "taken" / "inside") << "kept";

  for (const fs::path &path : {folder / "missing" / "profile.json", folder / "taken"}) {
    SCOPED_TRACE(path.string());
    const CapturedOutput output;
    EXPECT_THROW(profiler.saveJSON(path.string()), fs::filesystem_error);
    EXPECT_EQ(output.text(), "");
    std::vector<fs::path> entries;
    for (const auto &entry : fs::directory_iterator(folder.path())) {
      entries.push_back(entry.path());
    }
    // The listing must hold nothing but "taken", so a partly written or temporary file left by
    // either failed save would show up here.
    EXPECT_EQ(entries, std::vector<fs::path>{folder / "taken"});
    EXPECT_EQ(fileText(folder / "taken" / "inside"), "kept");
  }
}

TEST(ActivationProfiler, TheSharedInstanceReceivesTheTalkersGatedActivations) {
  const qwen3tts::Qwen3TTSTalkerConfig config = talvoro::testmodels::smallTalkerConfig();
  const auto talker = talker_tests::loadedTalker(config);
  const Array x = talvoro::testmodels::randomTensor({2, 3, config.hiddenSize}, 7, "x", 1.0f);
  const auto &mlp = *(*talker->model->layers)[1].mlp;

  ActivationProfiler &profiler = ActivationProfiler::shared();
  profiler.enable(config.numHiddenLayers, config.intermediateSize);
  mlp.forward(x);
  profiler.flushRun();
  // The run is flushed first, since a disabled profiler ignores flushRun. Disabling matters
  // because the shared profiler is not owned by this test and would go on recording other forward
  // passes.
  profiler.disable();

  const Array gated = nd::multiply(nd::silu(mlp.gateProj->forward(x)), mlp.upProj->forward(x));
  // Reducing over batch and time leaves one peak for each intermediate neuron, the same reduction
  // that record makes.
  const Array peaks = nd::max(nd::abs(gated), std::vector<int>{0, 1});
  const fixtures::TemporaryFolder folder;
  const nlohmann::json profile = savedProfile(profiler, folder);
  EXPECT_EQ(floats(profile["layers"][1]["max_activations"]), peaks.toVector<float>());
  // Only the MLP of layer 1 ran, so layer 0 must still be all zeros.
  EXPECT_EQ(floats(profile["layers"][0]["max_activations"]),
            std::vector<float>(static_cast<std::size_t>(config.intermediateSize), 0.0f));
}

} // namespace

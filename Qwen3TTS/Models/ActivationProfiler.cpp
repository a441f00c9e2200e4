/*
 * Collects how strongly each neuron fires, in two stages. While enabled, record merges each
 * activation into the peaks of the current run, and flushRun folds those peaks into global maxima
 * and sums and clears them for the next run. The table and the JSON file are made from the global
 * values alone, so peaks not yet flushed do not appear in them. A call to enable sizes every
 * buffer and discards earlier results, whereas disable only stops the collecting.
 */
#include "Qwen3TTS/Models/ActivationProfiler.h"

#include "Array/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace qwen3tts {
namespace {

namespace fs = std::filesystem;

// Floats are written at single precision, in their shortest form ("0.1", not
// "0.10000000149011612").
using ProfileJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                         std::uint64_t, float>;

constexpr std::size_t ruleWidth = 70;

// `text` right-aligned in `width` columns, as printf pads a number.
std::string rightAligned(std::string_view text, std::size_t width) {
  // The comparison keeps the unsigned subtraction from wrapping: text longer than the width gets
  // no padding and is not cut.
  std::string padded(text.size() < width ? width - text.size() : 0, ' ');
  padded += text;
  return padded;
}

// printf's "%<width>d", independent of the process locale.
std::string integer(std::int64_t value, std::size_t width) {
  // The longest 64-bit value, with its sign, takes 20 characters.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return rightAligned(std::string_view(digits, static_cast<std::size_t>(end - digits)), width);
}

// printf's "%<width>.<precision>f", independent of the process locale.
std::string fixed(float value, int precision, std::size_t width) {
  // As an example, 0.1 with precision 2 and width 5 becomes " 0.10".
  char digits[64]; // the largest float has 39 integer digits
  const auto end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision).ptr;
  return rightAligned(std::string_view(digits, static_cast<std::size_t>(end - digits)), width);
}

// The whole must not be zero, which printSummary ensures before it calls. 30 of 1200 gives 2.5.
float percent(std::int64_t part, std::int64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

// Takes the error number as an argument instead of reading errno, so callers can clean up before
// they build the exception.
fs::filesystem_error fileError(const char *what, const fs::path &path, int error) {
  return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes `data` to a temporary file beside `path`, flushes it and renames it over `path`, so a
// reader sees the old file or the new one, never a part.
void replaceFile(const fs::path &path, std::string_view data) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // Replaces the six X characters in place, so the string then names the real file for the rename
  // and the unlinks.
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    throw fileError("cannot create file", temporary, errno);
  }
  int error = 0;
  // The first failure is held in error and stops the loop. An interrupted write leaves it at 0 and
  // is tried again, and a partial write drops only the bytes already accepted.
  while (!data.empty() && error == 0) {
    const ssize_t written = ::write(descriptor, data.data(), data.size());
    if (written >= 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(descriptor) != 0) {
    error = errno;
  }
  // Runs after a failed write as well, so the descriptor is released, but its own error counts
  // only when there was none before.
  if (::close(descriptor) != 0 && error == 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw fileError("cannot write file", temporary, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink can overwrite errno.
    error = errno;
    ::unlink(temporary.c_str());
    throw fileError("cannot replace file", path, error);
  }
}

} // namespace

// The static initializer runs once even when several threads arrive together, and the sink is
// installed before any caller gets the reference.
ActivationProfiler &ActivationProfiler::shared() {
  // Never destroyed: a generation thread may still report while the process ends.
  static ActivationProfiler *const instance = [] {
    auto *profiler = new ActivationProfiler;
    setTalkerActivationSink(profiler);
    return profiler;
  }();
  return *instance;
}

void ActivationProfiler::enable(std::int64_t numLayers, std::int64_t intermediateSize) {
  // Checked before any member changes, so a refused call leaves the earlier profile as it was.
  if (numLayers < 0 || intermediateSize < 0) {
    throw std::invalid_argument("ActivationProfiler: negative size (" + std::to_string(numLayers) +
                                " layers of " + std::to_string(intermediateSize) + " neurons)");
  }
  const auto layers = static_cast<std::size_t>(numLayers);
  // Zero is a fitting start for a maximum, since the recorded peaks are absolute values.
  const std::vector<float> zeros(static_cast<std::size_t>(intermediateSize), 0.0f);
  globalMaxActivations_.assign(layers, zeros);
  globalSumActivations_.assign(layers, zeros);
  currentRunMax_.assign(layers, std::nullopt);
  numLayers_ = numLayers;
  intermediateSize_ = intermediateSize;
  runCount_ = 0;
  isEnabled_ = true;
}

void ActivationProfiler::disable() {
  isEnabled_ = false;
}

void ActivationProfiler::record(std::int64_t layerIdx, const nd::Array &activation) {
  if (!isEnabled_ || layerIdx < 0 || layerIdx >= numLayers_) {
    return;
  }
  // Reduces over batch and time and leaves one value per neuron: [1, 50, 3072] gives 3072 peaks.
  const nd::Array peak = nd::max(nd::abs(activation), std::vector<int>{0, 1});
  std::optional<nd::Array> &current = currentRunMax_[static_cast<std::size_t>(layerIdx)];
  // The first activation of a run sets the peak and later ones raise it element by element, so 0.2
  // followed by 0.5 leaves 0.5.
  current = current ? nd::maximum(*current, peak) : peak;
}

void ActivationProfiler::flushRun() {
  if (!isEnabled_) {
    return;
  }
  // Layers without a recording are left out, and the other peaks are evaluated together in one
  // call before their values are read.
  std::vector<nd::Array> present;
  for (const auto &peak : currentRunMax_) {
    if (peak) {
      present.push_back(*peak);
    }
  }
  nd::eval(present);

  for (std::size_t layer = 0; layer < currentRunMax_.size(); ++layer) {
    const std::optional<nd::Array> &peak = currentRunMax_[layer];
    // The loop below indexes the global vectors by the length of the peak, so another width would
    // run past their end or fill them in part.
    if (!peak || peak->size() != intermediateSize_) {
      continue;
    }
    const std::vector<float> values = peak->toVector<float>();
    std::vector<float> &maxima = globalMaxActivations_[layer];
    std::vector<float> &sums = globalSumActivations_[layer];
    for (std::size_t n = 0; n < values.size(); ++n) {
      maxima[n] = std::max(maxima[n], values[n]);
      // Adds the run's peak, not its average: runs peaking at 0.2 and 0.4 give a maximum of 0.4
      // and a sum of 0.6, which saveJSON reports as a mean of 0.3.
      sums[n] += values[n];
    }
  }
  // The run counts even when no layer recorded anything, and saveJSON divides every sum by this
  // number.
  ++runCount_;
  currentRunMax_.assign(static_cast<std::size_t>(numLayers_), std::nullopt);
}

void ActivationProfiler::printSummary(const std::vector<float> &thresholds) const {
  const std::string doubleRule(ruleWidth, '=');
  const std::string rule(ruleWidth, '-');
  std::string text = "\n" + doubleRule + "\n";
  text += "ACTIVATION PROFILING RESULTS (" + std::to_string(runCount_) + " runs)\n";
  text += doubleRule + "\n";
  text += " Layer |";
  for (const float threshold : thresholds) {
    text += " <" + fixed(threshold, 2, 5);
  }
  text += " | Active |  Dead%\n";
  text += rule + "\n";

  // The rows and averages divide by the layers and neurons and read the last threshold's count;
  // without them the table ends after its header.
  if (numLayers_ > 0 && intermediateSize_ > 0 && !thresholds.empty()) {
    std::vector<std::int64_t> totals(thresholds.size(), 0);
    for (std::int64_t layer = 0; layer < numLayers_; ++layer) {
      const std::vector<float> &maxima = globalMaxActivations_[static_cast<std::size_t>(layer)];
      text += "  L" + integer(layer, 3) + "  |";
      // Overwritten for each threshold, so after the loop it holds the count for the last one,
      // which the Active and Dead% columns use. With 768 of 3072 neurons below it, they show 2304
      // and 25.0%.
      std::int64_t dead = 0;
      for (std::size_t t = 0; t < thresholds.size(); ++t) {
        dead = std::count_if(maxima.begin(), maxima.end(),
                             [&](float peak) { return peak < thresholds[t]; });
        totals[t] += dead;
        text += " " + integer(dead, 5);
      }
      text += " | " + integer(intermediateSize_ - dead, 6) + " | " +
              fixed(percent(dead, intermediateSize_), 1, 5) + "%\n";
    }
    text += rule + "\n";
    text += "  AVG  |";
    for (const std::int64_t total : totals) {
      // Integer division drops the fraction: 10 dead neurons over 4 layers print as 2.
      text += " " + integer(total / numLayers_, 5);
    }
    // Uses the undivided total over the neurons of all layers, so the truncation above does not
    // affect it.
    text += " |        | " + fixed(percent(totals.back(), numLayers_ * intermediateSize_), 1, 5) +
            "%\n";
  }
  text += "\n";
  std::cout << text << std::flush;
}

void ActivationProfiler::saveJSON(const std::string &path) const {
  ProfileJson layers = ProfileJson::array();
  for (std::size_t layer = 0; layer < globalMaxActivations_.size(); ++layer) {
    // A copy, because the sums must stay undivided for runs that follow.
    std::vector<float> means = globalSumActivations_[layer];
    // Without a run the sums are still zero and are written as they are; dividing would turn them
    // into NaN.
    if (runCount_ >= 1) {
      for (float &mean : means) {
        mean /= static_cast<float>(runCount_);
      }
    }
    layers.push_back({{"layer", static_cast<std::int64_t>(layer)},
                      {"max_activations", globalMaxActivations_[layer]},
                      {"mean_activations", means}});
  }
  const ProfileJson profile = {{"num_layers", numLayers_},
                               {"intermediate_size", intermediateSize_},
                               {"run_count", runCount_},
                               {"layers", layers}};
  // The string from dump lives until the call returns, so the view that replaceFile takes of it
  // stays valid.
  replaceFile(path, profile.dump());
  std::cout << "Activation profile saved to: " << path << std::endl;
}

} // namespace qwen3tts

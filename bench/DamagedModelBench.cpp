// Damaged model folders, as a damaged download or a hand-edited folder gives them: how long the
// program takes to refuse each, and its peak resident memory meanwhile. Every case starts from the
// speaking test model and runs in a process of its own, stopped after two minutes:
//
// - talker-layers, codec-layers, encoder-layers: config.json asks for 100,000 talker layers,
//   speech_tokenizer/config.json for 100,000 decoder or encoder transformer layers; the folder is
//   loaded as the engines load it;
// - folder-links: unverified, a folder of 20 subfolders that each link to the next one twice;
// - link-loop: unverified, two subfolders that link to each other;
// the last two are prepared (the overlay of links) as the engines prepare a folder. The first line,
// "baseline", is a process that does nothing: what every case holds before it starts.
//
//   DamagedModelBench [case ...]

#include "Qwen3TTS/Models/Qwen3TTSModel.h"
#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"
#include "TalvoroCore/ModelStorage/QwenModelIntegrity.h"
#include "TalvoroCore/ModelStorage/QwenModelPreparation.h"
#include "bench/RunMeasures.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/TestModels/TestModelFolder.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int timeLimitSeconds = 120;

void editJson(const fs::path &file, const std::function<void(json &)> &edit) {
  std::ifstream stream(file);
  json value = json::parse(stream);
  edit(value);
  talvoro::testmodels::writeJsonFile(file, value);
}

void load(const fs::path &folder) {
  qwen3tts::Qwen3TTSModel::fromPretrained(folder);
}

void prepare(const fs::path &folder, const fs::path &work) {
  setenv(QwenModelIntegrity::unverifiedModelVariable, "1", 1);
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  const fs::path resources = work / "Resources";
  fs::create_directories(resources / "Model");
  std::ofstream(resources / "Model" / "QwenTokenizer.json") << "{}";
  InMemoryDefaults defaults;
  QwenModelPreparation::prepare(folder, QwenModelIntegrityProfile::base,
                                ModelResources(resources), defaults);
}

using Case = std::function<void(const fs::path &model, const fs::path &work)>;

const std::map<std::string, Case> &cases() {
  static const std::map<std::string, Case> all = {
      {"talker-layers",
       [](const fs::path &model, const fs::path &) {
         editJson(model / "config.json",
                  [](json &c) { c["talker_config"]["num_hidden_layers"] = 100000; });
         load(model);
       }},
      {"codec-layers",
       [](const fs::path &model, const fs::path &) {
         editJson(model / "speech_tokenizer" / "config.json",
                  [](json &c) { c["decoder_config"]["num_hidden_layers"] = 100000; });
         load(model);
       }},
      {"encoder-layers",
       [](const fs::path &model, const fs::path &) {
         editJson(model / "speech_tokenizer" / "config.json",
                  [](json &c) { c["encoder_config"]["num_hidden_layers"] = 100000; });
         load(model);
       }},
      {"folder-links",
       [](const fs::path &model, const fs::path &work) {
         constexpr int depth = 20;
         for (int level = 0; level < depth; ++level) {
           const fs::path folder = model / ("level-" + std::to_string(level));
           fs::create_directories(folder);
           if (level + 1 < depth) {
             const fs::path next = model / ("level-" + std::to_string(level + 1));
             fs::create_directory_symlink(next, folder / "a");
             fs::create_directory_symlink(next, folder / "b");
           }
         }
         prepare(model, work);
       }},
      {"link-loop",
       [](const fs::path &model, const fs::path &work) {
         fs::create_directories(model / "one");
         fs::create_directories(model / "two");
         fs::create_directory_symlink(model / "two", model / "one" / "two");
         fs::create_directory_symlink(model / "one", model / "two" / "one");
         prepare(model, work);
       }},
  };
  return all;
}

std::size_t entriesBelow(const fs::path &folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count;
}

// The peak resident size of process `pid` so far, in kB (VmHWM: that of this program's own image,
// not of the process it was started from); 0 once it has ended.
long peakKilobytes(const std::string &pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

// The case itself, in the process started for it; "baseline" does nothing, to measure what the
// process holds before any case (the BLAS library's buffers among it). The peak goes to the file
// "peak" in `work`.
int runCase(const std::string &name, const fs::path &work) {
  if (name != "baseline") {
    try {
      cases().at(name)(work / "model", work);
      std::printf("  %s: accepted\n", name.c_str());
    } catch (const std::exception &error) {
      std::printf("  %s: refused: %s\n", name.c_str(), error.what());
    }
  }
  std::ofstream(work / "peak") << peakKilobytes("self");
  return 0;
}

// Runs one case in a new process of this program and prints its time, peak memory and outcome.
void run(const std::string &name) {
  std::string pattern = (fs::temp_directory_path() / "talvoro-damaged-model-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path work = pattern;
  talvoro::testmodels::writeSpeakingTestModel(work / "model");
  if (name == "folder-links" || name == "link-loop") {
    fs::remove(work / "model" / "tokenizer.json"); // so that preparation builds an overlay
  }
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execl("/proc/self/exe", "DamagedModelBench", "--run", name.c_str(), work.c_str(), nullptr);
    std::_Exit(127);
  }
  int status = 0;
  bool stopped = false;
  long peak = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    peak = std::max(peak, peakKilobytes(std::to_string(child)));
    if (bench::secondsSince(start) > timeLimitSeconds) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (std::ifstream reported(work / "peak"); reported) {
    reported >> peak;
  }
  const fs::path overlays = work / "data" / "Talvoro" / "Models";
  std::printf("%-15s %8.2f s %9.0f MB peak%s", name.c_str(), bench::secondsSince(start),
              static_cast<double>(peak) / 1024.0,
              stopped ? ", stopped after the time limit" : "");
  if (fs::exists(overlays)) {
    std::printf(", %zu entries in the application's model storage", entriesBelow(overlays));
  }
  std::printf("\n");
  fs::remove_all(work);
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--run") {
    return runCase(argv[2], argv[3]);
  }
  std::printf("load average %.1f\n", bench::loadAverage());
  run("baseline");
  for (const auto &entry : cases()) {
    const std::string &name = entry.first;
    bool chosen = argc == 1;
    for (int i = 1; i < argc; ++i) {
      chosen = chosen || name == argv[i];
    }
    if (chosen) {
      run(name);
    }
  }
  return 0;
}

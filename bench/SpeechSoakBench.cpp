// The resident size of the process over a long run of speech requests: the cloning engine the
// local API calls, with the speaking test model, one request after another with texts of changing
// length, as clients of the API send them. Prints the resident size and the array library's live
// and cached bytes after each request, then the spread of the resident size after the warm-up.
//
// Usage: SpeechSoakBench [requests] [warm-up requests]   (defaults 500 and 5)

#include "Array/Array.h"
#include "Array/Memory.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/Engines/QwenCloneEngine.h"
#include "Talvoro/Engines/QwenSpeechModel.h"
#include "tools/TestModels/SpeakingTestModel.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double megabytes(std::size_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

// Two seconds of a steady 200 Hz tone, the reference clip.
void writeClip(const fs::path &file) {
  std::vector<float> clip(48'000);
  for (std::size_t i = 0; i < clip.size(); ++i) {
    clip[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 200 * static_cast<double>(i) / 24000));
  }
  qwen3tts::saveAudioArray(nd::array(clip, {static_cast<std::int64_t>(clip.size())}), 24000, file);
}

// A script of `words` words, each request's a little longer or shorter than the last.
std::string script(int words) {
  static const char *const vocabulary[] = {"hello", "there", "the", "weather",  "is",
                                           "fine",  "today", "and", "tomorrow", "too"};
  std::string text;
  for (int word = 0; word < words; ++word) {
    text += (word ? " " : "") + std::string(vocabulary[word % 10]);
  }
  return text + ".";
}

} // namespace

int main(int argc, char **argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  const int warmUp = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  char pattern[] = "/tmp/talvoro-soak-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  talvoro::testmodels::writeSpeakingTestModel(folder / "model");
  writeClip(folder / "reference.wav");

  QwenCloneEngine engine([](const fs::path &model, QwenModelIntegrityProfile) { return model; },
                         loadQwenSpeechModel);
  std::vector<double> resident;
  std::printf("request  words  resident MB  arrays MB  array cache MB\n");
  for (int request = 1; request <= requests; ++request) {
    const int words = 9 + (request * 5) % 6;
    CloneTakeRequest take;
    take.text = script(words);
    take.referenceURL = folder / "reference.wav";
    take.referenceText = "Hello there.";
    take.modelURL = folder / "model";
    take.language = "english";
    take.takeNumber = request;
    try {
      fs::remove(engine.generate(take));
    } catch (const std::exception &error) {
      // Answered with the error, as the API does; the memory it used counts all the same.
      std::printf("%7d  %s\n", request, error.what());
    }
    resident.push_back(residentMegabytes());
    std::printf("%7d  %5d  %11.1f  %9.1f  %14.1f\n", request, words, resident.back(),
                megabytes(nd::activeMemory()), megabytes(nd::cacheMemory()));
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  if (requests > warmUp) {
    const auto [low, high] = std::minmax_element(resident.begin() + warmUp, resident.end());
    std::printf("after %d requests: %.1f MB; through %d more: %.1f to %.1f MB (%+.1f%%)\n", warmUp,
                resident[std::size_t(warmUp) - 1], requests - warmUp, *low, *high,
                100 * (*high - resident[std::size_t(warmUp) - 1]) /
                    resident[std::size_t(warmUp) - 1]);
  }
  return 0;
}

// Measures the rule that refuses a voice sample with no speech window, on recordings that Debian
// packages install: every English and French telephone prompt (one speaker each, clean speech),
// those of two seconds and more again under white noise 10 dB below their level, and the game
// soundtracks, whole and cut into 12 s excerpts as a user would cut them (music only). Each file
// is classified as the application classifies a voice sample; the table gives how many files of
// each kind hold no speech window and are refused. `--files` first prints every file's measures.
// The packages are in scripts/install-deps.
//
//   SpeechMusicMeasurement [--files]

#include "Platform/SpeechMusicClassifier.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"
#include "bench/DebianRecordings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<fs::path> promptFolders = {DebianRecordings::englishPrompts,
                                             DebianRecordings::frenchPrompts};
// Prompt files that hold no speech: tones, monkeys and silences.
constexpr const char *soundPrompts[] = {"beep", "beeperr", "ascending-2tone", "descending-2tone",
                                        "tt-monkeys"};
constexpr double excerptLength = 12;
constexpr double excerptStep = 15;
// A voice sample lasts at least this long; shorter prompts are single words.
constexpr double sampleLength = 2;
constexpr double noiseBelowSpeech = 10; // dB
constexpr unsigned workerCount = 6;

enum class Kind { speech, noisySpeech, word, track, excerpt };
constexpr Kind kinds[] = {Kind::speech, Kind::noisySpeech, Kind::word, Kind::track, Kind::excerpt};
const char *kindName(Kind kind) {
  switch (kind) {
  case Kind::speech:
    return "prompts of 2 s and more (speech)";
  case Kind::noisySpeech:
    return "the same under noise 10 dB down (speech)";
  case Kind::word:
    return "shorter prompts, single words (speech)";
  case Kind::track:
    return "soundtracks, whole (music)";
  case Kind::excerpt:
    return "soundtracks, 12 s excerpts (music)";
  }
  return "";
}

struct Recording {
  std::string name;
  Kind kind;
  fs::path file;
};

struct Measured {
  const Recording *recording = nullptr;
  VoiceSampleAnalysis analysis;
};

bool isSoundPrompt(const fs::path &file) {
  if (file.parent_path().filename() == "silence") {
    return true;
  }
  return std::any_of(std::begin(soundPrompts), std::end(soundPrompts),
                     [&](const char *name) { return file.stem() == name; });
}

// The prompt with white noise `noiseBelowSpeech` under the level of its sounding samples.
std::vector<float> underNoise(std::vector<float> samples, std::uint32_t seed) {
  double energy = 0;
  std::size_t sounding = 0;
  for (float sample : samples) {
    if (std::abs(sample) > 1e-3f) {
      energy += static_cast<double>(sample) * sample;
      ++sounding;
    }
  }
  const double level = std::sqrt(energy / static_cast<double>(std::max<std::size_t>(sounding, 1)));
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(
      0, static_cast<float>(level * std::pow(10, -noiseBelowSpeech / 20)));
  for (float &sample : samples) {
    sample += noise(random);
  }
  return samples;
}

void addPrompts(std::vector<Recording> &recordings, const fs::path &scratch) {
  for (const fs::path &folder : promptFolders) {
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".g722" &&
          !isSoundPrompt(entry.path())) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path &file : files) {
      const std::string name =
          folder.filename().string() + "/" + fs::relative(file, folder).string();
      qwen3tts::AudioFileDecoder::Options options;
      options.sampleRate = SpeechMusicClassifier::sampleRate;
      const std::vector<float> samples = qwen3tts::AudioFileDecoder(file, options).readAll();
      if (static_cast<double>(samples.size()) < sampleLength * SpeechMusicClassifier::sampleRate) {
        recordings.push_back({name, Kind::word, file});
        continue;
      }
      recordings.push_back({name, Kind::speech, file});
      const fs::path noisy = scratch / ("noisy-" + std::to_string(recordings.size()) + ".wav");
      DebianRecordings::writeWAV(underNoise(samples, static_cast<std::uint32_t>(recordings.size())),
                                 SpeechMusicClassifier::sampleRate, noisy);
      recordings.push_back({name + " under noise", Kind::noisySpeech, noisy});
    }
  }
}

void addSoundtracks(std::vector<Recording> &recordings, const fs::path &scratch) {
  for (const fs::path &track : DebianRecordings::soundtracks()) {
    recordings.push_back({track.filename().string(), Kind::track, track});
    const double duration = DebianRecordings::fileDuration(track);
    for (double start = 0; start + excerptLength <= duration; start += excerptStep) {
      const std::string name =
          track.filename().string() + "@" + std::to_string(static_cast<int>(start));
      const fs::path file = scratch / (name + ".wav");
      DebianRecordings::writeExcerpt(track, start, excerptLength, file);
      recordings.push_back({name, Kind::excerpt, file});
    }
  }
}

// The strongest speech window: the one whose speech, less its weighted music, is highest.
const VoiceSampleWindow *strongest(const VoiceSampleAnalysis &analysis) {
  const auto found = std::max_element(
      analysis.windows.begin(), analysis.windows.end(), [](const auto &a, const auto &b) {
        return VoiceSampleAnalysis::speechOverMusic(a) < VoiceSampleAnalysis::speechOverMusic(b);
      });
  return found == analysis.windows.end() ? nullptr : &*found;
}

bool refused(const Measured &measured) {
  return !measured.analysis.holdsSpeech();
}

} // namespace

int main(int argc, char **argv) {
  const bool listFiles = argc > 1 && std::strcmp(argv[1], "--files") == 0;
  const fs::path scratch =
      fs::temp_directory_path() / ("SpeechMusicMeasurement-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::vector<Recording> recordings;
  addPrompts(recordings, scratch);
  addSoundtracks(recordings, scratch);

  std::vector<Measured> all(recordings.size());
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < workerCount; ++worker) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < recordings.size(); i = next++) {
        all[i] = {&recordings[i], VoiceSampleAnalyzer::analyze(recordings[i].file)};
      }
    });
  }
  for (auto &worker : workers) {
    worker.join();
  }
  fs::remove_all(scratch);

  if (listFiles) {
    for (const Measured &measured : all) {
      const VoiceSampleWindow *best = strongest(measured.analysis);
      std::printf("%s\t%s\twindows %zu\tstrongest speech %.3f music %.3f\n",
                  kindName(measured.recording->kind), measured.recording->name.c_str(),
                  measured.analysis.windows.size(), best ? best->speechConfidence : 0.0,
                  best ? best->musicConfidence : 0.0);
    }
  }
  std::printf("\n| recordings | files | refused |\n|---|---|---|\n");
  for (Kind kind : kinds) {
    const auto count = std::count_if(all.begin(), all.end(),
                                     [&](const Measured &m) { return m.recording->kind == kind; });
    const auto refusals = std::count_if(all.begin(), all.end(), [&](const Measured &m) {
      return m.recording->kind == kind && refused(m);
    });
    std::printf("| %s | %td | %td |\n", kindName(kind), count, refusals);
  }
  return 0;
}

// A very long recording chosen for cloning, taken through the application's intake as the clone
// sheet takes it: the reading that tells the sheet the file goes on past what is used, the speech
// and music analysis with the sample's length, the preferred range, and the reference clip. The recording is a 16-bit mono WAV file of `hours` hours at 24 kHz
// (ten by default): a minute of telephone prompts (one speaker) at its start and silence after
// it, written sparse, so that it costs a few megabytes of disk. Prints the time of each step
// and the peak resident memory.
//
//   LongSampleBench [hours]

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Intake/AudioPreprocessor.h"
#include "Talvoro/Intake/VoiceSampleAnalyzer.h"
#include "bench/DebianRecordings.h"
#include "bench/RunMeasures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int rate = 24000;
constexpr double speechSeconds = 60;

void putLittleEndian(std::ofstream &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// The prompts one after another, 0.3 s apart, until a minute is filled.
std::vector<std::int16_t> speech() {
  std::vector<fs::path> prompts;
  for (const auto &entry : fs::directory_iterator(DebianRecordings::englishPrompts)) {
    prompts.push_back(entry.path());
  }
  std::sort(prompts.begin(), prompts.end());
  std::vector<std::int16_t> pcm;
  const auto wanted = static_cast<std::size_t>(speechSeconds * rate);
  for (const fs::path &prompt : prompts) {
    if (pcm.size() >= wanted) {
      break;
    }
    qwen3tts::AudioFileDecoder::Options options;
    options.sampleRate = rate;
    for (const float sample : qwen3tts::AudioFileDecoder(prompt, options).readAll()) {
      pcm.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767)));
    }
    pcm.insert(pcm.end(), static_cast<std::size_t>(0.3 * rate), 0);
  }
  pcm.resize(wanted, 0);
  return pcm;
}

void writeLongRecording(const fs::path &file, double hours) {
  const auto dataBytes = static_cast<std::uint64_t>(hours * 3600 * rate) * 2;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write("RIFF", 4);
  putLittleEndian(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  putLittleEndian(out, 16, 4);
  putLittleEndian(out, 1, 2); // PCM
  putLittleEndian(out, 1, 2); // mono
  putLittleEndian(out, rate, 4);
  putLittleEndian(out, rate * 2, 4);
  putLittleEndian(out, 2, 2);
  putLittleEndian(out, 16, 2);
  out.write("data", 4);
  putLittleEndian(out, dataBytes, 4);
  const std::vector<std::int16_t> pcm = speech();
  out.write(reinterpret_cast<const char *>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * sizeof(std::int16_t)));
  out.close();
  fs::resize_file(file, 44 + dataBytes); // the silence is a hole in the file
}

} // namespace

int main(int argc, char **argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 10;
  const fs::path folder = fs::temp_directory_path() / "talvoro-long-sample-bench";
  fs::create_directories(folder);
  const fs::path file = folder / "long.wav";
  writeLongRecording(file, hours);
  std::printf("recording: %.1f h, %.0f MB apparent\n", hours,
              static_cast<double>(fs::file_size(file)) / 1e6);

  auto start = std::chrono::steady_clock::now();
  const bool clipped = AudioPreprocessor::isClipped(file);
  std::printf("reading for the sheet's notice: %.2f s (%s)\n", bench::secondsSince(start),
              clipped ? "goes on past what is used" : "used whole");

  start = std::chrono::steady_clock::now();
  const VoiceSampleAnalysis analysis = VoiceSampleAnalyzer::analyze(file);
  const double surveyed = bench::secondsSince(start);
  std::printf("analysis and length: %.2f s (%zu windows, %.0f s of audio)\n", surveyed,
              analysis.windows.size(), analysis.duration);

  start = std::chrono::steady_clock::now();
  const auto range = analysis.preferredRange(12, analysis.duration);
  const PreparedReference clip = AudioPreprocessor::prepare(file, true, range);
  const double prepared = bench::secondsSince(start);
  std::printf("reference clip: %.2f s (%.1f s clip)\n", prepared, clip.report.duration);
  std::printf("total: %.2f s, load average %.1f\n", surveyed + prepared, bench::loadAverage());
  bench::printPeakMemory();
  fs::remove(clip.url);
  fs::remove_all(folder);
  return 0;
}

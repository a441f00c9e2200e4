/*
 * Lists soundtrack files, measures a recording's length by decoding it, and writes samples or part
 * of a track as WAV. An excerpt is decoded straight to its target rate and range, then takes the
 * same path to disk as any other samples.
 */
#include "bench/DebianRecordings.h"

#include "Platform/PCMWAVFileWriter.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fs = std::filesystem;

namespace DebianRecordings {

std::vector<fs::path> soundtracks() {
  std::vector<fs::path> tracks;
  for (const fs::path folder :
       {"/usr/share/games/tumiki-fighters/sounds", "/usr/share/games/a7xpg/sounds",
        "/usr/share/games/titanion/sounds/musics"}) {
    // Throws when the folder does not exist, so the games' packages must be installed first.
    for (const auto &entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".ogg") {
        tracks.push_back(entry.path());
      }
    }
  }
  // Directory iteration has no set order; sorting makes the list repeatable.
  std::sort(tracks.begin(), tracks.end());
  return tracks;
}

double fileDuration(const fs::path &file) {
  qwen3tts::AudioFileDecoder decoder(file);
  std::uint64_t frames = 0;
  for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
    frames += chunk.size();
  }
  return static_cast<double>(frames) / decoder.sampleRate();
}

void writeWAV(const std::vector<float> &samples, int rate, const fs::path &destination) {
  PCMWAVFileWriter writer(destination, static_cast<std::uint32_t>(rate));
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float sample) {
    // Clamping before scaling keeps the result within 16 bits: 0.5 becomes 16384, while 1.7
    // becomes 32767.
    return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
  });
  writer.append(pcm);
  writer.finish();
}

void writeExcerpt(const fs::path &track, double start, double length, const fs::path &destination) {
  constexpr int rate = 24000;
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = rate;
  // Seconds become frames at 24 kHz, fractions dropped: 1.5 s is frame 36000.
  options.startFrame = static_cast<std::uint64_t>(start * rate);
  options.endFrame = static_cast<std::uint64_t>((start + length) * rate);
  writeWAV(qwen3tts::AudioFileDecoder(track, options).readAll(), rate, destination);
}

} // namespace DebianRecordings

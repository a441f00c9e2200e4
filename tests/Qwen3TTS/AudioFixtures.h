/*
 * Builds test audio on demand and measures sample buffers. TemporaryFolder supplies the paths;
 * speech, ffmpeg and writeWAV each put a file at the path they are given. The two that start a
 * program go through run, which throws on failure, so a test stops at the fixture and not at a
 * later read. tone and stereo make float samples that writeWAV accepts, while peak and rms reduce
 * samples to one level. The folder object must outlive every use of the files in it.
 */
#pragma once

// Audio files that the tests make at run time: speech from espeak-ng, containers and codecs from
// the ffmpeg command, and WAV files written here from synthetic samples.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace fixtures {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TemporaryFolder {
public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "talvoro-audio-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
    // `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two copies would own one folder, and the first to go would delete the files under the other.
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;

  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

private:
  fs::path path_;
};

inline std::string quoted(const fs::path &path) {
  return "'" + path.string() + "'";
}

inline void run(const std::string &command) {
  // A program that is not installed also gives a non-zero status. Its output is discarded, so the
  // exception carries the command instead.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

// Runs `ffmpeg <arguments> <output>` and returns the output.
inline fs::path ffmpeg(const std::string &arguments, const fs::path &output) {
  // `-y` overwrites an existing output without asking. `arguments` reaches the shell as it is, so
  // input paths in it need quoted.
  run("ffmpeg -nostdin -v error -y " + arguments + " " + quoted(output));
  return output;
}

// espeak-ng speaking `text` (22,050 Hz mono 16-bit WAV).
inline fs::path speech(const fs::path &output, const std::string &text,
                       const std::string &voice = "en-us") {
  run("espeak-ng -v " + voice + " -w " + quoted(output) + " '" + text + "'");
  return output;
}

inline const std::string englishText =
    "The quick brown fox jumps over the lazy dog. Every morning I walk to the station and buy a "
    "newspaper, then I read it on the train while drinking a cup of coffee.";

// Holds no apostrophe, because speech puts the text between single quotes and one would end the
// shell argument.
inline const std::string frenchText =
    "Bonjour à tous, je suis très heureux de vous présenter aujourd hui notre nouveau projet. Nous "
    "avons travaillé pendant des mois pour le terminer.";

// A WAV file of interleaved samples, as 16-bit integers or 32-bit floats.
inline void writeWAV(const fs::path &file, std::span<const float> interleaved, int sampleRate,
                     int channels, bool floatSamples = true) {
  const std::uint32_t bytesPerSample = floatSamples ? 4 : 2;
  // The span counts samples of all channels, so `channels` is not a factor here: three 16-bit
  // stereo frames are 6 * 2 = 12 bytes.
  const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * bytesPerSample);
  std::ofstream out(file, std::ios::binary);
  // Low byte first, as WAV requires, whatever the host's byte order.
  const auto put = [&out](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      out.put(static_cast<char>(value >> (8 * i)));
    }
  };
  out << "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36.
  put(36 + dataBytes, 4);
  out << "WAVEfmt ";
  put(16, 4);
  // Tag 3 is IEEE float, 1 is integer PCM.
  put(floatSamples ? 3 : 1, 2);
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(sampleRate), 4);
  put(static_cast<std::uint32_t>(sampleRate) * static_cast<std::uint32_t>(channels) *
          bytesPerSample,
      4);
  put(static_cast<std::uint32_t>(channels) * bytesPerSample, 2);
  put(bytesPerSample * 8, 2);
  out << "data";
  put(dataBytes, 4);
  for (float sample : interleaved) {
    if (floatSamples) {
      std::uint32_t bits = 0;
      static_assert(sizeof bits == sizeof sample);
      // Copies the bit pattern, so float samples beyond 1 are kept unclamped.
      std::memcpy(&bits, &sample, sizeof bits);
      put(bits, 4);
    } else {
      const float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
      // Full scale is 32767 both ways, so -1 becomes -32767. The unsigned cast keeps the two's
      // complement, whose low two bytes `put` writes.
      put(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(clamped * 32767))), 2);
    }
  }
}

// A sine of `frequency` hertz.
inline std::vector<float> tone(std::size_t count, double frequency, int sampleRate,
                               float amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                         static_cast<double>(i) / sampleRate));
  }
  return samples;
}

// Interleaves two channels of equal length.
inline std::vector<float> stereo(std::span<const float> left, std::span<const float> right) {
  std::vector<float> samples;
  samples.reserve(2 * left.size());
  // The left channel sets the length, so `right` must be at least as long. {1, 2} and {3, 4} give
  // 1, 3, 2, 4.
  for (std::size_t i = 0; i < left.size(); ++i) {
    samples.push_back(left[i]);
    samples.push_back(right[i]);
  }
  return samples;
}

inline double peak(std::span<const float> samples) {
  double largest = 0;
  for (float sample : samples) {
    largest = std::fmax(largest, std::fabs(sample));
  }
  return largest;
}

inline double rms(std::span<const float> samples) {
  double sum = 0;
  for (float sample : samples) {
    sum += static_cast<double>(sample) * sample;
  }
  // No samples count as silence, which avoids dividing zero by zero.
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

} // namespace fixtures

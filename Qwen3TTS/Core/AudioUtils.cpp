/*
 * Turns a sound file into a float array and a float array into a mono WAV file. Loading hands the
 * decoder's sample vector to the array without converting it. Saving checks the name, the rate and
 * the sample count first, then builds the header in memory and passes header and samples to
 * replaceFile, which touches the destination only by its final rename.
 */
#include "Qwen3TTS/Core/AudioUtils.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioFileDecoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qwen3tts {
namespace {

namespace fs = std::filesystem;

// Samples go to the file exactly as they lie in memory, with no byte swapping, so a big-endian
// build would write wrong data.
static_assert(std::endian::native == std::endian::little, "WAV data is little-endian");

// A buffer's frame count is 32-bit.
constexpr std::uint64_t maximumReadFrames = 0xFFFFFFFFull;

// RIFF header, a WAVEFORMATEX "fmt " chunk (IEEE float, no extra bytes), the "fact" chunk that
// non-PCM formats carry, and the "data" chunk's header.
constexpr std::uint32_t formatChunkSize = 18;
// This comes to 12 + 26 + 12 + 8 = 58 bytes, so the RIFF size field holds 50 plus the sample
// bytes.
constexpr std::size_t headerSize = 12 + (8 + formatChunkSize) + (8 + 4) + 8;
// The RIFF size field, 32-bit, counts everything after it.
constexpr std::uint64_t maximumWrittenSamples = (0xFFFFFFFFull - (headerSize - 8)) / 4;
// The integer division gives 1,073,741,823, and four times that still fits in the 32-bit byte
// rate.
constexpr double highestWrittenRate = 0xFFFFFFFFull / 4; // the byte rate is 32-bit too

class HeaderWriter {
public:
  // The parameter type admits only literals of four characters; their terminating null is the
  // fifth element and is not written.
  void text(const char (&tag)[5]) { bytes_.insert(bytes_.end(), tag, tag + 4); }
  void u16(std::uint16_t value) { little(value, 2); }
  void u32(std::uint32_t value) { little(value, 4); }
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
  // Appends the lowest byte first: 18 as four bytes becomes 18, 0, 0, 0.
  void little(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  std::vector<std::uint8_t> bytes_;
};

// The caller must keep samples within maximumWrittenSamples, or the size fields wrap around. For
// 1000 samples the data size is 4000 and the RIFF size 4050, in a file of 4058 bytes.
std::vector<std::uint8_t> wavHeader(std::uint32_t rate, std::uint32_t samples) {
  constexpr std::uint16_t ieeeFloat = 3;
  HeaderWriter header;
  header.text("RIFF");
  header.u32(static_cast<std::uint32_t>(headerSize - 8 + 4ull * samples));
  header.text("WAVE");
  header.text("fmt ");
  header.u32(formatChunkSize);
  header.u16(ieeeFloat);
  header.u16(1); // channels
  header.u32(rate);
  header.u32(rate * 4); // bytes per second
  header.u16(4);        // bytes per frame
  header.u16(32);       // bits per sample
  header.u16(0);        // no extension
  header.text("fact");
  header.u32(4);
  header.u32(samples);
  header.text("data");
  header.u32(4 * samples);
  return header.bytes();
}

// Reads errno, so it must be called directly after the step that failed.
[[noreturn]] void failWriting(const fs::path &file, const char *step) {
  throw std::system_error(errno, std::generic_category(),
                          "saveAudioArray: " + std::string(step) + " " + file.string());
}

// A single write may accept only part of the bytes; the span then shrinks by that part and the
// loop goes on with the rest. A call interrupted by a signal is repeated.
void writeAll(int descriptor, std::span<const std::uint8_t> bytes, const fs::path &file) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      failWriting(file, "cannot write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// Writes the bytes into a new file beside `file`, then renames it over `file`, so a reader never
// sees a partial file and a failure leaves the old one.
void replaceFile(const fs::path &file, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> data) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // For "out/a.wav" the pattern is "out/.a.wav.XXXXXX", whose last six characters mkostemp
  // replaces in place. Staying in the same folder keeps the rename within one file system, which
  // it needs to be atomic.
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    failWriting(file, "cannot create a file beside");
  }
  try {
    writeAll(descriptor, header, file);
    writeAll(descriptor, data, file);
    // Flushed before the rename, so that after a crash the final name does not point at data that
    // never reached the disk.
    if (::fsync(descriptor) != 0) {
      failWriting(file, "cannot flush");
    }
    if (::close(descriptor) != 0) {
      failWriting(file, "cannot close");
    }
  } catch (...) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // The unlink may change errno, so the rename's error is kept and put back for failWriting.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    failWriting(file, "cannot replace");
  }
}

bool hasWavExtension(const fs::path &file) {
  std::string extension = file.extension().string();
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF. "Take.WAV" passes this way too.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".wav";
}

} // namespace

AudioUtilsError::AudioUtilsError(int code, const std::string &description)
    : std::runtime_error(description)
    , code_(code) {}

std::pair<int, nd::Array> loadAudioArray(const fs::path &file) {
  AudioFileDecoder::Options options;
  options.channels = ChannelSelection::first;
  options.maximumFrames = maximumReadFrames;
  auto samples = std::make_shared<std::vector<float>>();
  int rate = 0;
  try {
    AudioFileDecoder decoder(file, options);
    rate = decoder.sampleRate();
    *samples = decoder.readAll();
  } catch (const AudioFileDecoderError &error) {
    // Only the frame limit set above becomes an error of this module; other decoder errors pass on
    // unchanged.
    if (error.kind() == AudioFileDecoderError::Kind::tooLong) {
      throw AudioUtilsError(1, "Failed to create audio buffer");
    }
    throw;
  }
  if (samples->empty()) {
    return {rate, nd::zeros({0})};
  }
  const auto count = static_cast<std::int64_t>(samples->size());
  // Taken before the shared pointer is moved into the call below. Moving that pointer leaves the
  // vector where it is, so the address stays valid.
  const float *data = samples->data();
  return {rate, nd::Array::wrap(data, {count}, nd::DType::float32, std::move(samples))};
}

void saveAudioArray(const nd::Array &audio, double sampleRate, const fs::path &file) {
  if (!hasWavExtension(file)) {
    throw std::invalid_argument("saveAudioArray: only WAV files can be written, not " +
                                file.string());
  }
  const double rate = std::round(sampleRate);
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well. A
  // rate of 44100.4 is stored as 44100, while 0.4 rounds to 0 and throws.
  if (!(rate >= 1 && rate <= highestWrittenRate)) {
    throw std::invalid_argument("saveAudioArray: a WAV file cannot have a sample rate of " +
                                std::to_string(sampleRate) + " Hz");
  }
  // Checked before the samples are read, so an oversized array costs nothing.
  if (static_cast<std::uint64_t>(audio.size()) > maximumWrittenSamples) {
    throw AudioUtilsError(3, "Failed to create audio buffer");
  }
  // The elements must lie in order without gaps, because they are written below as one run of
  // bytes. This array has to outlive the span that points into it.
  const nd::Array samples = nd::astype(audio, nd::DType::float32).contiguous();
  const auto count = static_cast<std::uint32_t>(samples.size());
  const std::vector<std::uint8_t> header = wavHeader(static_cast<std::uint32_t>(rate), count);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(samples.rawData());
  replaceFile(file, header, std::span<const std::uint8_t>(bytes, 4ull * count));
}

} // namespace qwen3tts

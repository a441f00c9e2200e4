/*
 * Writes a header with a data size of zero, appends samples behind it and finally seeks back to
 * overwrite the same 44 bytes with the real sizes. An open file_ marks the writer as unfinished:
 * once finish() has taken it, append() and finish() return without effect. Failures are thrown as
 * std::system_error built from errno.
 */
#include "Platform/PCMWAVFileWriter.h"

#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::uint32_t headerSize = 44;
constexpr std::uint16_t bytesPerSample = 2;

void putUInt16(std::vector<unsigned char> &bytes, std::uint16_t value) {
  bytes.push_back(static_cast<unsigned char>(value & 0xFF));
  bytes.push_back(static_cast<unsigned char>(value >> 8));
}

void putUInt32(std::vector<unsigned char> &bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
  }
}

void putTag(std::vector<unsigned char> &bytes, const char (&tag)[5]) {
  bytes.insert(bytes.end(), tag, tag + 4);
}

// The canonical 44-byte header of a PCM file with `dataBytes` of samples.
std::vector<unsigned char> header(std::uint32_t sampleRate, std::uint32_t dataBytes) {
  std::vector<unsigned char> bytes;
  bytes.reserve(headerSize);
  putTag(bytes, "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes: 96,000 bytes of samples give
  // 96,036.
  putUInt32(bytes, headerSize - 8 + dataBytes);
  putTag(bytes, "WAVE");
  putTag(bytes, "fmt ");
  putUInt32(bytes, 16);
  putUInt16(bytes, 1); // integer PCM
  putUInt16(bytes, 1); // channels
  putUInt32(bytes, sampleRate);
  putUInt32(bytes, sampleRate * bytesPerSample);
  putUInt16(bytes, bytesPerSample);
  putUInt16(bytes, 8 * bytesPerSample);
  putTag(bytes, "data");
  putUInt32(bytes, dataBytes);
  return bytes;
}

[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

PCMWAVFileWriter::PCMWAVFileWriter(const std::filesystem::path &file, std::uint32_t sampleRate)
    : file_(std::fopen(file.c_str(), "w+b"))
    , sampleRate_(sampleRate) {
  if (!file_) {
    fail("cannot create " + file.string());
  }
  const auto bytes = header(sampleRate, 0);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    fail("cannot write " + file.string());
  }
}

void PCMWAVFileWriter::append(std::span<const std::int16_t> samples) {
  if (!file_) {
    return;
  }
  // Keeps the header's 32-bit sizes from overflowing, at 2,147,483,625 frames. Comparing with the
  // frames left avoids a sum that could wrap.
  constexpr std::uint64_t maximumFrames =
      (std::numeric_limits<std::uint32_t>::max() - headerSize) / bytesPerSample;
  if (samples.size() > maximumFrames - frames_) {
    errno = EFBIG;
    fail("the recording is too long for a WAV file");
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(samples.size() * bytesPerSample);
  for (std::int16_t sample : samples) {
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as FE FF.
    putUInt16(bytes, static_cast<std::uint16_t>(sample));
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    fail("cannot write the recording");
  }
  frames_ += samples.size();
}

void PCMWAVFileWriter::finish() {
  if (!file_) {
    return;
  }
  // Taking the file out of the member marks the writer as finished even if a step below throws;
  // the local pointer then closes it.
  std::unique_ptr<std::FILE, FileCloser> file = std::move(file_);
  const auto bytes = header(sampleRate_, static_cast<std::uint32_t>(frames_ * bytesPerSample));
  if (std::fseek(file.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      std::fflush(file.get()) != 0) {
    fail("cannot complete the recording");
  }
  // Released first so that the deleter does not close it again, and closed by hand because the
  // deleter ignores the result.
  if (std::fclose(file.release()) != 0) {
    fail("cannot complete the recording");
  }
}

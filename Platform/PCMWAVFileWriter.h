#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

// Writes a WAV file of 16-bit little-endian integer samples, one channel, as the samples arrive.
// The header's sizes are written when the file is finished; until then they read as empty.
class PCMWAVFileWriter {
public:
  // Creates (or replaces) the file and writes the header; throws std::system_error on failure.
  PCMWAVFileWriter(const std::filesystem::path &file, std::uint32_t sampleRate);

  // Appends the samples (nothing once finished); throws std::system_error when writing fails or the
  // data would exceed the format's 4 GiB.
  void append(std::span<const std::int16_t> samples);

  // Writes the sizes and closes the file; later calls do nothing. Throws std::system_error when
  // the file cannot be completed.
  void finish();

  std::uint64_t frameCount() const { return frames_; }

private:
  struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
  };

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uint32_t sampleRate_;
  std::uint64_t frames_ = 0;
};

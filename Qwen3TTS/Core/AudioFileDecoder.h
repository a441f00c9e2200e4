#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3tts {

// Why an audio file could not be decoded. The message names the file and the cause.
class AudioFileDecoderError : public std::runtime_error {
public:
  enum class Kind {
    unreadable,       // not a regular file with an audio stream that a decoder here can read
    conversionFailed, // the stream's audio cannot be brought to the requested rate and channel
    readFailed,       // reading the file failed part-way
    tooLong,          // more frames than the caller allowed
  };

  AudioFileDecoderError(Kind kind, const std::string &message);

  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// How a source with several channels becomes one.
enum class ChannelSelection {
  mixDown, // the resampler's standard downmix (stereo: the mean of both channels)
  first,   // the first channel alone, the others ignored
};

// Reads the audio of any file FFmpeg can open — audio or video, any container and codec — as a
// stream of mono single-precision samples at one rate. The best audio stream is decoded packet by
// packet and converted as it goes, so only a packet's worth of the source is held at any time.
// Damaged packets are skipped; non-finite decoded values become 0. The file may name no other
// resource: playlists, references and network addresses inside it are refused.
class AudioFileDecoder {
public:
  struct Options {
    // Output rate in hertz; none keeps the stream's own rate.
    std::optional<int> sampleRate;
    ChannelSelection channels = ChannelSelection::mixDown;
    // The output frames kept: from startFrame up to, not including, endFrame. Decoding stops at
    // endFrame.
    std::uint64_t startFrame = 0;
    std::optional<std::uint64_t> endFrame;
    // More kept frames than this fail with Kind::tooLong.
    std::optional<std::uint64_t> maximumFrames;
  };

  // Opens the file and its decoder; throws AudioFileDecoderError (unreadable) when it is not a
  // readable audio or video file.
  AudioFileDecoder(const std::filesystem::path &file, const Options &options);
  explicit AudioFileDecoder(const std::filesystem::path &file);
  ~AudioFileDecoder();
  AudioFileDecoder(const AudioFileDecoder &) = delete;
  AudioFileDecoder &operator=(const AudioFileDecoder &) = delete;

  // Rate of the samples returned.
  int sampleRate() const;

  // The next decoded samples, empty once the stream or the kept range has ended. The span stays
  // valid until the next call.
  std::span<const float> next();

  // All samples that are left.
  std::vector<float> readAll();

private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

} // namespace qwen3tts

/*
 * Turns an audio file into a short, cleaned mono clip for voice cloning and stores it as a WAV
 * file in the application's data folder. The source, or the chosen part of it, is decoded at the
 * clip rate, passed through the sample processor and judged by the resulting report. A clip that
 * passes is written under a random name, so calls share no file. Failures of the audio itself are
 * thrown as AudioPreprocessorError, while folder and file failures appear as system errors.
 */
#include "Talvoro/AudioPreprocessor.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "TalvoroCore/AppLocalization.h"
#include "TalvoroCore/AudioSampleProcessor.h"
#include "TalvoroCore/UUID.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Kind = AudioPreprocessorError::Kind;

constexpr int clipRate = AudioSampleProcessor::targetSampleRate;
// Handed to the sample processor as the longest clip to make; the two minimums below are checked
// against its report afterwards.
constexpr double maximumClipSeconds = 12;
constexpr double minimumClipSeconds = 0.8;
constexpr float minimumClipPeak = 0.005f;
// Frame counts are 32-bit where clips are measured; 1024 frames stay spare for the converter.
constexpr std::uint64_t maximumSourceFrames = std::numeric_limits<std::uint32_t>::max() - 1024;

// The text serves twice: as the exception's what() and as the key that message() hands to tr().
// Changing a sentence here therefore also changes the key its translation is looked up by.
const char *englishMessage(Kind kind) {
  switch (kind) {
  case Kind::unsupportedAudio:
    return "This audio file cannot be read.";
  case Kind::conversionFailed:
    return "Talvoro could not prepare this recording.";
  case Kind::noClearVoice:
    return "No clear voice was found in this sample. Choose a passage with one person speaking; "
           "background noise is fine, but music-only audio cannot be cloned.";
  }
  return "";
}

[[noreturn]] void throwSystemError(const std::string &what, const fs::path &path, int code) {
  throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// An unset, empty or relative value counts as absent: "/data" is used, while "data" is ignored,
// since it would depend on the current folder.
std::optional<fs::path> absoluteVariable(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value != '/') {
    return std::nullopt;
  }
  return fs::path(value);
}

// HOME wins over the user database, which is asked when HOME gives no absolute path.
std::optional<fs::path> homeFolder() {
  if (auto home = absoluteVariable("HOME")) {
    return home;
  }
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd *found = nullptr;
  // ERANGE means that the strings of the entry did not fit, so the buffer doubles until they do.
  // The entry points into this buffer, which must live until the path has been copied out below.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// Follows the XDG rule: XDG_DATA_HOME when it is absolute, else .local/share in the home folder.
// With a home of /home/user that is /home/user/.local/share.
std::optional<fs::path> applicationSupportFolder() {
  if (auto data = absoluteVariable("XDG_DATA_HOME")) {
    return data;
  }
  if (auto home = homeFolder()) {
    return *home / ".local" / "share";
  }
  return std::nullopt;
}

// Creates every missing folder of `folder` with mode 0700; existing ones are left as they are.
void createFolders(const fs::path &folder) {
  fs::path made;
  // Walks down from the root, so each parent exists before its child is made.
  for (const fs::path &component : folder.lexically_normal()) {
    made /= component;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      throwSystemError("cannot create folder", made, errno);
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the loop alone does not
  // prove that the path is a folder.
  if (!fs::is_directory(folder)) {
    throwSystemError("cannot create folder", folder, ENOTDIR);
  }
}

// A version 4 UUID from the system's random source.
UUID randomUUID() {
  UUID::Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked; the loop goes on
  // from the bytes already filled.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  // The upper bits carry the version and the variant, the rest stays random: a byte 6 of 0xAB
  // becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

// Appends the lowest `size` bytes, lowest first: 0x1234 with size 2 gives 34 12. `size` must not
// exceed 4, since shifting a 32-bit value by 32 is undefined.
void appendLittleEndian(std::vector<unsigned char> &bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
  }
}

// The bytes of a mono 32-bit IEEE-float WAV file.
std::vector<unsigned char> floatWAV(const std::vector<float> &samples, int sampleRate) {
  // The samples are copied below as they lie in memory, which matches the WAV byte order on a
  // little-endian machine alone.
  static_assert(std::endian::native == std::endian::little);
  const std::uint64_t dataBytes = samples.size() * sizeof(float);
  // The RIFF size field counts what follows it: 4 bytes for WAVE, 24 for the format chunk and 8
  // for the data header, 36 in all, plus the samples. That sum must fit in 32 bits.
  if (dataBytes > std::numeric_limits<std::uint32_t>::max() - 36) {
    throw AudioPreprocessorError(Kind::conversionFailed);
  }
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  std::vector<unsigned char> bytes;
  bytes.reserve(44 + dataBytes);
  const auto tag = [&bytes](const char *text) { bytes.insert(bytes.end(), text, text + 4); };
  tag("RIFF");
  appendLittleEndian(bytes, static_cast<std::uint32_t>(36 + dataBytes), 4);
  tag("WAVE");
  tag("fmt ");
  appendLittleEndian(bytes, 16, 4);
  appendLittleEndian(bytes, 3, 2); // IEEE float
  appendLittleEndian(bytes, 1, 2); // channels
  appendLittleEndian(bytes, rate, 4);
  appendLittleEndian(bytes, rate * 4, 4); // bytes per second
  appendLittleEndian(bytes, 4, 2);        // bytes per frame
  appendLittleEndian(bytes, 32, 2);       // bits per sample
  tag("data");
  appendLittleEndian(bytes, static_cast<std::uint32_t>(dataBytes), 4);
  const auto *data = reinterpret_cast<const unsigned char *>(samples.data());
  bytes.insert(bytes.end(), data, data + dataBytes);
  return bytes;
}

// Writes the file whole or not at all: into a hidden temporary file beside it, flushed, then
// renamed over the name.
void writeAtomically(const fs::path &file, const std::vector<unsigned char> &bytes) {
  // The temporary file sits in the same folder because rename replaces a name atomically within
  // one file system. mkstemp writes the name it picked into this string, which the later rename
  // and unlink rely on.
  std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX"));
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    throwSystemError("cannot create file", temporary, errno);
  }
  std::size_t written = 0;
  int error = 0;
  // write may take fewer bytes than offered, so the loop continues from `written`. After EINTR the
  // count is -1, nothing is added and the same bytes are offered again.
  while (written < bytes.size() && error == 0) {
    const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno != EINTR) {
      error = errno;
    }
    written += count > 0 ? static_cast<std::size_t>(count) : 0;
  }
  // Flushed before the rename, so that after a crash the final name does not stand for a file
  // whose content never reached the disk.
  if (error == 0 && ::fsync(descriptor) != 0) {
    error = errno;
  }
  // The descriptor is closed after a failure too, but the first error is the one kept. An error
  // from close still prevents the rename.
  if (::close(descriptor) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) {
    error = errno;
  }
  // The code was saved in `error` because unlink may overwrite errno.
  if (error != 0) {
    ::unlink(temporary.c_str());
    throwSystemError("cannot write file", file, error);
  }
}

// Whole frames at the clip rate, truncated toward zero and saturated; NaN gives 0.
std::int64_t clipFrames(double seconds) {
  // At 24,000 frames a second, 1.5 s gives 36,000.
  const double frames = seconds * clipRate;
  if (std::isnan(frames)) {
    return 0;
  }
  // Just below 2^63, about 9.22e18; converting a double beyond the range of the integer would be
  // undefined.
  constexpr double limit = 9.2e18;
  if (frames >= limit) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (frames <= -limit) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(frames);
}

// The bounds count frames at the clip rate, as clipFrames gives them; without `endFrame` no end is
// set.
std::vector<float> decode(const fs::path &source, std::uint64_t startFrame,
                          std::optional<std::uint64_t> endFrame) {
  using qwen3tts::AudioFileDecoderError;
  qwen3tts::AudioFileDecoder::Options options;
  options.sampleRate = clipRate;
  options.startFrame = startFrame;
  options.endFrame = endFrame;
  options.maximumFrames = maximumSourceFrames;
  try {
    qwen3tts::AudioFileDecoder decoder(source, options);
    return decoder.readAll();
  } catch (const AudioFileDecoderError &error) {
    // Decoder errors become the two kinds a user can be told about. A failed read is rethrown
    // unchanged by the bare throw below, so its own details survive.
    switch (error.kind()) {
    case AudioFileDecoderError::Kind::unreadable:
      throw AudioPreprocessorError(Kind::unsupportedAudio);
    case AudioFileDecoderError::Kind::conversionFailed:
    case AudioFileDecoderError::Kind::tooLong:
      throw AudioPreprocessorError(Kind::conversionFailed);
    case AudioFileDecoderError::Kind::readFailed:
      break;
    }
    throw;
  }
}

// The 24 kHz samples the clip is made from: those of the range when it selects any, else all.
// Only the range is held, and decoding stops at its end.
std::vector<float> sourceSamples(const fs::path &source, std::optional<TimeRange> range) {
  if (range) {
    // A range of -1 to 2 s gives frames 0 to 48,000. A reversed or empty range, or one that ends
    // at or before 0, selects nothing and falls through to the whole file. A NaN bound counts as
    // 0.
    const std::int64_t lower = clipFrames(range->lowerBound);
    const std::int64_t upper = clipFrames(range->upperBound);
    // Raised to 0 before the cast, since a negative value would turn into a huge unsigned one.
    const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(lower, 0));
    if (upper > 0 && static_cast<std::uint64_t>(upper) > start) {
      auto kept = decode(source, start, static_cast<std::uint64_t>(upper));
      if (!kept.empty()) {
        return kept;
      }
      // The range starts at or after the end of the audio: all of it is kept.
    }
  }
  return decode(source, 0, std::nullopt);
}

} // namespace

AudioPreprocessorError::AudioPreprocessorError(Kind kind)
    : std::runtime_error(englishMessage(kind))
    , kind_(kind) {}

// Translated at each call, so the text follows the language in force when it is shown, not when
// the error was thrown.
std::string AudioPreprocessorError::message() const {
  return tr(englishMessage(kind_));
}

namespace AudioPreprocessor {

PreparedReference prepare(const fs::path &sourceURL, bool reduceBackgroundNoise,
                          std::optional<TimeRange> preferredTimeRange) {
  auto samples = sourceSamples(sourceURL, preferredTimeRange);
  if (samples.empty()) {
    throw AudioPreprocessorError(Kind::conversionFailed);
  }
  auto prepared = AudioSampleProcessor::prepare(std::move(samples), clipRate, reduceBackgroundNoise,
                                                maximumClipSeconds);
  // Judged before anything is written, so a rejected sample leaves no file. A duration of 0.5 s or
  // a peak of 0.004 is refused, while values equal to the minimums pass.
  if (prepared.report.duration < minimumClipSeconds ||
      prepared.report.outputPeak < minimumClipPeak) {
    throw AudioPreprocessorError(Kind::noClearVoice);
  }
  const fs::path clip = workingDirectory() / ("reference-" + randomUUID().uuidString() + ".wav");
  writeAtomically(clip, floatWAV(prepared.samples, clipRate));
  return {clip, prepared.report};
}

fs::path workingDirectory() {
  const auto support = applicationSupportFolder();
  if (!support) {
    throw fs::filesystem_error("no application-support folder: neither XDG_DATA_HOME nor a home "
                               "folder is known",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Made on demand at each call, so the folder is there again even if it was removed since the
  // last clip.
  const fs::path folder = *support / "Talvoro" / "Working";
  createFolders(folder);
  return folder;
}

} // namespace AudioPreprocessor

/*
 * Wraps QMediaPlayer, whose loading, length and errors arrive later through signals, behind calls
 * that give an answer at once. Opening checks that the file is readable and takes a WAV length
 * from the header; that length stands in until the platform reports its own. A seek made before
 * loading is held and applied when the media status changes. The platform's signals pass through a
 * queued connection to a receiver object, which ties their delivery to this player's lifetime.
 */
#include "Talvoro/AppModel/QtAudioPlayer.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

// Starts from the highest byte: 80 BB 00 00 gives 0x0000BB80, 48000. The cast to unsigned char
// prevents bytes above 0x7F from being sign-extended.
std::uint32_t littleEndian32(const char *bytes) {
  std::uint32_t value = 0;
  for (int index = 3; index >= 0; --index) {
    value = (value << 8) | static_cast<unsigned char>(bytes[index]);
  }
  return value;
}

// The length in seconds that a RIFF WAVE header declares; 0 for any other file or a header
// that does not tell.
double wavDuration(std::ifstream &file) {
  std::array<char, 12> riff{};
  if (!file.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return 0;
  }
  std::uint32_t byteRate = 0;
  std::array<char, 8> chunk{};
  // Walks the chunks, each an id of 4 bytes and a size of 4, until the data chunk. Unknown chunks
  // are skipped, and so is a "fmt " chunk under 16 bytes.
  while (file.read(chunk.data(), chunk.size())) {
    const std::uint32_t size = littleEndian32(chunk.data() + 4);
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0 && size >= 16) {
      std::array<char, 16> format{};
      if (!file.read(format.data(), format.size())) {
        return 0;
      }
      byteRate = littleEndian32(format.data() + 8);
      // Skips what remains of the chunk, plus the pad byte that follows an odd size; without it
      // the next header would be read one byte off.
      file.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      // 240000 bytes at 96000 bytes per second give 2.5 seconds. A data chunk met before the
      // format has no rate to divide by and gives 0.
      return byteRate == 0 ? 0 : static_cast<double>(size) / byteRate;
    } else {
      file.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
    }
  }
  return 0;
}

} // namespace

std::unique_ptr<AudioPlayer> QtAudioPlayer::open(const std::filesystem::path &file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    return nullptr;
  }
  // Opening the file is the test for read permission, which is_regular_file does not make.
  if (!std::ifstream(file, std::ios::binary)) {
    return nullptr;
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<AudioPlayer>(new QtAudioPlayer(file, declaredDuration(file)));
}

double QtAudioPlayer::declaredDuration(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  return wavDuration(stream);
}

QtAudioPlayer::QtAudioPlayer(std::filesystem::path file, double headerDuration)
    : url_(std::move(file))
    , headerDuration_(headerDuration)
    , output_(std::make_unique<QAudioOutput>())
    , player_(std::make_unique<QMediaPlayer>())
    , receiver_(std::make_unique<QObject>()) {
  player_->setAudioOutput(output_.get());
  // Queued, so that a handler may drop this player.
  QObject::connect(
      player_.get(), &QMediaPlayer::durationChanged, receiver_.get(),
      [this] {
        // Looked up when the signal arrives, since observe() can be called only after
        // construction.
        if (durationChanged_) {
          durationChanged_();
        }
      },
      Qt::QueuedConnection);
  QObject::connect(
      player_.get(), &QMediaPlayer::errorOccurred, receiver_.get(), [this] { fail(); },
      Qt::QueuedConnection);
  QObject::connect(
      player_.get(), &QMediaPlayer::mediaStatusChanged, receiver_.get(),
      [this] { mediaStatusChanged(); }, Qt::QueuedConnection);
  // Set after the connections are made, so that no notification of loading or failure is missed.
  player_->setSource(QUrl::fromLocalFile(QString::fromStdString(url_.string())));
}

QtAudioPlayer::~QtAudioPlayer() {
  // Goes before stop(): destroying the receiver cuts the connections and discards queued calls,
  // whose lambdas hold `this`.
  receiver_.reset();
  player_->stop();
}

void QtAudioPlayer::play() {
  player_->play();
}

void QtAudioPlayer::pause() {
  player_->pause();
}

// A missing decoder leaves the platform's state at playing, so the status and the error count
// too.
bool QtAudioPlayer::isPlaying() const {
  return !failed_ && player_->error() == QMediaPlayer::NoError &&
         player_->mediaStatus() != QMediaPlayer::InvalidMedia &&
         player_->mediaStatus() != QMediaPlayer::EndOfMedia &&
         player_->playbackState() == QMediaPlayer::PlayingState;
}

double QtAudioPlayer::currentTime() const {
  if (player_->mediaStatus() == QMediaPlayer::EndOfMedia) {
    return duration();
  }
  // Reports the requested position while it waits, so a seek shows at once.
  if (pendingPosition_) {
    return *pendingPosition_;
  }
  return static_cast<double>(player_->position()) / 1000;
}

void QtAudioPlayer::setCurrentTime(double seconds) {
  // The end of the media also counts as not loaded here, so a seek made there waits for the next
  // loaded status.
  if (!isLoaded()) {
    pendingPosition_ = seconds;
    return;
  }
  // Fractions of a millisecond are cut off: 1.2345 s becomes 1234.
  player_->setPosition(static_cast<qint64>(seconds * 1000));
}

double QtAudioPlayer::duration() const {
  const qint64 milliseconds = player_->duration();
  return milliseconds > 0 ? static_cast<double>(milliseconds) / 1000 : headerDuration_;
}

// Replaces both earlier handlers. The signals are queued, so a caller that observes right after
// opening, before returning to the event loop, misses nothing.
void QtAudioPlayer::observe(std::function<void()> durationChanged, std::function<void()> failed) {
  durationChanged_ = std::move(durationChanged);
  failedHandler_ = std::move(failed);
}

bool QtAudioPlayer::isLoaded() const {
  const auto status = player_->mediaStatus();
  return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
         status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::StalledMedia;
}

void QtAudioPlayer::mediaStatusChanged() {
  if (player_->mediaStatus() == QMediaPlayer::InvalidMedia) {
    fail();
    return;
  }
  if (pendingPosition_ && isLoaded()) {
    player_->setPosition(static_cast<qint64>(*pendingPosition_ * 1000));
    pendingPosition_.reset();
  }
}

// One bad file can arrive both as an error and as an invalid status; the flag lets the handler run
// once. It is set before the handler, so isPlaying() is already false when the handler asks.
void QtAudioPlayer::fail() {
  if (failed_) {
    return;
  }
  failed_ = true;
  if (failedHandler_) {
    failedHandler_();
  }
}

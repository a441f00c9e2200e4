/*
 * Checks opening a player on paths that cannot be played, and reading a WAV file's length from its
 * header. The helpers put a WAV file together byte by byte, the fixture writes it to a folder of
 * its own, and declaredDuration is compared with the number of frames divided by 24000.
 */
#include "Talvoro/AppModel/QtAudioPlayer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 24000, or 0x5DC0, becomes C0 5D 00 00.
void append32(std::string &bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void append16(std::string &bytes, std::uint16_t value) {
  bytes.push_back(static_cast<char>(value & 0xFF));
  bytes.push_back(static_cast<char>(value >> 8));
}

// A 24 kHz mono float WAV header for `frames` frames, with a chunk of `extra` bytes between the
// format and the data.
std::string wavHeader(std::uint32_t frames, std::uint32_t extra) {
  std::string bytes = "RIFF";
  // The RIFF size stays zero, so the expected durations must come out without it.
  append32(bytes, 0);
  bytes += "WAVEfmt ";
  append32(bytes, 18);
  append16(bytes, 3);
  append16(bytes, 1);
  append32(bytes, 24000);
  append32(bytes, 24000 * 4);
  append16(bytes, 4);
  append16(bytes, 32);
  append16(bytes, 0); // the format's own extension size
  bytes += "LIST";
  append32(bytes, extra);
  // Chunks are padded to an even length, but the size field leaves the padding out. With extra at
  // 7 the field says 7 and 8 bytes follow; a reader that skips only 7 would miss the data chunk.
  bytes += std::string(extra + (extra & 1), ' ');
  bytes += "data";
  append32(bytes, frames * 4);
  return bytes + std::string(frames * 4, '\0');
}

class QtAudioPlayerTest : public testing::Test {
protected:
  std::filesystem::path write(const std::string &name, const std::string &bytes) {
    const auto file = folder_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The process id keeps test processes running at the same time out of each other's folder.
  // GoogleTest makes a new fixture for each test, so the folder is created again after TearDown
  // has removed it.
  std::filesystem::path folder_ = [] {
    auto folder = std::filesystem::temp_directory_path() /
                  ("QtAudioPlayerTest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
  }();
};

TEST_F(QtAudioPlayerTest, AFileThatIsNotThereOrIsAFolderCannotBeOpened) {
  EXPECT_EQ(QtAudioPlayer::open(folder_ / "missing.wav"), nullptr);
  EXPECT_EQ(QtAudioPlayer::open(folder_), nullptr);
}

TEST_F(QtAudioPlayerTest, AWAVFileDeclaresItsLengthInItsHeader) {
  // 12000 frames of 4 bytes make 48000 bytes, and at 96000 bytes a second that is 0.5 seconds.
  const struct {
    std::uint32_t frames;
    std::uint32_t extra;
    double duration;
  } cases[] = {{12000, 4, 0.5}, {96000, 7, 4}, {0, 0, 0}};
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.frames);
    EXPECT_DOUBLE_EQ(QtAudioPlayer::declaredDuration(
                         write("take.wav", wavHeader(testCase.frames, testCase.extra))),
                     testCase.duration);
  }
  // Without a readable header the result is 0, whether the file is of another kind or ends after
  // its first four bytes.
  EXPECT_EQ(QtAudioPlayer::declaredDuration(write("take.mp3", "ID3 not a wave file")), 0);
  EXPECT_EQ(QtAudioPlayer::declaredDuration(write("short.wav", "RIFF")), 0);
}

} // namespace

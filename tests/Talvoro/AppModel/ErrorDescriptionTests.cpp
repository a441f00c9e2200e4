/*
 * Checks the text a user sees for a failure. Each test builds or catches an exception, passes it
 * on as an exception_ptr and compares the result of localizedDescription with a whole sentence.
 * Failures the application knows by their kind get its own wording, while others keep what() and
 * yield nothing from applicationDescription. The last test takes its exception from a real model
 * load instead of making one.
 */
#include "Talvoro/AppModel/ErrorDescription.h"

#include "Talvoro/Engines/QwenSpeechModel.h"
#include "TalvoroCore/ModelStorage/ModelDownloadTransportError.h"
#include "tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const std::string noSpace =
    "There is not enough free space on the disk. Free some space and try again.";
const std::string noPermission =
    "Talvoro has no permission to write there. Check the folder's permissions.";
const std::string readOnly = "This disk is read-only, so Talvoro cannot write there. Choose a "
                             "place on another disk, or make this one writable.";

// std::system_error joins this text with the system's message for the code, so what() holds a
// function name, a path and the system's wording. An exact match with the application's sentence
// shows that none of it got through.
std::exception_ptr systemError(int code, const std::string &what) {
  return std::make_exception_ptr(
      std::system_error(code, std::generic_category(), "saveAudioArray: " + what));
}

// filesystem_error derives from system_error and carries the path as well. Nothing touches the
// disk: the path is only data in the exception.
std::exception_ptr fileError(int code) {
  return std::make_exception_ptr(
      fs::filesystem_error("cannot write the index", "/data/Talvoro/Voices/voices.json",
                           std::error_code(code, std::generic_category())));
}

// A take, a voice or an export that cannot be written shows the application's text for the
// kind of failure, not the function, the path and the system's English.
TEST(ErrorDescriptionTest, FileFailuresShowTheApplicationsTextByTheirKind) {
  // Several codes share one sentence: ENOSPC, EDQUOT and EFBIG all tell of space, EACCES and EPERM
  // of permission. EROFS has its own, since changing permissions would not help on a read-only
  // disk.
  const struct {
    const char *name;
    std::exception_ptr failure;
    std::string shown;
  } cases[] = {
      {"a take on a full disk", systemError(ENOSPC, "cannot write /data/take.wav"), noSpace},
      {"a take over the quota", systemError(EDQUOT, "cannot write /data/take.wav"), noSpace},
      {"a take too large", systemError(EFBIG, "cannot write /data/take.wav"), noSpace},
      {"the voice index on a full disk", fileError(ENOSPC), noSpace},
      {"a folder that refuses", fileError(EACCES), noPermission},
      {"a read-only disk", systemError(EROFS, "cannot create /data/take.wav"), readOnly},
      {"the voice index on a read-only disk", fileError(EROFS), readOnly},
      {"a refused operation", fileError(EPERM), noPermission},
      {"a download cut off",
       std::make_exception_ptr(ModelDownloadTransportError(
           ModelDownloadTransportError::Kind::noConnection, 56, "Recv failure: Connection reset")),
       "The model server could not be reached. Check the network connection and try again."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(localizedDescription(c.failure), c.shown) << c.name;
  }
}

TEST(ErrorDescriptionTest, OtherFileFailuresKeepTheirOwnDescription) {
  const fs::filesystem_error missing("cannot open the clip", "/data/clip.wav",
                                     std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(localizedDescription(std::make_exception_ptr(missing)), missing.what());
  EXPECT_FALSE(applicationDescription(std::make_exception_ptr(missing)))
      << "no text of the application's own";
}

// The engines load the folder when the first take is asked for; a config.json that is a folder
// is told as an unusable model folder, not as the reader's English and the path.
TEST(ErrorDescriptionTest, AConfigurationThatCannotBeReadIsAnUnusableModelFolder) {
  const TemporaryFolder folder;
  // A folder under this name exists but cannot be read as a file, so the load fails while reading
  // and not because the name is missing.
  fs::create_directories(folder.path() / "config.json");
  std::exception_ptr failure;
  try {
    loadQwenSpeechModel(folder.path());
  } catch (...) {
    failure = std::current_exception();
  }
  // A null pointer here means that the load threw nothing, and there would be no failure to
  // describe.
  ASSERT_TRUE(failure);
  EXPECT_EQ(localizedDescription(failure),
            "The model folder's files could not be used. Choose a complete Qwen3-TTS model "
            "folder, then try again.");
}

} // namespace

// make-test-model: writes the small model that speaks into a new folder, to try the application
// without the full model.
#include "tools/TestModels/SpeakingTestModel.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr const char *usage =
    "usage: make-test-model [--voice-design] <folder>\n"
    "  writes a small voice-cloning model (or, with --voice-design, a voice-design model) into\n"
    "  <folder>, which must be new or empty. Its speech is a steady buzz as long as the script.\n";

// Uses the `error_code` overloads, so a folder that cannot be examined gives false instead of an
// exception, and `main` then refuses to write.
bool isEmptyOrAbsent(const fs::path &folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) {
    return !error;
  }
  // The directory test must come first: `fs::is_empty` is also true for a regular file of zero
  // bytes.
  return fs::is_directory(folder, error) && fs::is_empty(folder, error);
}

} // namespace

int main(int argc, char **argv) {
  std::string type = "base";
  std::optional<fs::path> folder;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--voice-design") {
      type = "voice_design";
    } else if (!argument.starts_with("-") && !folder) {
      folder = fs::path(argument);
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (!folder) {
    std::cerr << usage;
    return 2;
  }
  // Checked before anything is written, so existing files are not mixed with the model's. This
  // exits with 1, as a failed write does; 2 is kept for a wrong command line.
  if (!isEmptyOrAbsent(*folder)) {
    std::cerr << "make-test-model: " << folder->string()
              << " is not an empty folder; nothing was written\n";
    return 1;
  }
  try {
    talvoro::testmodels::writeSpeakingTestModel(*folder, type);
    std::cout << "wrote a " << (type == "base" ? "voice-cloning" : "voice-design")
              << " test model to " << folder->string() << "\n";
    return 0;
  } catch (const std::exception &error) {
    std::cerr << "make-test-model: " << error.what() << "\n";
    return 1;
  }
}

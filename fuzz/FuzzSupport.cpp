/*
 * Keeps one scratch folder per process and puts fuzz input in it as files: writeInput goes through
 * scratchFolder, whose first call makes the folder.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace fuzz {

const std::filesystem::path &scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoro-fuzz-XXXXXX").string();
    // mkdtemp fills in the trailing X's in place, so pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a scratch folder");
    }
    return std::filesystem::path(pattern);
  }();
  return folder;
}

std::filesystem::path writeInput(const std::filesystem::path &name, std::string_view bytes) {
  const std::filesystem::path file = scratchFolder() / name;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are flushed before a
  // reader gets the path.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

} // namespace fuzz

#pragma once

#include <filesystem>
#include <string>

// What the local API's speech handler returns: the generated audio file, which stays where it
// is, and its format ("wav" for every take of the application).
struct LocalAPISpeechResult {
  std::filesystem::path url;
  std::string format;
};

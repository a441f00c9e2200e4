#pragma once

#include <filesystem>

// Where a copy of a take goes.
namespace AudioExport {

// The location chosen in the save dialog, unchanged when its extension is "wav" in any letter
// case; otherwise with its extension, if any, replaced by ".wav".
std::filesystem::path normalizedWAVDestination(const std::filesystem::path &chosen);

} // namespace AudioExport

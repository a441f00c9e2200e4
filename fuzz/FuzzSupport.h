#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

// What the fuzz targets share: the input as text, and a private folder for the readers that
// take a file.
namespace fuzz {

inline std::string_view text(const std::uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// A folder of this process's own, made on first use and kept for its lifetime.
const std::filesystem::path &scratchFolder();

// Writes the input to `name` in the scratch folder (creating its folders) and returns its path.
std::filesystem::path writeInput(const std::filesystem::path &name, std::string_view bytes);

} // namespace fuzz

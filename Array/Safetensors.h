#pragma once

#include "Array/Array.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nd {

// A file that cannot be read or written as safetensors. The message starts with the file's path
// and names the problem.
class SafetensorsError : public ArrayError {
public:
  using ArrayError::ArrayError;
};

// Named arrays, in byte order of their names.
using ArrayMap = std::map<std::string, Array>;

// Reads a safetensors file: an 8-byte little-endian header length, a JSON header
// {name: {"dtype", "shape", "data_offsets"}, "__metadata__": {...}}, then the data. The file is
// mapped read-only and the arrays view the mapping without a copy; it stays mapped while any of
// them lives. The file is untrusted: every size, offset and dtype is checked and a bad file
// throws SafetensorsError. Tensors of dtypes F32, BF16, F16, I32, I64, U32, U8 and BOOL.
ArrayMap loadSafetensors(const std::filesystem::path &path);

// Writes `arrays` as a safetensors file, replacing `path` atomically.
void saveSafetensors(const std::filesystem::path &path, const ArrayMap &arrays);

// Loads `files` in order into one map; a name in several files takes the later file's array.
ArrayMap mergeSafetensors(const std::vector<std::filesystem::path> &files);

// Merges every entry of `folder` (hidden ones included) whose extension is exactly
// ".safetensors", in byte order of the entry names, so the result does not depend on the order
// in which the file system lists them. No such entry gives an empty map.
ArrayMap loadSafetensorsFolder(const std::filesystem::path &folder);

} // namespace nd

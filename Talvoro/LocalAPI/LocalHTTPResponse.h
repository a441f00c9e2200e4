#pragma once

#include "Talvoro/LocalAPI/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <string>

// One response of the local API, written whole.
struct LocalHTTPResponse {
  int status = 200;
  std::string reason;
  std::string contentType;
  std::string body;

  // The exact bytes to write: the status line, the five header lines, an empty line, the body.
  std::string serialized() const;
};

// A response whose body is the contents of a file, streamed from it as it is written so that a
// long take is never held in memory whole.
struct LocalHTTPFileResponse {
  // Opens the file for reading and takes its current length as the body length. Throws
  // std::system_error when it cannot be opened or is not a regular file.
  static LocalHTTPFileResponse open(int status, std::string reason, std::string contentType,
                                    const std::filesystem::path &file);

  // The bytes before the body: the same head as LocalHTTPResponse writes for `length` bytes.
  std::string serializedHead() const;

  int status = 200;
  std::string reason;
  std::string contentType;
  FileDescriptor file;
  std::uint64_t length = 0;
};

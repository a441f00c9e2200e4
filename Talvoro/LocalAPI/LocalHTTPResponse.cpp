/*
 * Builds the bytes of a response head and opens the files that serve as response bodies. Both
 * kinds of response take their head from responseHead and differ in where the body length comes
 * from: the string in memory, or fstat on the open file. Nothing is sent here.
 */
#include "Talvoro/LocalAPI/LocalHTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace {

std::string responseHead(int status, const std::string &reason, const std::string &contentType,
                         std::uint64_t bodyLength) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(bodyLength) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
         "nosniff\r\n\r\n";
}

} // namespace

std::string LocalHTTPResponse::serialized() const {
  return responseHead(status, reason, contentType, body.size()) + body;
}

LocalHTTPFileResponse LocalHTTPFileResponse::open(int status, std::string reason,
                                                  std::string contentType,
                                                  const std::filesystem::path &file) {
  // Opened first and measured through the descriptor, so the length belongs to the file that will
  // be read, even if the path is replaced meanwhile.
  FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!descriptor.isOpen() || ::fstat(descriptor.get(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  // EINVAL is given by hand because fstat succeeded and left no error in errno.
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), file.string());
  }
  return {status, std::move(reason), std::move(contentType), std::move(descriptor),
          static_cast<std::uint64_t>(info.st_size)};
}

std::string LocalHTTPFileResponse::serializedHead() const {
  return responseHead(status, reason, contentType, length);
}

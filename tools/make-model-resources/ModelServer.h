#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file of a repository revision as the model server lists it.
struct RemoteFile {
  std::string path; // relative to the repository, components joined by "/"
  std::int64_t bytes = 0;
  // The content digest the server keeps for a large-file-storage file; none for a small file,
  // which is listed with a version-control digest only and must be fetched to be hashed.
  std::optional<std::string> sha256;
};

// A failed request or an answer that cannot be used; the message names the address.
class ModelServerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The model server that hosts the outside repositories: it lists a revision's files with sizes
// and digests, and serves each file of a revision.
class ModelServer {
public:
  // `address` must be https, with a host and without user, password, query or fragment; plain
  // http is accepted only for this machine's loopback address, where tests run their server.
  // Throws ModelServerError for any other address. Nothing is contacted here.
  explicit ModelServer(std::string_view address);

  // Every file of the revision, in the server's order. Follows the server's further pages.
  std::vector<RemoteFile> listFiles(std::string_view repository, std::string_view revision) const;

  // The content of one file of the revision; refused when it is longer than `maximumBytes`.
  std::string download(std::string_view repository, std::string_view revision,
                       std::string_view path, std::int64_t maximumBytes) const;

private:
  struct Response {
    long status = 0;
    std::string body;
    std::string nextPage; // from a Link header with rel="next"
  };
  Response get(const std::string &url, std::int64_t maximumBytes) const;
  bool isSameOrigin(const std::string &url) const;

  std::string address_; // without a trailing "/"
  std::string scheme_;
  std::string origin_; // scheme, host and port of the address
};

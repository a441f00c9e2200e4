#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// One request of the local API, as the parser read it.
struct LocalHTTPRequest {
  std::string method; // upper-cased
  std::string path;   // the target cut at its query
  // Names trimmed and lower-cased, values trimmed; of two lines with one name the later wins.
  std::map<std::string, std::string> headers;
  std::string body; // exactly Content-Length bytes, empty without the header

  friend bool operator==(const LocalHTTPRequest &, const LocalHTTPRequest &) = default;
};

// The outcome of one parse: incomplete (more bytes are needed) or complete with its request.
struct LocalHTTPRequestParseResult {
  static LocalHTTPRequestParseResult incomplete(std::size_t declaredBodyLength = 0) {
    return {std::nullopt, declaredBodyLength};
  }
  static LocalHTTPRequestParseResult complete(LocalHTTPRequest request) {
    return {std::move(request)};
  }
  bool isComplete() const { return request.has_value(); }

  std::optional<LocalHTTPRequest> request; // present exactly when complete
  // When incomplete with the whole head buffered: the body length it declares, still awaited.
  std::size_t declaredBodyLength = 0;
};

// A buffer that can never become a request. The message is the fixed English description that
// the client receives.
class LocalHTTPRequestParserError : public std::runtime_error {
public:
  enum class Kind { malformed, bodyTooLarge, unsupportedTransferEncoding };

  explicit LocalHTTPRequestParserError(Kind kind);
  Kind kind() const noexcept { return kind_; }

private:
  Kind kind_;
};

// The local API's subset of HTTP/1.1: one request per connection, no chunked bodies.
namespace LocalHTTPRequestParser {

inline constexpr std::string_view headerSeparator = "\r\n\r\n";
// A buffer longer than this without a header separator can never become a request.
inline constexpr std::size_t maximumHeaderBytes = 32'768;
inline constexpr std::size_t maximumBodyBytes = 1'048'576;

// Parses the whole buffer of a connection, from its first byte. Pure: call it again with a longer
// buffer when the result is incomplete. Throws LocalHTTPRequestParserError.
LocalHTTPRequestParseResult parse(std::string_view buffer);

} // namespace LocalHTTPRequestParser

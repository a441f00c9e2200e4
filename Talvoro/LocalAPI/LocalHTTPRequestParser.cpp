/*
 * Turns the bytes received so far on a connection into a request, a call for more bytes, or an
 * exception. parse keeps no state: it finds the end of the head, checks the head as UTF-8, splits
 * it into views of the buffer and copies out what the request keeps. The UTF-8 check has to come
 * before trimming, because trimmed steps by sequence lengths that only valid text guarantees. The
 * headers that decide the body length are judged after the last header line has been read.
 */
#include "Talvoro/LocalAPI/LocalHTTPRequestParser.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace {

using Kind = LocalHTTPRequestParserError::Kind;

const char *describe(Kind kind) {
  switch (kind) {
  case Kind::malformed:
    return "Malformed HTTP request.";
  case Kind::bodyTooLarge:
    return "Request body is too large.";
  case Kind::unsupportedTransferEncoding:
    return "Chunked requests are not supported.";
  }
  // Reached only by a value outside the enumeration; the function must still return a string.
  return "Malformed HTTP request.";
}

[[noreturn]] void fail(Kind kind) {
  throw LocalHTTPRequestParserError(kind);
}

// Length of the well-formed UTF-8 sequence starting at text[at] (shortest form, no surrogates,
// at most U+10FFFF), or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at, char32_t &codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // Needs at < text.size(), since the lead byte is read before any length is checked.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    // 0xc0 and 0xc1 are not accepted as leads because they could only start overlong forms of
    // ASCII.
    length = 2, codePoint = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, codePoint = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits: e2 82 ac gives 2, then 2 * 64 + 2 = 130, then 130 * 64
    // + 44 = 8364, which is U+20AC.
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
  // The minimum catches overlong forms: e0 80 80 decodes to 0, below 0x800, so the result is 0.
  return codePoint < minimum || surrogate || codePoint > 0x10ffff ? 0 : length;
}

bool isValidUTF8(std::string_view text) {
  char32_t codePoint = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at, codePoint);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

// White space (category Zs and tab) and line breaks, the full Unicode sets.
bool isWhitespaceOrNewline(char32_t c) {
  return c == 0x09 || (c >= 0x0a && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Trims white space and line breaks at both ends of valid UTF-8 text.
std::string_view trimmed(std::string_view text) {
  char32_t codePoint = 0;
  while (!text.empty()) {
    // Valid text gives a length of at least 1, so each removal makes progress.
    const std::size_t length = utf8SequenceLength(text, 0, codePoint);
    if (!isWhitespaceOrNewline(codePoint)) {
      break;
    }
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Walks back over continuation bytes to the lead byte, so a multi-byte space such as U+3000
    // (e3 80 80) is tested and removed whole.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    utf8SequenceLength(text, start, codePoint);
    if (!isWhitespaceOrNewline(codePoint)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// HTTP methods and header names are ASCII tokens: only ASCII letters change case.
std::string asciiUppercased(std::string_view text) {
  std::string result(text);
  for (char &c : result) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return result;
}

std::string asciiLowercased(std::string_view text) {
  std::string result(text);
  for (char &c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

// The pieces are views into `text` and last only as long as its buffer. Without dropEmpty there is
// at least one piece, even for empty text; with it, a run of separators counts as one.
std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                    bool dropEmpty) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (!(dropEmpty && piece.empty())) {
      pieces.push_back(piece);
    }
    if (end == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(end + separator.size());
  }
}

// The body length a Content-Length value announces: an optional sign, then ASCII digits only.
std::size_t contentLength(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // std::from_chars takes a minus sign of its own, so "+-5" would otherwise be read as -5 and pass
  // the check on `negative`.
  if (value.empty() || value.front() == '+' || value.front() == '-') {
    fail(Kind::malformed);
  }
  std::int64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Trailing characters, as in "12x", and values beyond 64 bits are malformed; "-0" passes as 0.
  if (error != std::errc() || end != value.data() + value.size() || (negative && length != 0)) {
    fail(Kind::malformed);
  }
  if (static_cast<std::uint64_t>(length) > LocalHTTPRequestParser::maximumBodyBytes) {
    fail(Kind::bodyTooLarge);
  }
  return static_cast<std::size_t>(length);
}

// The target cut at its query: the first non-empty piece of splitting once at "?", or the whole
// target when both pieces are empty.
std::string pathOf(std::string_view target) {
  // "/a/b?x=1" gives "/a/b", "?x" gives "x", and a lone "?" stays as it is.
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    return std::string(target);
  }
  if (mark > 0) {
    return std::string(target.substr(0, mark));
  }
  return std::string(target.size() > 1 ? target.substr(1) : target);
}

} // namespace

LocalHTTPRequestParserError::LocalHTTPRequestParserError(Kind kind)
    : std::runtime_error(describe(kind))
    , kind_(kind) {}

LocalHTTPRequestParseResult LocalHTTPRequestParser::parse(std::string_view buffer) {
  const std::size_t separator = buffer.find(headerSeparator);
  if (separator == std::string_view::npos) {
    if (buffer.size() <= maximumHeaderBytes) {
      return LocalHTTPRequestParseResult::incomplete();
    }
    fail(Kind::malformed);
  }
  const std::string_view headerBlock = buffer.substr(0, separator);
  const std::size_t headerEnd = separator + headerSeparator.size();
  if (!isValidUTF8(headerBlock)) {
    fail(Kind::malformed);
  }

  const std::vector<std::string_view> lines = split(headerBlock, "\r\n", false);
  const std::vector<std::string_view> requestLine = split(lines.front(), " ", true);
  if (requestLine.size() != 3 || !requestLine[2].starts_with("HTTP/1.")) {
    fail(Kind::malformed);
  }

  std::map<std::string, std::string> headers;
  bool conflictingLengths = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon splits, so "Host: localhost:80" keeps its port in the value.
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      fail(Kind::malformed);
    }
    const std::string_view name = trimmed(lines[i].substr(0, colon));
    if (name.empty()) {
      fail(Kind::malformed);
    }
    const std::string key = asciiLowercased(name);
    const std::string value(trimmed(lines[i].substr(colon + 1)));
    // Looked up before the assignment below, which overwrites the value it is compared with.
    const auto earlier = headers.find(key);
    // Two lengths that differ leave the end of the body in doubt: a peer that believed the other
    // one could be handed a second request hidden in this body.
    conflictingLengths |=
        key == "content-length" && earlier != headers.end() && earlier->second != value;
    headers[key] = value;
  }

  // Tested ahead of the lengths, so a request with both kinds of header is refused for its
  // transfer encoding.
  if (headers.contains("transfer-encoding")) {
    fail(Kind::unsupportedTransferEncoding);
  }
  if (conflictingLengths) {
    fail(Kind::malformed);
  }
  const auto lengthHeader = headers.find("content-length");
  const std::size_t bodyLength =
      lengthHeader == headers.end() ? 0 : contentLength(lengthHeader->second);
  // The separator was found, so headerEnd is at most buffer.size() and the subtraction cannot
  // wrap.
  if (buffer.size() - headerEnd < bodyLength) {
    return LocalHTTPRequestParseResult::incomplete(bodyLength);
  }

  // Bytes beyond the declared body are not copied into the request.
  return LocalHTTPRequestParseResult::complete({
      .method = asciiUppercased(requestLine[0]),
      .path = pathOf(requestLine[1]),
      .headers = std::move(headers),
      .body = std::string(buffer.substr(headerEnd, bodyLength)),
  });
}

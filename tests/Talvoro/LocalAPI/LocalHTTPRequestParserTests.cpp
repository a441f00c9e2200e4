/*
 * Checks how LocalHTTPRequestParser sorts a buffer of received bytes into one of three outcomes:
 * more bytes needed, a complete request, or an error kind. parseOutcome folds the parser's return
 * value and its exception into one variant, so a single table can state what is expected of each
 * buffer. Small builders keep the rows short, and describe words both the actual and the expected
 * outcome when a row fails.
 */
#include "Talvoro/LocalAPI/LocalHTTPRequestParser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using Kind = LocalHTTPRequestParserError::Kind;

// The body length the head declared, once the head is whole.
struct Incomplete {
  // Stays 0 until the blank line that ends the head has arrived, so a default Incomplete stands
  // for an unfinished head. A declared length of 5 followed by abcd gives 5.
  std::size_t declaredBodyLength = 0;
  // std::variant compares the values it holds with ==, so Outcome can be compared only if this
  // type has the operator.
  friend bool operator==(Incomplete, Incomplete) = default;
};
using Outcome = std::variant<Incomplete, LocalHTTPRequest, Kind>;

// Turns a parser error into an ordinary value that a table row can hold. An exception of another
// type is not caught here and reaches the test.
Outcome parseOutcome(const std::string &buffer) {
  try {
    LocalHTTPRequestParseResult result = LocalHTTPRequestParser::parse(buffer);
    if (result.isComplete()) {
      return *result.request;
    }
    return Incomplete{result.declaredBodyLength};
  } catch (const LocalHTTPRequestParserError &error) {
    return error.kind();
  }
}

std::string describe(const Outcome &outcome) {
  // get_if gives null when the variant holds something else. Once this test and the next have
  // failed, only a complete request is left, so the std::get further down cannot throw.
  if (const auto *incomplete = std::get_if<Incomplete>(&outcome)) {
    return "incomplete awaiting a body of " + std::to_string(incomplete->declaredBodyLength);
  }
  if (const Kind *kind = std::get_if<Kind>(&outcome)) {
    // The error is built for its text alone and is not thrown.
    return LocalHTTPRequestParserError(*kind).what();
  }
  const auto &request = std::get<LocalHTTPRequest>(outcome);
  std::string text = "complete " + request.method + " " + request.path + " {";
  // The brackets make stray spaces at either end of a name or value visible in the failure
  // message.
  for (const auto &[name, value] : request.headers) {
    text += "[" + name + "]=[" + value + "] ";
  }
  // The body is given by its size because one row has 1,048,576 bytes and another is not UTF-8.
  // Two different bodies of equal length therefore look alike in the message, although the
  // comparison tells them apart.
  return text + "} body of " + std::to_string(request.body.size()) + " bytes";
}

// Headers are written as the parser stores them: Content-Type is expected under content-type. The
// map keeps one value for each name, so two Authorization lines leave only the later one.
LocalHTTPRequest request(std::string method, std::string path,
                         std::map<std::string, std::string> headers = {}, std::string body = {}) {
  return {std::move(method), std::move(path), std::move(headers), std::move(body)};
}

// A GET with one extra header line, as a client would write it.
std::string getWith(const std::string &headerLine, const std::string &rest = {}) {
  // The second CRLF is the empty line that ends the head, so rest begins right after it. A
  // headerLine with a CRLF inside it yields two headers.
  return "GET / HTTP/1.1\r\n" + headerLine + "\r\n\r\n" + rest;
}

std::string withLength(const std::string &value, const std::string &body = {}) {
  // The value is not checked against the body, so a row can declare a malformed or mismatched
  // length. With 5 declared, abcd is incomplete and abcdefghi gives the body abcde.
  return "POST /p HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n" + body;
}

struct ParseCase {
  const char *name;
  std::string buffer;
  Outcome expected;
};

TEST(LocalHTTPRequestParser, ParsesOrRefusesEachBufferAsHTTPRequires) {
  // Bare line feeds do not end a head. This text is 24 bytes long, so 32,744 more bring it to
  // exactly 32,768, which is still incomplete, and one byte beyond that is malformed.
  const std::string lineFeedsOnly = "GET / HTTP/1.1\nHost: x\n\n";
  // The 32,768-byte limit applies while no separator has been found; a head with a 40,000-byte
  // value passes because its blank line is there. A declared length of 1,048,577 is refused before
  // a body arrives, while a number beyond signed 64 bits is malformed rather than too large. A
  // transfer encoding takes precedence over conflicting lengths. A length of -0 counts as zero, so
  // the xyz after it is left out of the body.
  const ParseCase cases[] = {
      {"plain GET", "GET /health HTTP/1.1\r\n\r\n", request("GET", "/health")},
      {"empty buffer", "", Incomplete{}},
      {"no separator yet", "GET /health HTTP/1.1\r\nHost: x\r\n", Incomplete{}},
      {"32,768 bytes without separator", std::string(32'768, 'a'), Incomplete{}},
      {"32,769 bytes without separator", std::string(32'769, 'a'), Kind::malformed},
      {"line feeds only, at the limit",
       lineFeedsOnly + std::string(32'768 - lineFeedsOnly.size(), 'a'), Incomplete{}},
      {"line feeds only, past the limit",
       lineFeedsOnly + std::string(32'769 - lineFeedsOnly.size(), 'a'), Kind::malformed},
      {"separator beyond 32,768 bytes", getWith("X-Long: " + std::string(40'000, 'v')),
       request("GET", "/", {{"x-long", std::string(40'000, 'v')}})},
      {"empty header block", "\r\n\r\n", Kind::malformed},

      {"lower-case method, HTTP/1.0", "get /health HTTP/1.0\r\n\r\n", request("GET", "/health")},
      {"repeated spaces", "  GET   /health    HTTP/1.1  \r\n\r\n", request("GET", "/health")},
      {"version 2", "GET /health HTTP/2\r\n\r\n", Kind::malformed},
      {"version in lower case", "GET /health http/1.1\r\n\r\n", Kind::malformed},
      {"two pieces", "GET /health\r\n\r\n", Kind::malformed},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", Kind::malformed},
      {"tab is no separator", "GET\t/health HTTP/1.1\r\n\r\n", Kind::malformed},

      {"no colon", getWith("X-Flag"), Kind::malformed},
      {"blank name", getWith("   : value"), Kind::malformed},
      {"empty value", getWith("X-Empty:"), request("GET", "/", {{"x-empty", ""}})},
      {"colons in value", getWith("X-Time: 12:30:00"),
       request("GET", "/", {{"x-time", "12:30:00"}})},
      {"padded name and value", getWith("  Content-Type  :  application/json  "),
       request("GET", "/", {{"content-type", "application/json"}})},
      {"Unicode white space trimmed", getWith("X-A:\u00a0value\u3000\u2028"),
       request("GET", "/", {{"x-a", "value"}})},
      {"inner space stays in name", getWith("X Y: z"), request("GET", "/", {{"x y", "z"}})},
      {"later line wins", getWith("Authorization: Bearer a\r\nauthorization: Bearer b"),
       request("GET", "/", {{"authorization", "Bearer b"}})},

      {"chunked", getWith("Transfer-Encoding: chunked"), Kind::unsupportedTransferEncoding},
      {"any transfer encoding", getWith("Transfer-Encoding: gzip\r\nContent-Length: 2", "ab"),
       Kind::unsupportedTransferEncoding},
      {"empty transfer encoding", getWith("transfer-encoding:"), Kind::unsupportedTransferEncoding},

      {"length at the limit", withLength("1048576", std::string(1'048'576, 'b')),
       request("POST", "/p", {{"content-length", "1048576"}}, std::string(1'048'576, 'b'))},
      {"length over the limit, no body yet", withLength("1048577"), Kind::bodyTooLarge},
      {"largest 64-bit length", withLength("9223372036854775807"), Kind::bodyTooLarge},
      {"length beyond 64 bits", withLength("9223372036854775808"), Kind::malformed},
      {"negative length", withLength("-1"), Kind::malformed},
      {"most negative length", withLength("-9223372036854775808"), Kind::malformed},
      {"empty length", withLength(""), Kind::malformed},
      {"letters in length", withLength("12a"), Kind::malformed},
      {"hexadecimal length", withLength("0x10"), Kind::malformed},
      {"exponent length", withLength("1e3"), Kind::malformed},
      {"two signs", withLength("+-5"), Kind::malformed},
      {"sign alone", withLength("+"), Kind::malformed},
      {"plus sign", withLength("+5", "hello"),
       request("POST", "/p", {{"content-length", "+5"}}, "hello")},
      {"minus zero", withLength("-0", "xyz"), request("POST", "/p", {{"content-length", "-0"}})},
      {"body still short", withLength("5", "abcd"), Incomplete{5}},
      {"body not begun", withLength("1048576"), Incomplete{1'048'576}},
      {"two lengths that differ",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", Kind::malformed},
      {"two lengths that differ, the earlier one invalid",
       "POST /p HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 3\r\n\r\nabc", Kind::malformed},
      {"the same length twice",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc",
       request("POST", "/p", {{"content-length", "3"}}, "abc")},
      {"two lengths with a transfer encoding",
       "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       Kind::unsupportedTransferEncoding},
      {"bytes beyond the body", withLength("5", "abcdefghi"),
       request("POST", "/p", {{"content-length", "5"}}, "abcde")},
      {"no length, bytes after", "GET /a HTTP/1.1\r\n\r\nextra", request("GET", "/a")},
      {"body need not be UTF-8", withLength("2", "\xff\xfe"),
       request("POST", "/p", {{"content-length", "2"}}, "\xff\xfe")},

      {"invalid byte in header", getWith("X-A: \xff"), Kind::malformed},
      {"overlong slash", getWith("X-A: \xc0\xaf"), Kind::malformed},
      {"encoded surrogate", getWith("X-A: \xed\xa0\x80"), Kind::malformed},
      {"truncated sequence", getWith("X-A: \xe2\x82"), Kind::malformed},
      {"beyond U+10FFFF", getWith("X-A: \xf4\x90\x80\x80"), Kind::malformed},
      {"valid non-ASCII kept", getWith("X-A: caf\u00e9 \U0001F600"),
       request("GET", "/", {{"x-a", "caf\u00e9 \U0001F600"}})},

      {"query cut", "GET /v1/audio/voices?limit=2 HTTP/1.1\r\n\r\n",
       request("GET", "/v1/audio/voices")},
      {"question mark then x", "GET ?x HTTP/1.1\r\n\r\n", request("GET", "x")},
      {"lone question mark", "GET ? HTTP/1.1\r\n\r\n", request("GET", "?")},
  };
  for (const auto &c : cases) {
    const Outcome outcome = parseOutcome(c.buffer);
    // Outcomes are equal only if they hold the same alternative with equal values, so the wrong
    // error kind fails too. EXPECT_TRUE leaves the wording of a failure to describe instead of the
    // default printer.
    EXPECT_TRUE(outcome == c.expected)
        << c.name << ": got " << describe(outcome) << ", expected " << describe(c.expected);
  }
}

} // namespace

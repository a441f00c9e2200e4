/*
 * Pins down the exact bytes of the local API's answers: the in-memory response, the raw 400
 * answer, the JSON text and the head that precedes a file. The expectations are mostly whole
 * strings, so a change in header order, spacing or escaping fails a test. The file test takes the
 * in-memory response as its reference, which holds both kinds of response to the same head.
 */
#include "Talvoro/LocalAPI/LocalAPIConnection.h"
#include "Talvoro/LocalAPI/LocalAPIJSON.h"
#include "Talvoro/LocalAPI/LocalHTTPResponse.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

TEST(LocalHTTPResponse, SerialisesTheFiveHeaderLinesThenTheBody) {
  const LocalHTTPResponse response{404, "Not Found", "application/json", "abc"};
  EXPECT_EQ(response.serialized(), "HTTP/1.1 404 Not Found\r\n"
                                   "Content-Type: application/json\r\n"
                                   "Content-Length: 3\r\n"
                                   "Connection: close\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "X-Content-Type-Options: nosniff\r\n"
                                   "\r\n"
                                   "abc");
}

TEST(LocalHTTPResponse, RawBadRequestHasThreeHeaderLinesAndTheErrorObject) {
  const struct {
    const char *message;
    // Written out as a number to check the body built below. The JSON around the message takes 49
    // bytes, so the 23 bytes of "Malformed HTTP request." make 72.
    std::size_t bodyLength;
  } cases[] = {
      {"Malformed HTTP request.", 72},
      {"Request body is too large.", 75},
      {"Chunked requests are not supported.", 84},
  };
  for (const auto &c : cases) {
    const std::string body =
        std::string(R"({"error":{"message":")") + c.message + R"(","type":"local_api_error"}})";
    EXPECT_EQ(body.size(), c.bodyLength) << c.message;
    // Unlike a serialized LocalHTTPResponse, this answer has no Cache-Control and no
    // X-Content-Type-Options line.
    EXPECT_EQ(LocalAPIConnection::badRequest(c.message), "HTTP/1.1 400 Bad Request\r\n"
                                                         "Content-Type: application/json\r\n"
                                                         "Content-Length: " +
                                                             std::to_string(c.bodyLength) +
                                                             "\r\n"
                                                             "Connection: close\r\n"
                                                             "\r\n" +
                                                             body);
  }
}

TEST(LocalAPIJSON, WritesCompactSortedUTF8WithEscapedSlashes) {
  const struct {
    const char *name;
    nlohmann::json value;
    std::string expected;
  } cases[] = {
      {"slash", LocalAPIJSON::errorObject("Use application/json."),
       R"({"error":{"message":"Use application\/json.","type":"local_api_error"}})"},
      {"quotes and backslash", {{"m", "say \"hi\" \\ bye"}}, R"({"m":"say \"hi\" \\ bye"})"},
      {"control characters", {{"m", "a\nb\tc\x01"}}, R"({"m":"a\nb\tc\u0001"})"},
      {"non-ASCII as it is",
       {{"m", "d\u00e9j\u00e0 \u2014 \u65e5\u672c"}},
       "{\"m\":\"d\u00e9j\u00e0 \u2014 \u65e5\u672c\"}"},
      {"keys sorted at every level",
       {{"z", {{"b", 1}, {"a", 2}}}, {"a", "/"}},
       R"({"a":"\/","z":{"a":2,"b":1}})"},
      {"invalid UTF-8 cannot be written", {{"m", "\xff"}}, "{}"},
  };
  for (const auto &c : cases) {
    // A slash is expected as \/, which JSON allows but does not require. For the byte \xff the
    // whole value becomes {} and no exception reaches the caller.
    EXPECT_EQ(LocalAPIJSON::write(c.value), c.expected) << c.name;
  }
}

TEST(LocalHTTPFileResponse, HeadAnnouncesTheFileLengthAndUnreadableFilesThrow) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("talvoro-file-response-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path take = folder / "take.wav";
  // The temporary stream closes at the end of this statement, so all five bytes are in the file
  // before its length is taken.
  std::ofstream(take, std::ios::binary) << "RIFF!";

  const LocalHTTPFileResponse response = LocalHTTPFileResponse::open(200, "OK", "audio/wav", take);
  EXPECT_EQ(response.length, 5u);
  // The head followed by the file's bytes must equal the in-memory response, Content-Length: 5
  // included.
  EXPECT_EQ(response.serializedHead() + "RIFF!",
            (LocalHTTPResponse{200, "OK", "audio/wav", "RIFF!"}.serialized()));

  // The folder exists but has no bytes to serve, so it must be refused just like the missing path.
  for (const auto &unreadable : {folder / "missing.wav", folder}) {
    EXPECT_THROW(LocalHTTPFileResponse::open(200, "OK", "audio/wav", unreadable), std::system_error)
        << unreadable;
  }
  // EXPECT checks carry on after a failure, so a failed one above does not skip this clean-up.
  std::filesystem::remove_all(folder);
}

} // namespace

/*
 * Runs the local API server on a loopback port and compares its answers, as whole texts, with the
 * expected ones. The fixture connects the server to a FakeApplication for voices and speech and to
 * a recorder of its state reports, and it waits for those reports before a test connects. The
 * tables follow a request through the checks of host and origin, token, route and body, then
 * through generation and its failures. The last test stops the server while requests are half
 * sent.
 */
#include "tests/Support/TemporaryFolder.h"
#include "tests/Talvoro/LocalAPI/LoopbackTestSupport.h"

#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/LocalAPI/LocalAPIFailure.h"
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"
#include "Talvoro/LocalAPI/LocalAPIServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using States = std::vector<LocalAPIState>;
using Kind = LocalAPIGenerationError::Kind;

// The letters matter: upper-casing the token must give a different one for the test of exact
// matching.
const std::string token = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string authorization = "Authorization: Bearer " + token + "\r\n";
// The keys stand in sorted order because the body is compared as text, not as parsed JSON.
const std::string healthBody = R"({"scope":"local","service":"talvoro","status":"ok"})";

// Built with the server's own response type, so the tests compare status, reason, content type and
// body; the layout of the headers is whatever serialized() writes on both sides.
std::string answer(int status, const std::string &reason, const std::string &contentType,
                   const std::string &body) {
  return LocalHTTPResponse{status, reason, contentType, body}.serialized();
}

// `message` as it appears on the wire, slashes escaped.
std::string refusal(int status, const std::string &reason, const std::string &message) {
  return answer(status, reason, "application/json",
                R"({"error":{"message":")" + message + R"(","type":"local_api_error"}})");
}

std::string healthy() {
  return answer(200, "OK", "application/json", healthBody);
}

// Each header passed in must end with its own line break, as the function adds only the blank line
// that closes the head. An empty string sends no headers at all.
std::string get(const std::string &path, const std::string &headers = authorization) {
  return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string postSpeech(const std::string &body,
                       const std::string &contentType = "application/json") {
  // The length is counted in bytes, as HTTP requires, and not in characters; a flag in the tests
  // below takes eight bytes.
  return "POST /v1/audio/speech HTTP/1.1\r\n" + authorization + "Content-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The input is pasted in unescaped, so callers have to write line breaks and quotes as JSON
// escapes.
std::string speechBody(const std::string &input) {
  return R"({"input":")" + input + R"("})";
}

std::string repeated(const std::string &piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += piece;
  }
  return text;
}

std::string contentsOf(const std::filesystem::path &file) {
  // Binary mode keeps the bytes as they are, for comparison with an audio body. A missing file
  // reads as an empty string.
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), {}};
}

// Stands in for the application model: a voice list, and a speech generator that records each
// request and answers with `outcome` from a thread of its own, as the real one answers later from
// the main thread.
class FakeApplication {
public:
  std::vector<LocalAPIVoice> voices;
  std::function<LocalAPIServer::SpeechOutcome()> outcome;

  LocalAPIServer::VoiceProvider voiceProvider() {
    return [this](std::function<void(std::vector<LocalAPIVoice>)> reply) {
      // The list is copied into the thread, so the detached thread touches nothing of this object
      // and a test may assign new voices after it has its answer.
      std::thread([reply, voices = voices] { reply(voices); }).detach();
    };
  }

  LocalAPIServer::SpeechGenerator speechGenerator() {
    return [this](LocalAPISpeechRequest request,
                  std::function<void(LocalAPIServer::SpeechOutcome)> reply) {
      {
        // The request is recorded before the reply can be sent, so a test that has received its
        // answer finds the request in requests(). The lock is released before the outcome is
        // produced.
        const std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      // outcome() runs here on the server's calling thread; only the finished result goes to the
      // new thread.
      std::thread([reply, result = outcome()] { reply(result); }).detach();
    };
  }

  std::vector<LocalAPISpeechRequest> requests() {
    // Returns a copy made under the lock, because the server's side may be adding a request at the
    // same time.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  std::mutex mutex_;
  std::vector<LocalAPISpeechRequest> requests_;
};

class LocalAPIServerTest : public testing::Test {
protected:
  void SetUp() override {
    take = generations.path() / "talvoro-take-1.wav";
    qwen3tts::saveAudioArray(nd::array({0.25f, -0.5f, 1.0f}), 24000, take);
    // The path is read when a request arrives, so a test that sets its own outcome can refer to
    // the same take.
    app.outcome = [this] {
      return LocalAPIServer::SpeechOutcome{LocalAPISpeechResult{take, "wav"}};
    };
    app.voices = {{"4f1c2b8e-0000-4000-8000-000000000001", "Talvoro", "built_in", "english"}};
    port = startWith(token);
  }

  std::uint16_t startWith(const std::string &serverToken) {
    // Port 0 lets the system choose a free port, so test runs do not collide.
    server.start(0, serverToken, app.voiceProvider(), app.speechGenerator(), states.handler());
    // Each start makes two reports, and the recorder is asked for the total so far: 2 after SetUp,
    // 4 after another start. Waiting for the last one means the port is known before anyone
    // connects.
    const States reported = states.waitFor(reportsExpected += 2);
    // 0 stands for a server that did not come up; the tests assert on it before they connect.
    return reported.back().kind == LocalAPIState::Kind::running ? reported.back().port : 0;
  }

  std::optional<std::string> exchange(const std::string &request) const {
    // An empty result compares unequal to every expected string, so an exchange without an answer
    // fails its check.
    return loopback::exchange(port, request);
  }

  TemporaryFolder generations;
  std::filesystem::path take;
  // Declared before the server and so destroyed after it, because the server's callbacks hold this
  // object's address.
  FakeApplication app;
  loopback::StateRecorder states; // outlives the server
  LocalAPIServer server;
  std::size_t reportsExpected = 0;
  std::uint16_t port = 0;
};

TEST_F(LocalAPIServerTest, AdmitsOnlyTheExactBearerToken) {
  const std::string refused =
      refusal(401, "Unauthorized", "Use the local API token as a Bearer token.");
  std::string upperCased = token;
  for (char &c : upperCased) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The header's name may have any case and blanks around its value are dropped. The rest must
  // match exactly: "Bearer" with its capital, one space, and the token in its own letter case
  // without a character more or less.
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {get("/health", authorization), healthy()},
      {get("/health", "authorization:   Bearer " + token + "  \r\n"), healthy()},
      {get("/health", ""), refused},
      {get("/health", "Authorization: bearer " + token + "\r\n"), refused},
      {get("/health", "Authorization: Bearer  " + token + "\r\n"), refused},
      {get("/health", "Authorization: Bearer " + upperCased + "\r\n"), refused},
      {get("/health", "Authorization: Bearer " + token.substr(1) + "\r\n"), refused},
      {get("/health", "Authorization: Bearer " + token + "0\r\n"), refused},
      {get("/health", "Authorization: " + token + "\r\n"), refused},
      {get("/health", "Authorization: Bearer\r\n"), refused},
      // Of two lines the later one counts.
      {get("/health", authorization + "Authorization: Bearer x\r\n"), refused},
      {get("/health", "Authorization: Bearer x\r\n" + authorization), healthy()},
      // Browser preflights are refused before any token is looked at.
      {"OPTIONS /v1/audio/speech HTTP/1.1\r\n\r\n",
       refusal(403, "Forbidden", "Browser cross-origin access is disabled.")},
      {"OPTIONS /health HTTP/1.1\r\n" + authorization + "\r\n",
       refusal(403, "Forbidden", "Browser cross-origin access is disabled.")},
      {"POST /v1/audio/speech HTTP/1.1\r\n\r\n", refused},
  };
  ASSERT_NE(port, 0);
  for (const auto &c : cases) {
    EXPECT_EQ(exchange(c.request), c.expected) << c.request;
  }
}

// Browsers name the site they think they reach in Host and the page's site in Origin; both are
// checked before the token.
TEST_F(LocalAPIServerTest, AdmitsOnlyLoopbackHostsAndOrigins) {
  ASSERT_NE(port, 0);
  const std::string ownPort = std::to_string(port);
  // The sum is an int, so even port 65535 gives "65536" and does not wrap to 0.
  const std::string otherPort = std::to_string(port + 1);
  const std::string wrongHost =
      refusal(403, "Forbidden", "Use 127.0.0.1, localhost or [::1] as the Host.");
  const std::string crossOrigin =
      refusal(403, "Forbidden", "Browser cross-origin access is disabled.");
  // A Host may leave out the port, but a port that is given must be the server's own. An Origin
  // may carry any port, such as 3000, but needs http or https. Names are compared whole and
  // without regard to case, so a longer name that merely begins with "localhost" is refused. An
  // empty port after the colon is refused in both headers.
  const struct {
    std::string headers;
    std::string expected;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", healthy()},
      {"Host: 127.0.0.1:" + ownPort + "\r\n", healthy()},
      {"Host: LocalHost:" + ownPort + "\r\n", healthy()},
      {"Host: [::1]\r\n", healthy()},
      {"Host: [::1]:" + ownPort + "\r\n", healthy()},
      {"Host: 127.0.0.1:" + otherPort + "\r\n", wrongHost},
      {"Host: talvoro.example\r\n", wrongHost},
      {"Host: talvoro.example:" + ownPort + "\r\n", wrongHost},
      {"Host: localhost.talvoro.example\r\n", wrongHost},
      {"Host: 127.0.0.2\r\n", wrongHost},
      {"Host: 127.0.0.1:\r\n", wrongHost},
      {"Host:\r\n", wrongHost},
      {"Origin: http://127.0.0.1:" + ownPort + "\r\n", healthy()},
      {"Origin: http://localhost:3000\r\n", healthy()},
      {"Origin: https://[::1]\r\n", healthy()},
      {"Origin: HTTP://LOCALHOST\r\n", healthy()},
      {"Origin: http://talvoro.example\r\n", crossOrigin},
      {"Origin: http://localhost.talvoro.example\r\n", crossOrigin},
      {"Origin: http://127.0.0.1.talvoro.example:" + ownPort + "\r\n", crossOrigin},
      {"Origin: http://localhost:\r\n", crossOrigin},
      {"Origin: ftp://localhost\r\n", crossOrigin},
      {"Origin: null\r\n", crossOrigin},
      {"Host: localhost\r\nOrigin: http://talvoro.example\r\n", crossOrigin},
      {"Host: talvoro.example\r\nOrigin: http://localhost\r\n", wrongHost},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(exchange(get("/health", c.headers + authorization)), c.expected) << c.headers;
    if (c.expected != healthy()) {
      // Refused before the token is looked at.
      EXPECT_EQ(exchange(get("/health", c.headers)), c.expected) << c.headers;
    }
  }
}

TEST_F(LocalAPIServerTest, AnEmptyTokenAdmitsNothing) {
  // Starts the fixture's server again, this time with an empty token. An empty bearer value would
  // equal it as text, and it must still be refused, even for the health route.
  port = startWith("");
  ASSERT_NE(port, 0);
  for (const std::string &headers : {std::string(), std::string("Authorization: Bearer \r\n"),
                                     std::string("Authorization: Bearer\r\n")}) {
    EXPECT_EQ(exchange(get("/health", headers)),
              refusal(401, "Unauthorized", "Use the local API token as a Bearer token."))
        << headers;
  }
}

TEST_F(LocalAPIServerTest, RoutesByExactMethodAndPath) {
  const std::string notFound = refusal(404, "Not Found", "Endpoint not found.");
  // The query is ignored for routing and the method may be in lower case, but the path must match
  // exactly: a trailing slash or a capital V gives 404. A known path with the wrong method also
  // gives 404 rather than a status of its own.
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {get("/health"), healthy()},
      {get("/v1/health"), healthy()},
      {get("/v1/health?probe=1"), healthy()},
      {"get /health HTTP/1.0\r\n" + authorization + "\r\n", healthy()},
      {get("/v1/health/"), notFound},
      {get("/V1/health"), notFound},
      {get("/"), notFound},
      {get("/v1/audio/speech"), notFound},
      {"POST /health HTTP/1.1\r\n" + authorization + "\r\n", notFound},
      {"HEAD /health HTTP/1.1\r\n" + authorization + "\r\n", notFound},
      {"PUT /v1/audio/voices HTTP/1.1\r\n" + authorization + "\r\n", notFound},
  };
  ASSERT_NE(port, 0);
  for (const auto &c : cases) {
    EXPECT_EQ(exchange(c.request), c.expected) << c.request;
  }
}

TEST_F(LocalAPIServerTest, ListsTheVoicesWithKeysSorted) {
  // Keys are sorted, slashes are escaped and "ë" stays as UTF-8. A voice without a native language
  // has no such key, rather than a null.
  const struct {
    std::vector<LocalAPIVoice> voices;
    std::string body;
  } cases[] = {
      {{{"4f1c2b8e-0000-4000-8000-000000000001", "Talvoro", "built_in", "english"},
        {"9a0b1c2d-0000-4000-8000-000000000002", "Zoë/Studio \"A\"", "custom", std::nullopt}},
       R"({"data":[{"id":"4f1c2b8e-0000-4000-8000-000000000001","kind":"built_in","name":"Talvoro",)"
       R"("native_language":"english"},{"id":"9a0b1c2d-0000-4000-8000-000000000002",)"
       R"("kind":"custom","name":"Zoë\/Studio \"A\""}],"object":"list"})"},
      {{}, R"({"data":[],"object":"list"})"},
      // A name that cannot be written as JSON gives the empty object rather than broken bytes.
      {{{"4f1c2b8e-0000-4000-8000-000000000001", "bad \xff", "custom", std::nullopt}}, "{}"},
  };
  ASSERT_NE(port, 0);
  for (const auto &c : cases) {
    app.voices = c.voices;
    // Restarting on the port already in use has to succeed, with two more reports that end in
    // running on the same port.
    server.start(port, token, app.voiceProvider(), app.speechGenerator(), states.handler());
    ASSERT_EQ(states.waitFor(reportsExpected += 2).back(), LocalAPIState::running(port));
    EXPECT_EQ(exchange(get("/v1/audio/voices")), answer(200, "OK", "application/json", c.body));
  }
}

TEST_F(LocalAPIServerTest, ChecksASpeechRequestBeforeGenerating) {
  // The local name hides the fixture's path of the same name, hence this->take: here it is the
  // whole expected answer, not a file.
  const std::string take = answer(200, "OK", "audio/wav", contentsOf(this->take));
  const std::string invalid = refusal(400, "Bad Request", "The speech request is not valid JSON.");
  const std::string empty = refusal(400, "Bad Request", "input must not be empty.");
  const std::string tooLong =
      refusal(413, "Content Too Large", "input is limited to 50,000 characters.");
  const std::string flag = "\U0001F1EB\U0001F1F7"; // two regional indicators, one character
  // The content type is checked before the body, so "{}" without a type gives 415 and not 400. The
  // limit counts characters as a reader sees them: 50,000 flags are 400,000 bytes and pass, one
  // more gives 413. Blanks at the ends do not count, so the padded case passes with 50,003
  // characters. The ideographic space U+3000 counts as blank as well.
  const struct {
    std::string name;
    std::string request;
    std::string expected;
    bool generates;
  } cases[] = {
      {"plain text", postSpeech(speechBody("Hello"), "text/plain"),
       refusal(415, "Unsupported Media Type", "Use application\\/json."), false},
      {"no content type",
       "POST /v1/audio/speech HTTP/1.1\r\n" + authorization + "Content-Length: 2\r\n\r\n{}",
       refusal(415, "Unsupported Media Type", "Use application\\/json."), false},
      {"mixed-case type with charset",
       postSpeech(speechBody("Hello"), "Application/JSON; charset=utf-8"), take, true},
      {"not JSON", postSpeech("input=Hello"), invalid, false},
      {"not an object", postSpeech(R"(["Hello"])"), invalid, false},
      {"empty object", postSpeech("{}"), invalid, false},
      {"null input", postSpeech(R"({"input":null})"), invalid, false},
      {"speed as text", postSpeech(R"({"input":"Hello","speed":"1"})"), invalid, false},
      {"only white space", postSpeech(speechBody(" \\n\\t\u3000 ")), empty, false},
      {"50,000 letters", postSpeech(speechBody(std::string(50'000, 'a'))), take, true},
      {"50,000 letters padded", postSpeech(speechBody("  " + std::string(50'000, 'a') + "\\n")),
       take, true},
      {"50,001 letters", postSpeech(speechBody(std::string(50'001, 'a'))), tooLong, false},
      {"50,000 flags", postSpeech(speechBody(repeated(flag, 50'000))), take, true},
      {"50,001 flags", postSpeech(speechBody(repeated(flag, 50'001))), tooLong, false},
  };
  ASSERT_NE(port, 0);
  // A running total of generator calls. A refused request must leave it unchanged, which shows
  // that the refusal came before any generation.
  std::size_t generated = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(exchange(c.request), c.expected) << c.name;
    generated += c.generates ? 1 : 0;
    EXPECT_EQ(app.requests().size(), generated) << c.name;
  }
}

TEST_F(LocalAPIServerTest, HandsTheRequestOverAsDecodedAndStreamsTheTake) {
  ASSERT_NE(port, 0);
  const std::string wav = contentsOf(take);
  // The unknown key "extra" is ignored and the whole number 1 becomes 1.0. The input keeps its
  // blanks and line break, and the format keeps its capitals: trimming serves only the checks, and
  // what the values mean is left to the generator.
  EXPECT_EQ(exchange(postSpeech(R"({"model":"tts-1","input":"  Hello\n","voice":"Ana",)"
                                R"("response_format":"WAV","speed":1,"language":"English",)"
                                R"("extra":[1,2]})")),
            answer(200, "OK", "audio/wav", wav));
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0],
            (LocalAPISpeechRequest{"tts-1", "  Hello\n", "Ana", "WAV", 1.0, "English"}));
  // The take stays where the generator put it.
  EXPECT_EQ(contentsOf(take), wav);

  // The content type follows the format in the result, not the one requested: a format other than
  // "wav", here "raw", is sent as plain bytes.
  app.outcome = [this] { return LocalAPIServer::SpeechOutcome{LocalAPISpeechResult{take, "raw"}}; };
  EXPECT_EQ(exchange(postSpeech(speechBody("Hello"))),
            answer(200, "OK", "application/octet-stream", wav));
}

TEST_F(LocalAPIServerTest, AnswersAGenerationFailureWithItsStatusAndDescription) {
  // The error is taken by its own type, so make_exception_ptr stores the full object and the
  // server can tell the kinds of failure apart when it is rethrown.
  const auto failing = [](auto error) {
    return [error] { return LocalAPIServer::SpeechOutcome{std::make_exception_ptr(error)}; };
  };
  // Each generation error has its own status and text. A LocalAPIFailure gives 500 with its own
  // message, while other exceptions give 500 with only the standard reason, so paths and library
  // names stay out of the answer.
  const struct {
    std::function<LocalAPIServer::SpeechOutcome()> outcome;
    std::string expected;
  } cases[] = {
      {failing(LocalAPIGenerationError(Kind::appUnavailable)),
       refusal(500, "Internal Server Error", "Talvoro is not available.")},
      {failing(LocalAPIGenerationError(Kind::modelUnavailable)),
       refusal(503, "Service Unavailable", "The local voice model is not installed.")},
      {failing(LocalAPIGenerationError(Kind::voiceNotFound)),
       refusal(404, "Not Found", "The requested voice was not found.")},
      {failing(LocalAPIGenerationError(Kind::unsupportedFormat)),
       refusal(400, "Bad Request",
               "This version of the local API currently returns wav audio only.")},
      {failing(LocalAPIGenerationError(Kind::unsupportedSpeed)),
       refusal(400, "Bad Request", "Custom speed is not supported yet. Use 1.0.")},
      {failing(LocalAPIGenerationError(Kind::unsupportedLanguage)),
       refusal(400, "Bad Request", "The requested language is not supported by Talvoro.")},
      {failing(LocalAPIFailure("The take failed the quality checks.")),
       refusal(500, "Internal Server Error", "The take failed the quality checks.")},
      // Words meant for a developer stay in the log.
      {failing(std::system_error(EIO, std::generic_category(),
                                 "saveAudioArray: cannot write /home/ada/take.wav")),
       refusal(500, "Internal Server Error", "Internal Server Error")},
      {failing(std::runtime_error("PocketSphinx could not decode the audio")),
       refusal(500, "Internal Server Error", "Internal Server Error")},
  };
  ASSERT_NE(port, 0);
  for (const auto &c : cases) {
    app.outcome = c.outcome;
    EXPECT_EQ(exchange(postSpeech(speechBody("Hello"))), c.expected);
  }

  // A take that cannot be read is a failure that names neither the file nor the system's error.
  app.outcome = [this] {
    // The added ending names a file that does not exist, so generation succeeds and the failure
    // comes from reading the take.
    return LocalAPIServer::SpeechOutcome{LocalAPISpeechResult{take.string() + ".gone", "wav"}};
  };
  EXPECT_EQ(exchange(postSpeech(speechBody("Hello"))),
            refusal(500, "Internal Server Error", "Internal Server Error"));
}

// A request already on its way when the API is switched off finds no handlers; the health
// routes need none.
TEST_F(LocalAPIServerTest, AnswersRequestsInFlightAfterStopWithoutHandlers) {
  ASSERT_NE(port, 0);
  const std::string notReady = refusal(503, "Service Unavailable", "Talvoro is not ready.");
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {get("/v1/audio/voices"), notReady},
      {postSpeech(speechBody("Hello")), notReady},
      {get("/health"), healthy()},
  };
  // Owns the open connections, in the same order as the cases, until the test ends.
  std::vector<FileDescriptor> clients;
  for (const auto &c : cases) {
    clients.push_back(loopback::connectTo(port));
    // Ten characters end inside the request line of each case ("GET /healt"), so no request is
    // complete when the server stops.
    loopback::sendAll(clients.back().get(), c.request.substr(0, 10));
  }
  server.stop();
  // Stopping makes one report, not two. The total is not stored, as this test starts no further
  // server.
  ASSERT_EQ(states.waitFor(reportsExpected + 1).back(), LocalAPIState::stopped());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // The rest is sent after the stop, so the server has to keep serving connections that are
    // already open. The token is still checked as before.
    loopback::sendAll(clients[i].get(), cases[i].request.substr(10));
    EXPECT_EQ(loopback::receiveAll(clients[i].get()), cases[i].expected) << cases[i].request;
  }
  // The speech request got its 503 without the generator being called.
  EXPECT_TRUE(app.requests().empty());
}

} // namespace

/*
 * Checks what the telemetry client sends, when it sends nothing, and how it behaves when the
 * service fails. Most client tests send to a sink on the loopback interface and then examine the
 * requests it recorded; the others use a bare listener, whose queue shows whether a connection was
 * ever attempted. Consent is a callback, so a test can change the answer between sends. The
 * remaining tests need no network: they check the limits put on payload values and the reading of
 * the configuration from a JSON file.
 */
#include "tests/Support/TemporaryFolder.h"
#include "tests/Talvoro/AppModel/TelemetrySink.h"

#include "Talvoro/AppModel/TelemetryClient.h"
#include "Talvoro/LocalAPI/LocalHTTPServer.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/UUID.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Details = TelemetryPayload::Details;
using Json = nlohmann::ordered_json;

// ordered_json keeps the keys as they stood in the text, so comparing this list checks their order
// as well as their presence.
std::vector<std::string> keysOf(const Json &object) {
  std::vector<std::string> keys;
  for (const auto &[key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// A non-blocking listener on 127.0.0.1 that the test accepts from, or not; port 0 when it
// could not listen.
struct Listener {
  // Binding to port 0 lets the system pick a free port, and getsockname reads back which one it
  // was. If any step fails, port stays 0, which the tests check before they go on.
  Listener() {
    sockaddr_in address = loopback::address(0);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
        ::listen(socket.get(), 4) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }

  // Non-blocking, so that accept4 returns at once with EAGAIN when no connection waits, instead of
  // hanging the test.
  const FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  std::uint16_t port = 0;
};

class TelemetryClientTest : public testing::Test {
protected:
  // The callback reads the fixture's flag each time it is asked, so a test can change consent
  // after the client is made. It holds a pointer to the fixture, which must outlive the client.
  TelemetryClient client(std::optional<std::string> baseURL) {
    return TelemetryClient(
        {baseURL, "1.4.2", folder.path() / "InstallationID"}, [this] { return consent.load(); },
        TelemetryClient::AllowLoopbackHTTP{});
  }

  TemporaryFolder folder;
  TelemetrySink sink;
  // Atomic, so that the callback may read it from whichever thread it is called on.
  std::atomic<bool> consent = true;
};

TEST_F(TelemetryClientTest, PostsEachEventWithExactlyItsKeys) {
  const std::vector<std::string> always = {"eventID", "installationID", "event", "appVersion",
                                           "osVersion"};
  // Durations are cut to whole milliseconds, not rounded: 12.3456 seconds gives 12345 and 1.9999
  // gives 1999. A take count of 5 is sent as 3. Details that are not set add no key, so the first
  // two events carry just the common five.
  const struct {
    TelemetryEventName event;
    Details details;
    Json expected; // besides the five keys every event carries
  } cases[] = {
      {TelemetryEventName::appLaunched, {}, Json::object()},
      {TelemetryEventName::diagnosticsEnabled, {}, Json::object()},
      {TelemetryEventName::voiceCreated,
       {.language = "auto", .voiceKind = "designed"},
       {{"language", "auto"}, {"voiceKind", "designed"}}},
      {TelemetryEventName::generationSucceeded,
       {.language = "french", .voiceKind = "built_in", .duration = 12.3456, .takeCount = 2},
       {{"language", "french"},
        {"voiceKind", "built_in"},
        {"durationMilliseconds", 12345},
        {"takeCount", 2}}},
      {TelemetryEventName::generationFailed,
       {.language = "english",
        .voiceKind = "custom",
        .duration = 1.9999,
        .takeCount = 5,
        .errorCode = "CloneEngineError"},
       {{"language", "english"},
        {"voiceKind", "custom"},
        {"durationMilliseconds", 1999},
        {"takeCount", 3},
        {"errorCode", "CloneEngineError"}}},
  };
  // The base address has a path and a closing slash; the request path expected below keeps the
  // path and does not double the slash.
  TelemetryClient telemetry = client(sink.baseURL("/v2/"));
  for (const auto &c : cases) {
    telemetry.send(c.event, c.details);
  }

  const std::vector<LocalHTTPRequest> requests = sink.requests();
  // The loop pairs request i with cases[i], so a different count must stop the test before it
  // reads past the end.
  ASSERT_EQ(requests.size(), std::size(cases));
  std::vector<std::string> eventIDs;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const LocalHTTPRequest &request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v2/api/telemetry");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");

    const Json body = Json::parse(request.body);
    // Writing the parsed body out again gives the same text only if it had no spare white space.
    EXPECT_EQ(body.dump(), request.body) << "compact";
    std::vector<std::string> keys = always;
    // The event's own keys are added after the common ones, in the order of the row, and the whole
    // list is compared below. A key too many, too few or out of place fails.
    for (const auto &[key, value] : cases[i].expected.items()) {
      keys.push_back(key);
      EXPECT_EQ(body.at(key), value) << key;
    }
    EXPECT_EQ(keysOf(body), keys) << request.body;
    EXPECT_EQ(body["event"], std::string(cases[i].event.rawValue()));
    EXPECT_EQ(body["appVersion"], "1.4.2");
    EXPECT_FALSE(body["osVersion"].get<std::string>().empty());
    // The installation id is made once and kept in its file.
    EXPECT_EQ(body["installationID"].get<std::string>() + "\n",
              *AtomicFile::read(folder.path() / "InstallationID"));
    const std::string eventID = body["eventID"];
    EXPECT_TRUE(UUID::fromString(eventID).has_value()) << eventID;
    for (const char c : eventID) {
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << eventID;
    }
    eventIDs.push_back(eventID);
  }
  // Sorting brings equal ids together, and std::unique returns the end only when it found none to
  // drop.
  std::sort(eventIDs.begin(), eventIDs.end());
  EXPECT_EQ(std::unique(eventIDs.begin(), eventIDs.end()), eventIDs.end());
}

TEST_F(TelemetryClientTest, KeepsTheInstallationIDAcrossClients) {
  const std::string kept = "0b5c6a52-8d3e-4b1f-9a77-2f4e5d6c7b8a";
  // The file holds the id in upper case and the requests must carry it in lower case. Two separate
  // clients send the same one, so it comes from the file and not from a client's memory.
  std::ofstream(folder.path() / "InstallationID") << "0B5C6A52-8D3E-4B1F-9A77-2F4E5D6C7B8A\n";
  client(sink.baseURL()).send(TelemetryEventName::appLaunched);
  client(sink.baseURL()).send(TelemetryEventName::appLaunched);
  const std::vector<LocalHTTPRequest> requests = sink.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/telemetry");
  for (const auto &request : requests) {
    EXPECT_EQ(Json::parse(request.body)["installationID"], kept);
  }
}

TEST_F(TelemetryClientTest, ConnectsToNothingWithoutConsentOrAnAllowedAddress) {
  // A listener that nobody ever accepts from: a connection would wait in its backlog.
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string port = std::to_string(listener.port);

  // Each row but the first has consent, so there the address alone must stop the send. Plain http
  // needs both the test permission and a numeric loopback address: the name localhost is refused
  // even with the permission.
  const struct {
    const char *name;
    bool consent;
    std::optional<std::string> baseURL;
    bool loopbackAllowed;
  } cases[] = {
      {"no consent", false, "http://127.0.0.1:" + port, true},
      {"no address", true, std::nullopt, true},
      {"plain http outside tests", true, "http://127.0.0.1:" + port, false},
      {"plain http elsewhere", true, "http://localhost:" + port, true},
      {"not an address", true, "127.0.0.1:" + port, true},
      {"another scheme", true, "ftp://127.0.0.1:" + port, true},
  };
  for (const auto &c : cases) {
    const auto hasConsent = [&c] { return c.consent; };
    TelemetryClient::Configuration configuration{c.baseURL, "1.0", folder.path() / "ID"};
    c.loopbackAllowed
        ? TelemetryClient(configuration, hasConsent, TelemetryClient::AllowLoopbackHTTP{})
              .send(TelemetryEventName::appLaunched)
        : TelemetryClient(configuration, hasConsent).send(TelemetryEventName::appLaunched);
    // The system completes connections into the backlog without an accept, so even one the client
    // had already dropped would be found here. A negative result straight after send means that
    // none was made.
    EXPECT_LT(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << c.name;
  }
  // Nothing was sent, so no installation id was needed.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "ID"));
}

TEST_F(TelemetryClientTest, AsksForConsentAtEverySend) {
  TelemetryClient telemetry = client(sink.baseURL());
  // One client serves all three sends, so an answer remembered from the first would give three
  // requests, not two.
  for (const bool given : {true, false, true}) {
    consent = given;
    telemetry.send(TelemetryEventName::diagnosticsEnabled);
  }
  EXPECT_EQ(sink.requests().size(), 2u);
}

// Whether `send` returned within the client's time-out of 8 seconds.
bool returnsInTime(const std::function<void()> &send) {
  // The steady clock does not jump when the system time is set, which could otherwise falsify the
  // measurement.
  const auto started = std::chrono::steady_clock::now();
  send();
  return std::chrono::steady_clock::now() - started < std::chrono::seconds(8);
}

TEST_F(TelemetryClientTest, IgnoresAServiceThatCannotBeReached) {
  // A port that refuses the connection.
  const loopback::HeldPort refusing;
  ASSERT_NE(refusing.port(), 0);
  TelemetryClient unreachable = client("http://127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_TRUE(returnsInTime([&] { unreachable.send(TelemetryEventName::appLaunched); }));

  // A service that takes the connection and closes it unanswered gets one attempt, and nothing
  // is left to send later: once send has returned no other connection waits.
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  TelemetryClient dropped = client("http://127.0.0.1:" + std::to_string(listener.port));
  // send waits for an answer while this thread takes the connection, so it needs a thread of its
  // own. Without launch::async the call could be put off until the result is asked for, and the
  // poll below would wait in vain. If an assertion ends the test early, the future's destructor
  // waits for the thread while dropped, declared before it, still exists.
  std::future<bool> sent = std::async(std::launch::async, [&] {
    return returnsInTime([&] { dropped.send(TelemetryEventName::appLaunched); });
  });
  // The listener does not block, so accepting at once could come before the client connects. The
  // poll gives it up to 10 seconds.
  pollfd waiting{listener.socket.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
  // The temporary is destroyed at the end of the statement, which closes the connection without an
  // answer.
  FileDescriptor(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The wait is longer than the 8 seconds in returnsInTime, so a send that is slightly late still
  // finishes and is reported by the false result below.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  const int another = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
  // Copied at once, because the expectations that follow may change errno.
  const int error = errno;
  EXPECT_EQ(another, -1);
  // EAGAIN tells an empty queue from an accept that failed for another reason.
  EXPECT_EQ(error, EAGAIN);
}

TEST(TelemetryPayload, ClampsAndCutsTheValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const std::string hundred(100, 'E');
  std::string accents;
  for (int i = 0; i < 100; ++i) {
    // Each accented character takes 3 bytes in UTF-8, one for the letter and two for the accent.
    // The limit of 80 counts characters, hence 80 * 3 = 240 bytes in the table; a cut at 80 bytes
    // would leave 26 characters, a letter and half an accent.
    accents += "e\u0301"; // one character of two scalars
  }
  // Durations are held between 0 and 86'400 seconds, and take counts between 1 and 3. A duration
  // of 1e300 must be limited before it becomes an integer, as its milliseconds do not fit in 64
  // bits. NaN and both infinities give no duration at all, not a limit.
  const struct {
    Details details;
    std::optional<std::int64_t> milliseconds;
    std::optional<int> takeCount;
    std::optional<std::string> errorCode;
  } cases[] = {
      {{.duration = 1.9999}, 1999, {}, {}},
      {{.duration = 0.0004}, 0, {}, {}},
      {{.duration = -1}, 0, {}, {}},
      {{.duration = 86'400}, 86'400'000, {}, {}},
      {{.duration = 200'000}, 86'400'000, {}, {}},
      {{.duration = 1e300}, 86'400'000, {}, {}},
      {{.duration = nan}, {}, {}, {}},
      {{.duration = infinity}, {}, {}, {}},
      {{.duration = -infinity}, {}, {}, {}},
      {{.takeCount = 5}, {}, 3, {}},
      {{.takeCount = 0}, {}, 1, {}},
      {{.takeCount = -7}, {}, 1, {}},
      {{.takeCount = 2}, {}, 2, {}},
      {{.errorCode = hundred}, {}, {}, hundred.substr(0, 80)},
      {{.errorCode = hundred.substr(0, 80)}, {}, {}, hundred.substr(0, 80)},
      {{.errorCode = accents}, {}, {}, accents.substr(0, 80 * 3)},
  };
  for (const auto &c : cases) {
    const TelemetryPayload payload =
        TelemetryPayload::make(TelemetryEventName::generationFailed, "id", "1", "os", c.details);
    EXPECT_EQ(payload.durationMilliseconds, c.milliseconds);
    EXPECT_EQ(payload.takeCount, c.takeCount);
    EXPECT_EQ(payload.errorCode, c.errorCode);
    const Json body = Json::parse(payload.json());
    // A missing duration leaves its key out of the JSON; it is not sent as null.
    EXPECT_EQ(body.contains("durationMilliseconds"), c.milliseconds.has_value());
  }
}

TEST(TelemetryClientConfiguration, ReadsTheAddressAndVersionFromInfo) {
  const TemporaryFolder folder;
  const std::filesystem::path info = folder.path() / "Info.json";
  // A value of the wrong type, such as the number 2 or a list, counts as missing, and so does a
  // file that is absent or not JSON. Spaces around the address are removed but its closing slash
  // stays, and an address of spaces alone gives none.
  const struct {
    std::optional<std::string> contents;
    std::optional<std::string> baseURL;
    std::string appVersion;
  } cases[] = {
      {std::nullopt, std::nullopt, "unknown"},
      {"{}", std::nullopt, "unknown"},
      {"not json", std::nullopt, "unknown"},
      {R"({"CFBundleShortVersionString":"2.0.1"})", std::nullopt, "2.0.1"},
      {R"({"CFBundleShortVersionString":2})", std::nullopt, "unknown"},
      {R"({"TalvoroDiagnosticsBaseURL":" https://d.example/ "})", "https://d.example/", "unknown"},
      {R"({"TalvoroDiagnosticsBaseURL":"  "})", std::nullopt, "unknown"},
      {R"({"TalvoroDiagnosticsBaseURL":["https://d.example"]})", std::nullopt, "unknown"},
  };
  for (const auto &c : cases) {
    // Removed before each row so that the row without contents finds no file. Removing a file that
    // does not exist is not an error, which the first row relies on.
    std::filesystem::remove(info);
    if (c.contents) {
      std::ofstream(info) << *c.contents;
    }
    const TelemetryClient::Configuration configuration =
        TelemetryClient::configuration(info, folder.path() / "ID");
    EXPECT_EQ(configuration.apiBaseURL, c.baseURL) << c.contents.value_or("(none)");
    EXPECT_EQ(configuration.appVersion, c.appVersion) << c.contents.value_or("(none)");
    EXPECT_EQ(configuration.installationIDFile, folder.path() / "ID");
  }
}

} // namespace

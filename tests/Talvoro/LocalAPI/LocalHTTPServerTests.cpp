/*
 * Runs a LocalHTTPServer on loopback sockets and checks what a client sees: answers, refusals,
 * time-outs and behaviour at the connection and descriptor limits. In most tests startOn starts
 * the server and learns its port, a client sends raw bytes, the handler passes a response to its
 * responder, and the client reads the result. StateRecorder collects the states the server
 * reports, and Gates hold a handler at a known point. Server and clients share one process, so its
 * count of open descriptors shows whether the server has accepted or closed a connection.
 */
#include "tests/Talvoro/LocalAPI/LoopbackTestSupport.h"

#include "Talvoro/LocalAPI/LocalHTTPServer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using loopback::Gate;
using loopback::StateRecorder;
using States = std::vector<LocalAPIState>;

// Every test handler answers with the method, the path and the body of the request it got.
LocalHTTPResponse echo(const std::string &method, const std::string &path,
                       const std::string &body = {}) {
  // An empty body adds no trailing space: GET and /one give "GET /one", while POST, /p and abc
  // give "POST /p abc".
  return {200, "OK", "text/plain", method + " " + path + (body.empty() ? "" : " " + body)};
}

void echoHandler(LocalHTTPRequest request, LocalAPIResponder respond) {
  respond(echo(request.method, request.path, request.body));
}

std::string echoed(const std::string &method, const std::string &path,
                   const std::string &body = {}) {
  // Goes through the same echo as the handler, so a mismatch comes from what the server did to the
  // request or the answer on the way.
  return echo(method, path, body).serialized();
}

// Starts the server on `port` and returns the port it reports running on (0 when it does not).
std::uint16_t startOn(LocalHTTPServer &server, StateRecorder &states, std::uint16_t port = 0) {
  server.start(port, states.handler());
  // A start reports starting and then either running or failed, so two states settle the outcome.
  // The first two recorded states are the ones read, so the recorder must not have served an
  // earlier start.
  const States reported = states.waitFor(2);
  // The size is tested first, so a wait that ends with fewer than two states gives 0 instead of
  // reading past the end.
  const bool running = reported.size() >= 2 && reported[0] == LocalAPIState::starting() &&
                       reported[1].kind == LocalAPIState::Kind::running;
  return running ? reported[1].port : 0;
}

TEST(LocalHTTPServer, RunsOnTheGivenPortAndRestartsOnIt) {
  const loopback::HeldPort given;
  ASSERT_NE(given.port(), 0);
  // The second round asks for port 0, which lets the system choose, and later restarts on the port
  // it chose.
  for (const std::uint16_t requested : {given.port(), std::uint16_t{0}}) {
    StateRecorder states;
    LocalHTTPServer server(echoHandler);
    const std::uint16_t port = startOn(server, states, requested);
    ASSERT_NE(port, 0) << requested;
    if (requested != 0) {
      EXPECT_EQ(port, requested);
    }
    EXPECT_EQ(loopback::exchange(port, "GET /health HTTP/1.1\r\n\r\n"), echoed("GET", "/health"));

    // The old listener is closed before binding again, so the same port is free at once.
    server.start(port, states.handler());
    // The recorder still holds the two states of the first start, so the restart is complete at
    // four. No stopped state comes between the two runs.
    EXPECT_EQ(states.waitFor(4), (States{LocalAPIState::starting(), LocalAPIState::running(port),
                                         LocalAPIState::starting(), LocalAPIState::running(port)}));
    EXPECT_EQ(loopback::exchange(port, "GET /again HTTP/1.1\r\n\r\n"), echoed("GET", "/again"));
  }
}

TEST(LocalHTTPServer, FailsWithoutADescriptorWhenThePortIsTaken) {
  const FileDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback::address(0);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the system pick a free port; getsockname below then writes the chosen
  // number into address.
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr *>(&address), length), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  ::getsockname(holder.get(), reinterpret_cast<sockaddr *>(&address), &length);

  StateRecorder states;
  LocalHTTPServer server(echoHandler);
  // Counted with the holder open and before the start, so an equal count afterwards means that the
  // failed start left no socket behind.
  const std::size_t descriptors = loopback::openDescriptorCount();
  server.start(ntohs(address.sin_port), states.handler());
  EXPECT_EQ(states.waitFor(2),
            (States{LocalAPIState::starting(),
                    LocalAPIState::failed("Address already in use", EADDRINUSE)}));
  EXPECT_EQ(loopback::openDescriptorCount(), descriptors);
}

TEST(LocalHTTPServer, RefusesConnectionsOnceStopped) {
  StateRecorder states;
  LocalHTTPServer server(echoHandler);
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  server.stop();
  // The stopped state is awaited before connecting, so the result does not depend on whether stop
  // returns before the listener is closed.
  EXPECT_EQ(states.waitFor(3).back(), LocalAPIState::stopped());
  const FileDescriptor client = loopback::makeClientSocket();
  // connectSocket gives the errno value, with 0 for success.
  EXPECT_EQ(loopback::connectSocket(client.get(), port), ECONNREFUSED);
}

std::vector<std::string> oneByteAtATime(const std::string &bytes) {
  std::vector<std::string> pieces;
  for (const char c : bytes) {
    // Builds a string from one copy of c.
    pieces.emplace_back(1, c);
  }
  return pieces;
}

TEST(LocalHTTPServer, AnswersWhatArrivesOnTheWire) {
  const struct {
    const char *name;
    std::vector<std::string> pieces;
    // When true, the client shuts down its sending side after the last piece. The server then sees
    // the end of the input but can still send its answer.
    bool halfClose;
    std::string expected;
  } cases[] = {
      {"one byte at a time", oneByteAtATime("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"), false,
       echoed("GET", "/one")},
      {"in pieces",
       {"POST /p HTTP/1.1\r\nContent-Len", "gth: 3\r\n\r\nab", "c"},
       false,
       echoed("POST", "/p", "abc")},
      {"two requests back to back",
       {"GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"},
       false,
       echoed("GET", "/first")},
      {"declared body over the limit, refused before it is sent",
       {"POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
       false,
       LocalAPIConnection::badRequest("Request body is too large.")},
      {"header block without its end over the limit",
       {std::string(32'769, 'h')},
       false,
       LocalAPIConnection::badRequest("Malformed HTTP request.")},
      {"chunked body",
       {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       false,
       LocalAPIConnection::badRequest("Chunked requests are not supported.")},
      {"half-close after a complete request",
       {"GET /half HTTP/1.1\r\n\r\n"},
       true,
       echoed("GET", "/half")},
      {"half-close before the request is complete",
       {"GET /half HTTP/1.1\r\n"},
       true,
       LocalAPIConnection::badRequest("Malformed HTTP request.")},
  };
  StateRecorder states;
  LocalHTTPServer server(echoHandler);
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  for (const auto &c : cases) {
    const FileDescriptor client = loopback::connectTo(port);
    // Without this option the kernel may hold a small piece back until earlier data is
    // acknowledged. Even with it, the server may find several pieces in one read.
    const int noDelay = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    for (const std::string &piece : c.pieces) {
      loopback::sendAll(client.get(), piece);
    }
    if (c.halfClose) {
      ::shutdown(client.get(), SHUT_WR);
    }
    // In the back-to-back row only the first echo is expected: the server answers one request and
    // closes, so nothing of /second may follow.
    EXPECT_EQ(loopback::receiveAll(client.get()), c.expected) << c.name;
  }
}

TEST(LocalHTTPServer, ClosesAStalledClientAfterTheIdleTimeout) {
  StateRecorder states;
  LocalHTTPServer server(echoHandler, {.idleTimeout = 50ms});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  // One client sends nothing and the other stops inside the request line. Both are closed without
  // an answer, not even a 400.
  for (const char *sent : {"", "GET /stalled HT"}) {
    const FileDescriptor client = loopback::connectTo(port);
    loopback::sendAll(client.get(), sent);
    EXPECT_EQ(loopback::receiveAll(client.get()), "") << '"' << sent << '"';
  }
}

TEST(LocalHTTPServer, ClosesAReaderThatStallsAfterTheWriteTimeout) {
  // 16 MiB is far more than the small receive buffer takes, so the server's writing has to stall
  // while the client does not read.
  const std::string body(16 << 20, 'w');
  const Gate answering;
  StateRecorder states;
  LocalHTTPServer server(
      [body, answering](LocalHTTPRequest, LocalAPIResponder respond) {
        answering.open();
        respond(LocalHTTPResponse{200, "OK", "application/octet-stream", body});
      },
      {.writeTimeout = 100ms});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  const std::size_t descriptors = loopback::openDescriptorCount();

  const FileDescriptor client = loopback::makeClientSocket();
  // Set before connecting, so that the small receive window applies from the start of the
  // connection.
  const int smallBuffer = 4096;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  ASSERT_EQ(loopback::connectSocket(client.get(), port), 0);
  loopback::sendAll(client.get(), "GET /large HTTP/1.1\r\n\r\n");
  // The client's own socket already makes descriptors + 1, so without this wait the check below
  // could pass before the server had even accepted the connection.
  ASSERT_TRUE(answering.wait());
  // The client reads nothing; the server gives up and closes its side.
  EXPECT_TRUE(
      loopback::eventually([&] { return loopback::openDescriptorCount() == descriptors + 1; }));
  const auto received = loopback::receiveAll(client.get());
  ASSERT_TRUE(received.has_value());
  // A full answer would be longer than the body, since the head comes on top, so fewer bytes prove
  // that it was cut short.
  EXPECT_LT(received->size(), body.size());
}

TEST(LocalHTTPServer, SurvivesWritingToAPeerThatHasGone) {
  const Gate arrived;
  const Gate release;
  StateRecorder states;
  // The handler captures copies of the gates, yet a copy and its original act on the same gate.
  // That is how the test and the handler's thread wait for each other.
  LocalHTTPServer server([arrived, release](LocalHTTPRequest, LocalAPIResponder respond) {
    arrived.open();
    release.wait();
    respond(LocalHTTPResponse{200, "OK", "application/octet-stream", std::string(4 << 20, 'x')});
  });
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  const std::size_t descriptors = loopback::openDescriptorCount();
  {
    // This socket closes at the end of the block, while the handler is still held at release, so
    // the response is written after the client has gone.
    const FileDescriptor client = loopback::connectTo(port);
    loopback::sendAll(client.get(), "GET /gone HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(arrived.wait());
  }
  // Writing to the closed peer fails with EPIPE, which without MSG_NOSIGNAL kills the process.
  release.open();
  // The count dates from before the client connected, so reaching it again means that the server
  // has closed its side as well.
  EXPECT_TRUE(loopback::eventually([&] { return loopback::openDescriptorCount() == descriptors; }));
}

TEST(LocalHTTPServer, AnswersOtherRequestsWhileOneWaitsForItsHandler) {
  const Gate slowArrived;
  const Gate release;
  StateRecorder states;
  LocalHTTPServer server(
      [slowArrived, release](LocalHTTPRequest request, LocalAPIResponder respond) {
        if (request.path == "/slow") {
          slowArrived.open();
          release.wait();
        }
        respond(echo(request.method, request.path));
      });
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);

  // Written by the client thread and read only after join, so it needs no lock.
  std::optional<std::string> slowAnswer;
  std::thread slowClient(
      [&] { slowAnswer = loopback::exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
  // From here on /slow is inside its handler, so the answer to /health shows that one waiting
  // handler does not block other requests.
  ASSERT_TRUE(slowArrived.wait());
  EXPECT_EQ(loopback::exchange(port, "GET /health HTTP/1.1\r\n\r\n"), echoed("GET", "/health"));
  // Switching the server off does not drop the request in flight.
  server.stop();
  EXPECT_EQ(states.waitFor(3).back(), LocalAPIState::stopped());
  // Released only after the stopped state has been seen, so the slow answer is certain to be
  // produced after the stop.
  release.open();
  slowClient.join();
  EXPECT_EQ(slowAnswer, echoed("GET", "/slow"));
}

TEST(LocalHTTPServer, StreamsAFileBodyExactly) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("talvoro-stream-" + std::to_string(::getpid()));
  // The odd length is no multiple of an even block size, so a copy in such blocks has to end with
  // a short one.
  std::string contents(3'000'007, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // i * 7 alone repeats every 256 bytes and would hide swapped blocks. The second term moves the
    // pattern on by one every 64 KiB: offset 0 holds 0 and offset 65,536 holds 1.
    contents[i] = static_cast<char>(i * 7 + i / 65'536);
  }
  std::ofstream(file, std::ios::binary) << contents;

  StateRecorder states;
  LocalHTTPServer server([file](LocalHTTPRequest, LocalAPIResponder respond) {
    respond(LocalHTTPFileResponse::open(200, "OK", "audio/wav", file));
  });
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  EXPECT_EQ(loopback::exchange(port, "GET /take HTTP/1.1\r\n\r\n"),
            (LocalHTTPResponse{200, "OK", "audio/wav", contents}.serialized()));
  std::filesystem::remove(file);
}

// Sends `head`, then one more byte every few milliseconds, until the server closes the
// connection or the trickle is stopped.
class Trickle {
public:
  Trickle(std::uint16_t port, std::string head)
      : client_(loopback::connectTo(port))
      , thread_([this, head = std::move(head)] {
        loopback::sendAll(client_.get(), head);
        // Once the server has closed, a later send fails and ends the loop. MSG_NOSIGNAL turns
        // that failure into a return value instead of a SIGPIPE.
        while (!stopped_ && ::send(client_.get(), "a", 1, MSG_NOSIGNAL) == 1) {
          std::this_thread::sleep_for(5ms);
        }
      }) {}
  ~Trickle() {
    // Must come before join, which would otherwise wait until the server closed the connection.
    stopped_ = true;
    thread_.join();
  }

  // The descriptor still belongs to this object. Tests read from it while the thread goes on
  // sending.
  int socket() const { return client_.get(); }

private:
  const FileDescriptor client_;
  std::atomic<bool> stopped_{false};
  // Declared last because members are initialised in the order of their declaration, and the
  // thread uses client_ and stopped_ as soon as it starts.
  std::thread thread_;
};

TEST(LocalHTTPServer, ClosesARequestStillTricklingInAtItsDeadline) {
  StateRecorder states;
  LocalHTTPServer server(echoHandler,
                         {.requestHeadTimeout = 100ms, .minimumBodyBytesPerSecond = 100'000});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  // Every byte comes well within the idle time-out; only the request's deadline ends it.
  for (const char *head : {"GET /slow HTTP/1.1\r\nX-Padding: ",
                           "POST /slow HTTP/1.1\r\nContent-Length: 10000\r\n\r\n"}) {
    // For the POST, 10,000 bytes at 100,000 a second add 100 ms to the head's 100 ms. At about one
    // byte every 5 ms, only some 40 bytes arrive in that time, so the body cannot finish.
    const Trickle trickle(port, head);
    EXPECT_EQ(loopback::receiveAll(trickle.socket()), "") << head;
  }
}

TEST(LocalHTTPServer, GivesALongerBodyMoreTimeAndNeverLimitsTheHandler) {
  StateRecorder states;
  LocalHTTPServer server(
      [](LocalHTTPRequest request, LocalAPIResponder respond) {
        if (request.path == "/long") {
          // Three times the head's time-out, on a request without a body to earn more, so the
          // answer arrives only if the handler's time does not count.
          std::this_thread::sleep_for(300ms);
        }
        echoHandler(std::move(request), std::move(respond));
      },
      {.requestHeadTimeout = 100ms, .minimumBodyBytesPerSecond = 100});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);

  // 500 bytes at 100 a second earn five seconds beyond the head's deadline.
  const FileDescriptor client = loopback::connectTo(port);
  loopback::sendAll(client.get(), "POST /body HTTP/1.1\r\nContent-Length: 500\r\n\r\n");
  // The pause outlasts the 100 ms for the head, so a server that gave the body no extra time would
  // already have closed the connection.
  std::this_thread::sleep_for(300ms);
  loopback::sendAll(client.get(), std::string(500, 'b'));
  EXPECT_EQ(loopback::receiveAll(client.get()), echoed("POST", "/body", std::string(500, 'b')));

  EXPECT_EQ(loopback::exchange(port, "GET /long HTTP/1.1\r\n\r\n"), echoed("GET", "/long"));
}

TEST(LocalHTTPServer, AnswersAFreshRequestWhileTricklingClientsHoldEveryConnection) {
  constexpr std::size_t cap = 8;
  StateRecorder states;
  LocalHTTPServer server(echoHandler, {.maximumConnections = cap});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  // Held by pointer because a Trickle cannot be moved: its atomic flag forbids it, and its thread
  // keeps using this.
  std::vector<std::unique_ptr<Trickle>> flood;
  // With a cap of 8 this makes 20 clients, 12 more than the server may hold at once.
  for (std::size_t i = 0; i < 2 * cap + 4; ++i) {
    flood.push_back(std::make_unique<Trickle>(port, "GET /slow HTTP/1.1\r\nX-Padding: "));
  }
  EXPECT_EQ(loopback::exchange(port, "GET /fresh HTTP/1.1\r\n\r\n"), echoed("GET", "/fresh"));
  // The oldest made room; the newest is still sending its request.
  EXPECT_EQ(loopback::receiveAll(flood.front()->socket()), "");
  char byte = 0;
  // On an open connection with nothing to read, MSG_DONTWAIT makes recv return -1 at once; an
  // orderly close by the server would give 0.
  EXPECT_EQ(::recv(flood.back()->socket(), &byte, 1, MSG_DONTWAIT), -1);
}

TEST(LocalHTTPServer, HoldsFurtherClientsBackWhileEveryConnectionAwaitsItsHandler) {
  const Gate busyArrived;
  const Gate release;
  StateRecorder states;
  LocalHTTPServer server(
      [busyArrived, release](LocalHTTPRequest request, LocalAPIResponder respond) {
        if (request.path == "/busy") {
          busyArrived.open();
          release.wait();
        }
        respond(echo(request.method, request.path));
      },
      {.maximumConnections = 1});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  // With a maximum of one, this connection fills the server. Its request is already with the
  // handler, so it is not closed to make room as the trickling clients are.
  const FileDescriptor busy = loopback::connectTo(port);
  loopback::sendAll(busy.get(), "GET /busy HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(busyArrived.wait());
  // The server waits with the listener left out.
  ASSERT_TRUE(loopback::eventually([&] { return server.holdsClientsBack(); }));
  const std::size_t descriptors = loopback::openDescriptorCount();
  // Connecting succeeds even though the server does not accept, because the kernel completes the
  // handshake for connections in the listen backlog.
  const FileDescriptor waiting = loopback::connectTo(port);
  loopback::sendAll(waiting.get(), "GET /waiting HTTP/1.1\r\n\r\n");
  // Only the client's own socket is new: the server has not accepted it.
  EXPECT_EQ(loopback::openDescriptorCount(), descriptors + 1);
  EXPECT_TRUE(server.holdsClientsBack());
  // Once /busy is answered its connection ends, and the place goes to the waiting client, whose
  // request has been sitting in the socket.
  release.open();
  EXPECT_EQ(loopback::receiveAll(busy.get()), echoed("GET", "/busy"));
  EXPECT_EQ(loopback::receiveAll(waiting.get()), echoed("GET", "/waiting"));
}

TEST(LocalHTTPServer, RestsAndReportsOnceWhenDescriptorsRunOut) {
  StateRecorder states;
  LocalHTTPServer server(echoHandler, {.acceptRetryDelay = 10ms});
  const std::uint16_t port = startOn(server, states);
  ASSERT_NE(port, 0);
  // Made before the limit is lowered, since no socket could be opened afterwards.
  const FileDescriptor client = loopback::makeClientSocket();

  // Every descriptor number the process may use is taken from here on.
  const int lowestFree = ::dup(client.get());
  ::close(lowestFree);
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  // Only the soft limit changes. The hard limit is kept, so the original can be restored without
  // special rights.
  rlimit exhausted = original;
  // dup returns the lowest free number, so every number below it is in use. If it returned 12, a
  // limit of 12 would allow only 0 to 11, and the next accept would fail with EMFILE.
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  // The result is kept and asserted further down, because an ASSERT that failed here would leave
  // the test with the limit still lowered.
  const int connected = loopback::connectSocket(client.get(), port);
  loopback::sendAll(client.get(), "GET /late HTTP/1.1\r\n\r\n");
  const States failed = states.waitFor(3);
  // Waits for three failed accepts while the limit is still low, which shows that the server goes
  // on trying after the first failure.
  const bool retried = loopback::eventually([&] { return server.failedAccepts() >= 3; });
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_TRUE(retried) << "several retries, all failing";

  ASSERT_EQ(connected, 0);
  EXPECT_EQ(failed.back(), LocalAPIState::failed("Too many open files", EMFILE));
  // The connection stayed in the backlog all along, so a retry accepts it once descriptors are
  // available and its request is answered.
  EXPECT_EQ(loopback::receiveAll(client.get()), echoed("GET", "/late"));
  // Several accepts failed, yet the states are still starting, running and one failed: neither the
  // repeats nor the recovery added another.
  EXPECT_EQ(states.waitFor(3).size(), 3u);
}

} // namespace

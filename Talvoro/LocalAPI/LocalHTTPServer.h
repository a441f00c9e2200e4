#pragma once

#include "Talvoro/LocalAPI/FileDescriptor.h"
#include "Talvoro/LocalAPI/LocalAPIConnection.h"
#include "Talvoro/LocalAPI/LocalAPIState.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The HTTP/1.1 transport of the local API on 127.0.0.1, one request per connection; what it
// answers is up to its request handler (LocalAPIServer routes). One I/O thread plays the server's
// serial queue: it runs start and stop, accepts, reads and reports the state. Each complete
// request goes to the request handler on a worker thread, and each response is written from a
// worker with blocking sends, so neither a slow handler nor a slow reader holds up the others.
class LocalHTTPServer {
public:
  using StateHandler = std::function<void(const LocalAPIState &state)>;

  // Bounds that keep stalled clients, or too many, from holding the server.
  struct Limits {
    // A connection whose request is incomplete and that sends nothing for this long is closed
    // without a response.
    std::chrono::milliseconds idleTimeout{30'000};
    // However its bytes trickle in, a request must have arrived whole by this long after its
    // first byte, plus the time its declared body takes at the minimum rate below; else the
    // connection is closed without a response. Waiting for the handler is not counted.
    std::chrono::milliseconds requestHeadTimeout{10'000};
    std::size_t minimumBodyBytesPerSecond = 16'384; // positive
    // A send that makes no progress for this long ends the response and closes the connection.
    std::chrono::milliseconds writeTimeout{30'000};
    // Open connections at most, including those waiting for their handler. At the cap a new
    // client takes the place of the oldest connection whose request is still incomplete; when
    // every one is waiting for its handler, further clients wait until one closes.
    std::size_t maximumConnections = 256;
    // After accepting fails (descriptors running out), accepting rests this long.
    std::chrono::milliseconds acceptRetryDelay{250};
  };

  // Starts the I/O thread; nothing listens until start. Throws std::system_error.
  explicit LocalHTTPServer(LocalAPIRequestHandler handler);
  LocalHTTPServer(LocalAPIRequestHandler handler, Limits limits);
  // Stops the I/O thread and closes the listener and the connections still reading. Requests
  // already handed to the handler keep their connections until answered.
  ~LocalHTTPServer();
  LocalHTTPServer(const LocalHTTPServer &) = delete;
  LocalHTTPServer &operator=(const LocalHTTPServer &) = delete;

  // Returns at once. On the I/O thread: closes any current listener (without a stopped report),
  // reports starting to `stateHandler`, then listens on 127.0.0.1:port (0 lets the system choose)
  // and reports running with the bound port, or failed with the system's description.
  void start(std::uint16_t port, StateHandler stateHandler);
  // Returns at once. On the I/O thread: closes the listener, reports stopped and drops the state
  // handler. Open connections still finish their requests.
  void stop();

  // For tests, what the I/O thread does: whether it waits without accepting because every
  // connection awaits its handler, and how many accepts have failed.
  bool holdsClientsBack() const { return holdsClientsBack_.load(); }
  std::uint64_t failedAccepts() const { return failedAccepts_.load(); }

private:
  static std::pair<FileDescriptor, std::uint16_t> makeLoopbackSocket(std::uint16_t port);
  void run();
  void post(std::function<void()> work);
  bool runPosted();
  void startLocked(std::uint16_t port, StateHandler stateHandler);
  void stopLocked(bool notify);
  bool isAccepting(std::chrono::steady_clock::time_point now) const;
  void acceptConnections();
  void makeRoomForConnection();
  std::chrono::steady_clock::time_point readDeadline(const LocalAPIConnection &connection) const;
  void receiveAndExpire(std::span<const pollfd> polled, std::chrono::steady_clock::time_point now);
  int pollTimeout(std::chrono::steady_clock::time_point now) const;
  void report(const LocalAPIState &state) const;

  const Limits limits_;
  const std::shared_ptr<LocalAPIConnectionContext> context_;

  // Touched on the I/O thread only.
  FileDescriptor listeningSocket_;
  StateHandler stateHandler_;
  std::vector<std::shared_ptr<LocalAPIConnection>> reading_; // oldest first
  bool acceptFailing_ = false;
  std::chrono::steady_clock::time_point acceptRestsUntil_;
  std::atomic<bool> holdsClientsBack_{false};
  std::atomic<std::uint64_t> failedAccepts_{0};

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_; // guarded by mutex_
  bool quitting_ = false;                     // guarded by mutex_
  std::thread thread_;
};

/*
 * Runs a loopback listener and the reading side of its connections on one thread. start and stop
 * only queue work and wake that thread through an eventfd; run carries it out between polls, so
 * the code here touches the listener, the state handler and the reading list on that thread alone,
 * without a lock. The mutex guards the queue and the quit flag. A connection stays in reading_
 * until receive returns false, its deadline passes or it is evicted at the cap. Destruction runs
 * the work still queued, then joins the thread.
 */
#include "Talvoro/LocalAPI/LocalHTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <span>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int listenBacklog = 16;

[[noreturn]] void throwSystemError(int error) {
  throw std::system_error(error, std::generic_category());
}

} // namespace

LocalHTTPServer::LocalHTTPServer(LocalAPIRequestHandler handler)
    : LocalHTTPServer(std::move(handler), Limits{}) {}

LocalHTTPServer::LocalHTTPServer(LocalAPIRequestHandler handler, Limits limits)
    : limits_(limits)
    , context_(std::make_shared<LocalAPIConnectionContext>()) {
  context_->handler = std::move(handler);
  context_->writeTimeout = limits.writeTimeout;
  context_->wakeup.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!context_->wakeup.isOpen()) {
    throwSystemError(errno);
  }
  // Started last, since run uses the context and the wake-up descriptor at once.
  thread_ = std::thread([this] { run(); });
}

LocalHTTPServer::~LocalHTTPServer() {
  {
    const std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  context_->wake();
  thread_.join();
}

void LocalHTTPServer::start(std::uint16_t port, StateHandler stateHandler) {
  post([this, port, stateHandler = std::move(stateHandler)]() mutable {
    startLocked(port, std::move(stateHandler));
  });
}

void LocalHTTPServer::stop() {
  post([this] { stopLocked(true); });
}

void LocalHTTPServer::post(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  // Follows the push: waking first could let the thread drain the signal, find no work and sleep
  // with the item queued.
  context_->wake();
}

void LocalHTTPServer::startLocked(std::uint16_t port, StateHandler stateHandler) {
  stopLocked(false);
  stateHandler_ = std::move(stateHandler);
  report(LocalAPIState::starting());
  try {
    auto [socket, boundPort] = makeLoopbackSocket(port);
    listeningSocket_ = std::move(socket);
    report(LocalAPIState::running(boundPort));
  } catch (const std::system_error &error) {
    report(LocalAPIState::failed(error.code().message(), error.code().value()));
  }
}

// Closes the listener at once rather than later, so that a start right after can bind the same
// port again.
void LocalHTTPServer::stopLocked(bool notify) {
  listeningSocket_.reset();
  acceptFailing_ = false;
  acceptRestsUntil_ = {};
  if (notify) {
    report(LocalAPIState::stopped());
  }
  // Cleared only after the report, which goes through it. Connections still being read are not
  // touched by a stop.
  stateHandler_ = nullptr;
}

// IPv4 loopback only: the API must never be reachable from another machine.
std::pair<FileDescriptor, std::uint16_t> LocalHTTPServer::makeLoopbackSocket(std::uint16_t port) {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) {
    throwSystemError(errno);
  }
  const int one = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throwSystemError(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), listenBacklog) != 0) {
    throwSystemError(errno);
  }
  // acceptConnections loops until EAGAIN, so a blocking listener would stall the thread once no
  // client is waiting.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throwSystemError(errno);
  }
  // Port 0 makes the kernel choose one, and getsockname tells which.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
    throwSystemError(errno);
  }
  return {std::move(socket), ntohs(bound.sin_port)};
}

void LocalHTTPServer::run() {
  std::vector<pollfd> polled;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool accepting = isAccepting(now);
    holdsClientsBack_ = !accepting && listeningSocket_.isOpen() && now >= acceptRestsUntil_;
    // Slot 0 is the wake-up and slot 1 the listener, if it is polled; the connections follow in
    // the order of reading_.
    polled.assign(1, pollfd{context_->wakeup.get(), POLLIN, 0});
    if (accepting) {
      polled.push_back({listeningSocket_.get(), POLLIN, 0});
    }
    for (const auto &connection : reading_) {
      polled.push_back({connection->socket(), POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), pollTimeout(Clock::now())) < 0) {
      // After a failed poll, such as one cut short by a signal, the results mean nothing; cleared,
      // they leave only the deadlines to act on.
      for (pollfd &entry : polled) {
        entry.revents = 0;
      }
    }

    // Comes before accepting, which may evict the front of reading_ and shift it against the poll
    // results. Posted work comes last because it can replace the listener that polled[1] refers
    // to.
    receiveAndExpire(std::span<const pollfd>(polled).subspan(accepting ? 2 : 1), Clock::now());
    if (accepting && polled[1].revents != 0) {
      acceptConnections();
    }
    if (polled[0].revents != 0 && !runPosted()) {
      return;
    }
  }
}

// Runs the work posted since the last wake-up; false once the server is being destroyed.
bool LocalHTTPServer::runPosted() {
  // One read resets the eventfd counter however many wake-ups it holds. It precedes the swap, so
  // an item posted after the swap signals again rather than being lost.
  std::uint64_t signals = 0;
  if (::read(context_->wakeup.get(), &signals, sizeof signals) < 0) {
    // Nothing was pending: another wake-up was drained first.
  }
  std::vector<std::function<void()>> work;
  bool quitting = false;
  {
    const std::lock_guard lock(mutex_);
    // Swapped out so that the items run without the mutex; a state handler may then call start or
    // stop without deadlock.
    work.swap(posted_);
    quitting = quitting_;
  }
  for (const auto &item : work) {
    item();
  }
  return !quitting;
}

// At the cap it still accepts while some connection is reading, as that one can be evicted. With a
// cap of 4, four open and none reading leaves new clients in the listen queue.
bool LocalHTTPServer::isAccepting(Clock::time_point now) const {
  return listeningSocket_.isOpen() && now >= acceptRestsUntil_ &&
         (context_->openConnections.load() < limits_.maximumConnections || !reading_.empty());
}

// `polled` holds the poll results of the first connections of `reading_`, in order; those
// accepted since the poll follow them.
void LocalHTTPServer::receiveAndExpire(std::span<const pollfd> polled, Clock::time_point now) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < reading_.size(); ++i) {
    LocalAPIConnection &connection = *reading_[i];
    bool keep = i >= polled.size() || polled[i].revents == 0 || connection.receive();
    if (keep && now >= readDeadline(connection)) {
      connection.finish();
      keep = false;
    }
    // Closes gaps in order, as eviction takes the front as the oldest. With A, B, C and B dropped,
    // C finds kept at 1 and i at 2 and moves to slot 1; resize then cuts the list to 2.
    if (keep && kept++ != i) {
      reading_[kept - 1] = std::move(reading_[i]);
    }
  }
  reading_.resize(kept);
}

void LocalHTTPServer::acceptConnections() {
  while (isAccepting(Clock::now())) {
    const int client =
        ::accept4(listeningSocket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      acceptFailing_ = false;
      makeRoomForConnection();
      reading_.push_back(std::make_shared<LocalAPIConnection>(FileDescriptor(client), context_));
      continue;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return;
    }
    // With descriptors run out the listener stays readable: rest instead of spinning, and report
    // the failure once rather than on every retry.
    ++failedAccepts_;
    acceptRestsUntil_ = Clock::now() + limits_.acceptRetryDelay;
    if (!acceptFailing_) {
      acceptFailing_ = true;
      report(LocalAPIState::failed(std::generic_category().message(error), error));
    }
    return;
  }
}

// Clients that never finish their request must not keep others out: at the cap, the one that
// has held its connection longest without finishing goes.
void LocalHTTPServer::makeRoomForConnection() {
  if (context_->openConnections.load() < limits_.maximumConnections || reading_.empty()) {
    return;
  }
  reading_.front()->finish();
  reading_.erase(reading_.begin());
}

// The idle time-out, and the deadline of the whole request from its first byte, which no
// trickle of bytes can push back.
Clock::time_point LocalHTTPServer::readDeadline(const LocalAPIConnection &connection) const {
  const Clock::time_point idle = connection.lastReceived() + limits_.idleTimeout;
  const auto first = connection.firstReceived();
  if (!first) {
    return idle;
  }
  // A minimum rate of 1000 bytes per second grants a declared body of 5000 bytes 5000 * 1000 /
  // 1000 = 5000 ms on top of the head's time-out.
  const std::chrono::milliseconds bodyTime(static_cast<std::chrono::milliseconds::rep>(
      connection.declaredBodyLength() * 1000 / limits_.minimumBodyBytesPerSecond));
  return std::min(idle, *first + limits_.requestHeadTimeout + bodyTime);
}

int LocalHTTPServer::pollTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> deadline;
  const auto consider = [&](Clock::time_point candidate) {
    deadline = deadline ? std::min(*deadline, candidate) : candidate;
  };
  for (const auto &connection : reading_) {
    consider(readDeadline(*connection));
  }
  // A resting listener is not polled, so the end of its rest must wake the loop.
  if (listeningSocket_.isOpen() && acceptRestsUntil_ > now) {
    consider(acceptRestsUntil_);
  }
  if (!deadline) {
    return -1;
  }
  // Rounded up, as 0.4 ms cut to 0 would spin until the deadline; a deadline already past clamps
  // to 0.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::clamp<decltype(wait)>(wait, 0, INT_MAX));
}

// Runs the handler on the server's thread, so polling waits until it returns.
void LocalHTTPServer::report(const LocalAPIState &state) const {
  if (stateHandler_) {
    stateHandler_(state);
  }
}

#include "Talvoro/LocalAPI/LocalAPIConnection.h"

#include "Talvoro/LocalAPI/LocalAPIJSON.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t chunkBytes = 65'536;

// Runs `work` on a thread of its own. False when no thread can be started; `work` is then dropped.
template <class Work> bool runOnWorker(Work work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

} // namespace

LocalAPIResponder::LocalAPIResponder(std::shared_ptr<LocalAPIConnection> connection)
    : connection_(std::move(connection)) {}

void LocalAPIResponder::operator()(LocalHTTPResponse response) const {
  connection_->send(response.serialized());
}

void LocalAPIResponder::operator()(LocalHTTPFileResponse response) const {
  connection_->send(std::move(response));
}

void LocalAPIConnectionContext::wake() const {
  const std::uint64_t one = 1;
  if (::write(wakeup.get(), &one, sizeof one) < 0) {
    // Only a saturated counter fails, and then the I/O thread is due to wake anyway.
  }
}

LocalAPIConnection::LocalAPIConnection(FileDescriptor socket,
                                       std::shared_ptr<LocalAPIConnectionContext> context)
    : socket_(std::move(socket))
    , context_(std::move(context))
    , lastReceived_(std::chrono::steady_clock::now()) {
  context_->openConnections.fetch_add(1);
}

LocalAPIConnection::~LocalAPIConnection() {
  finish();
}

std::string LocalAPIConnection::badRequest(std::string_view message) {
  const std::string body = LocalAPIJSON::write(LocalAPIJSON::errorObject(message));
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool LocalAPIConnection::receive() {
  if (didRespond_ || !socket_.isOpen()) {
    return false;
  }
  std::array<char, chunkBytes> chunk;
  for (;;) {
    const ssize_t count = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
    if (count > 0) {
      buffer_.append(chunk.data(), static_cast<std::size_t>(count));
      lastReceived_ = std::chrono::steady_clock::now();
      if (!firstReceived_) {
        firstReceived_ = lastReceived_;
      }
      // Checked after every read, so a client that keeps the socket readable cannot make the
      // buffer grow past the limit within one pass.
      if (buffer_.size() > maximumBufferBytes) {
        answerBadRequest("Request body is too large.");
        return false;
      }
    } else if (count == 0) {
      return actOnBuffer(true);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return actOnBuffer(false);
    } else if (errno != EINTR) {
      finish();
      return false;
    }
  }
}

// Parses before acting on the end of stream, so a client that half-closes right after a complete
// request still gets its answer.
bool LocalAPIConnection::actOnBuffer(bool endOfStream) {
  try {
    LocalHTTPRequestParseResult result = LocalHTTPRequestParser::parse(buffer_);
    if (result.isComplete()) {
      handOver(std::move(*result.request));
      return false;
    }
    if (!endOfStream) {
      declaredBodyLength_ = result.declaredBodyLength;
      return true;
    }
    answerBadRequest("Malformed HTTP request.");
  } catch (const LocalHTTPRequestParserError &error) {
    answerBadRequest(error.what());
  }
  return false;
}

void LocalAPIConnection::handOver(LocalHTTPRequest request) {
  didRespond_ = true;
  std::string().swap(buffer_);
  const bool started =
      runOnWorker([connection = shared_from_this(), request = std::move(request)]() mutable {
        const std::shared_ptr<LocalAPIConnectionContext> context = connection->context_;
        context->handler(std::move(request), LocalAPIResponder(std::move(connection)));
      });
  if (!started) {
    finish();
  }
}

void LocalAPIConnection::answerBadRequest(std::string_view message) {
  didRespond_ = true;
  std::string().swap(buffer_);
  send(badRequest(message));
}

void LocalAPIConnection::send(std::string bytes) {
  writeOnWorker(
      [bytes = std::move(bytes)](LocalAPIConnection &connection) { connection.write(bytes); });
}

void LocalAPIConnection::send(LocalHTTPFileResponse response) {
  writeOnWorker([response = std::move(response)](LocalAPIConnection &connection) {
    if (connection.write(response.serializedHead())) {
      connection.writeFile(response);
    }
  });
}

template <class Writing> void LocalAPIConnection::writeOnWorker(Writing writing) {
  if (didWrite_.exchange(true) || !socket_.isOpen()) {
    return;
  }
  const bool started =
      runOnWorker([connection = shared_from_this(), writing = std::move(writing)]() mutable {
        if (connection->makeSendsBlocking()) {
          writing(*connection);
        }
        connection->finish();
      });
  if (!started) {
    finish();
  }
}

// Sends block from here on, each for at most the write time-out, so a reader that stalls cannot
// hold a worker and a descriptor for ever.
bool LocalAPIConnection::makeSendsBlocking() {
  const int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return false;
  }
  const auto seconds = std::chrono::floor<std::chrono::seconds>(context_->writeTimeout);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(context_->writeTimeout - seconds);
  const timeval timeout{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>(micros.count())};
  return ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

// MSG_NOSIGNAL on every send: a peer that went away must fail the send, not raise SIGPIPE.
bool LocalAPIConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// A file that shrinks or fails to read ends the response short; the close tells the client.
void LocalAPIConnection::writeFile(const LocalHTTPFileResponse &response) {
  std::vector<char> chunk(chunkBytes);
  for (std::uint64_t offset = 0; offset < response.length;) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), response.length - offset));
    const ssize_t count =
        ::pread(response.file.get(), chunk.data(), wanted, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0 || !write({chunk.data(), static_cast<std::size_t>(count)})) {
      return;
    }
    offset += static_cast<std::uint64_t>(count);
  }
}

void LocalAPIConnection::finish() {
  if (!socket_.isOpen()) {
    return;
  }
  ::shutdown(socket_.get(), SHUT_RDWR);
  socket_.reset();
  context_->openConnections.fetch_sub(1);
  context_->wake();
}

#pragma once

#include "Talvoro/LocalAPI/FileDescriptor.h"
#include "Talvoro/LocalAPI/LocalHTTPRequestParser.h"
#include "Talvoro/LocalAPI/LocalHTTPResponse.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class LocalAPIConnection;

// Writes the one response to a request that was handed to the request handler. Copies share the
// connection and may be called from any thread: the first call writes, on a worker thread of its
// own, and later calls do nothing. When every copy is dropped unanswered the connection closes
// without a response.
class LocalAPIResponder {
public:
  explicit LocalAPIResponder(std::shared_ptr<LocalAPIConnection> connection);

  void operator()(LocalHTTPResponse response) const;
  void operator()(LocalHTTPFileResponse response) const;

private:
  std::shared_ptr<LocalAPIConnection> connection_;
};

// Answers one complete request. Runs on a worker thread of its own; calls `respond` once, before
// returning or later from any thread. Must not throw.
using LocalAPIRequestHandler =
    std::function<void(LocalHTTPRequest request, LocalAPIResponder respond)>;

// What a server shares with every connection it accepted; connections keep it alive, so they may
// outlive the server.
struct LocalAPIConnectionContext {
  LocalAPIRequestHandler handler;
  std::chrono::milliseconds writeTimeout{0};
  // Connections from accept to close, including those waiting for their handler.
  std::atomic<std::size_t> openConnections{0};
  // The server's I/O thread wakes when this eventfd is signalled.
  FileDescriptor wakeup;

  void wake() const;
};

// One accepted client: reads until a complete request is buffered, hands it to the handler,
// writes the response with blocking sends and closes. The server's I/O thread does the reading;
// after the hand-over only the handler and then the writing worker use the connection, one after
// the other.
class LocalAPIConnection : public std::enable_shared_from_this<LocalAPIConnection> {
public:
  // Bytes a connection buffers at most: a full header block and a full body.
  static constexpr std::size_t maximumBufferBytes =
      LocalHTTPRequestParser::maximumHeaderBytes + LocalHTTPRequestParser::maximumBodyBytes;

  // `socket` is a non-blocking accepted client; the connection counts itself open.
  LocalAPIConnection(FileDescriptor socket, std::shared_ptr<LocalAPIConnectionContext> context);
  ~LocalAPIConnection();

  // The complete bytes of the 400 sent when a request cannot be parsed: three header lines and
  // the error object with `message`.
  static std::string badRequest(std::string_view message);

  // -1 once closed.
  int socket() const { return socket_.get(); }
  // When the last bytes arrived (the accept, before any).
  std::chrono::steady_clock::time_point lastReceived() const { return lastReceived_; }
  // When the first bytes arrived; none before.
  std::optional<std::chrono::steady_clock::time_point> firstReceived() const {
    return firstReceived_;
  }
  // The body length the request's head declared, once the whole head is buffered; else 0.
  std::size_t declaredBodyLength() const { return declaredBodyLength_; }

  // On the I/O thread, when the socket is readable: reads all that is available and acts on the
  // buffer. Returns false once the connection reads no more (request handed over, a 400 being
  // written, or closed).
  bool receive();

  // Writes the bytes, then the file's contents, from a worker thread, then closes. Only the first
  // call of either writes.
  void send(std::string bytes);
  void send(LocalHTTPFileResponse response);

  // Shuts the socket down in both directions and closes it; does nothing when already closed.
  void finish();

private:
  bool actOnBuffer(bool endOfStream);
  void handOver(LocalHTTPRequest request);
  void answerBadRequest(std::string_view message);
  template <class Writing> void writeOnWorker(Writing writing);
  bool makeSendsBlocking();
  bool write(std::string_view bytes);
  void writeFile(const LocalHTTPFileResponse &response);

  FileDescriptor socket_;
  std::shared_ptr<LocalAPIConnectionContext> context_;
  std::string buffer_;
  bool didRespond_ = false;
  std::atomic<bool> didWrite_{false};
  std::chrono::steady_clock::time_point lastReceived_;
  std::optional<std::chrono::steady_clock::time_point> firstReceived_;
  std::size_t declaredBodyLength_ = 0;
};

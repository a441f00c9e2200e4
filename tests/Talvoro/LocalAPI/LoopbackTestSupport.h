#pragma once

#include "Talvoro/LocalAPI/FileDescriptor.h"
#include "Talvoro/LocalAPI/LocalHTTPServer.h"
#include "tests/Support/HeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Helpers for tests that talk to a server over 127.0.0.1. Every wait is bounded, so a fault
// fails the test instead of hanging it.
namespace loopback {

inline constexpr std::chrono::seconds patience{10};

// A TCP socket whose receives give up after `patience`.
inline FileDescriptor makeClientSocket() {
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout{patience.count(), 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

// 0 on success, else the errno of connect.
inline int connectSocket(int socket, std::uint16_t port) {
  const sockaddr_in peer = address(port);
  return ::connect(socket, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0 ? 0 : errno;
}

// A connected client, or a closed descriptor when connecting failed.
inline FileDescriptor connectTo(std::uint16_t port) {
  FileDescriptor socket = makeClientSocket();
  if (connectSocket(socket.get(), port) != 0) {
    socket.reset();
  }
  return socket;
}

inline void sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

// Everything the peer sends until it closes the connection; none when `patience` runs out first.
inline std::optional<std::string> receiveAll(int socket) {
  std::string received;
  char chunk[65'536];
  for (;;) {
    const ssize_t count = ::recv(socket, chunk, sizeof chunk, 0);
    if (count > 0) {
      received.append(chunk, static_cast<std::size_t>(count));
    } else if (count == 0 || errno == ECONNRESET) {
      return received;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// Sends a request on a new connection and returns the whole answer.
inline std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  const FileDescriptor socket = connectTo(port);
  sendAll(socket.get(), request);
  return receiveAll(socket.get());
}

inline std::size_t openDescriptorCount() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Polls `condition` until it holds, for at most `patience`; returns whether it came to hold.
template <class Condition> bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A one-time signal between a test and its handlers. Copies share it, so a handler still
// waiting when a test has failed and returned stays safe.
class Gate {
public:
  void open() const { promise_->set_value(); }
  // Whether the gate opened within `patience`.
  bool wait() const { return future_.wait_for(patience) == std::future_status::ready; }

private:
  std::shared_ptr<std::promise<void>> promise_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> future_ = promise_->get_future().share();
};

// Collects the states a server reports. Must outlive the server.
class StateRecorder {
public:
  LocalHTTPServer::StateHandler handler() {
    return [this](const LocalAPIState &state) {
      const std::lock_guard lock(mutex_);
      states_.push_back(state);
      changed_.notify_all();
    };
  }

  // The states reported so far, once there are at least `count` (or after `patience`).
  std::vector<LocalAPIState> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return states_.size() >= count; });
    return states_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LocalAPIState> states_;
};

} // namespace loopback

inline void PrintTo(const LocalAPIState &state, std::ostream *out) {
  switch (state.kind) {
  case LocalAPIState::Kind::starting:
    *out << "starting";
    break;
  case LocalAPIState::Kind::running:
    *out << "running(" << state.port << ")";
    break;
  case LocalAPIState::Kind::failed:
    *out << "failed(" << state.message << ")";
    break;
  case LocalAPIState::Kind::stopped:
    *out << "stopped";
    break;
  }
}

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

inline sockaddr_in address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port of 127.0.0.1 that a socket of the test holds bound without listening, so no other
// program is given it: connecting to it is refused. A server that binds with SO_REUSEADDR, as
// ours does, may still take it over while the holder does not listen.
class HeldPort {
public:
  HeldPort()
      : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound = address(0);
    socklen_t length = sizeof bound;
    if (::bind(socket_, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
      port_ = ntohs(bound.sin_port);
    }
  }
  ~HeldPort() {
    if (socket_ >= 0) {
      ::close(socket_);
    }
  }
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;

  // 0 when no port could be bound.
  std::uint16_t port() const { return port_; }

private:
  int socket_;
  std::uint16_t port_ = 0;
};

} // namespace loopback

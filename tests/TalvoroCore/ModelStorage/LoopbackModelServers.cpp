#include "tests/TalvoroCore/ModelStorage/LoopbackModelServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A socket listening on 127.0.0.1 at a port the system chose.
int listenOnLoopback(int &port) {
  // Close-on-exec keeps the socket out of programs started meanwhile; the nginx child clears the
  // flag for its own listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the system for a free one; getsockname then writes the chosen
  // port back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    fail("listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string loopbackAddress(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// send may take only part of the bytes, so the view shrinks until nothing is left. MSG_NOSIGNAL
// turns a closed peer into a false result; without it SIGPIPE could end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) {
      return false;
    }
    bytes.remove_prefix(std::size_t(count));
  }
  return true;
}

// The caller owns the returned descriptor. A failed connection gives -1 and no exception, which
// the proxy answers with a 502.
int connectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without an event also end the relay, which limits how long an idle pair holds
    // the proxy's only thread.
    if (::poll(fds, 2, 10'000) <= 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also goes to recv, which hands over bytes still waiting or else ends
      // the relay with 0 or -1.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t count = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (count <= 0 || !sendAll(fds[1 - i].fd, {buffer, std::size_t(count)})) {
          return;
        }
      }
    }
  }
}

} // namespace

// Prepares a private prefix folder, starts nginx on a socket that already listens, and returns
// once the pid file exists. `root` is made absolute because nginx would resolve a relative one
// against its prefix.
NginxModelServer::NginxModelServer(const fs::path &root) {
  std::string pattern = (fs::temp_directory_path() / "talvoro-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("mkdtemp");
  }
  prefix_ = pattern;
  // The configuration puts its logs, pid file and temporary paths in these folders, and nginx does
  // not create such parents itself.
  for (const char *folder : {"logs", "tmp", "run"}) {
    fs::create_directories(prefix_ / folder);
  }
  // nginx takes over the listening socket (as in its binary upgrade), so no other program can
  // take the port between choosing it and serving on it.
  const int listener = listenOnLoopback(port_);
  // `daemon off` keeps nginx a direct child, so `pid_` is the process to signal and wait for.
  // Started as root, nginx would give its workers another user, who may lack access to the test's
  // folders; hence `user root`. The stream closes with this statement, before the fork.
  std::ofstream(prefix_ / "nginx.conf")
      << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
      << "daemon off;\npid run/nginx.pid;\nerror_log logs/error.log warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  default_type application/octet-stream;\n  access_log logs/access.log;\n"
      << "  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;\n"
      << "  fastcgi_temp_path tmp/fastcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root "
      << fs::absolute(root).string() << ";\n    location / { }\n  }\n}\n";
  const std::string prefix = prefix_.string() + "/";
  // nginx reads inherited sockets from this variable as numbers each ended by ";", such as
  // "NGINX=7;", and matches them to `listen` by their address. An entry already in the environment
  // is left out below.
  std::vector<std::string> environment = {"NGINX=" + std::to_string(listener) + ";"};
  for (char **variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).substr(0, 6) != "NGINX=") {
      environment.emplace_back(*variable);
    }
  }
  // These pointers lead into `environment`, which must not change before the exec. Building both
  // before the fork spares the child allocations, which could deadlock if another thread held the
  // allocator's lock.
  std::vector<char *> envp;
  for (std::string &variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  pid_ = ::fork();
  // The child clears close-on-exec on its own copy of the descriptor, so the socket survives into
  // nginx. If the exec fails, _exit leaves without running the parent's exit handlers or flushing
  // its buffers a second time.
  if (pid_ == 0) {
    ::fcntl(listener, F_SETFD, 0);
    const char *argv[] = {"nginx", "-p", prefix.c_str(), "-c", "nginx.conf", "-e", "stderr",
                          nullptr};
    ::execvpe("nginx", const_cast<char *const *>(argv), envp.data());
    ::_exit(127);
  }
  ::close(listener);
  if (pid_ < 0) {
    fail("fork");
  }
  // Ready in a few milliseconds, once it wrote its pid file; a dead nginx (bad configuration)
  // fails the test.
  for (int tries = 0; !fs::exists(prefix_ / "run" / "nginx.pid"); ++tries) {
    int status = 0;
    // 1000 waits of 5 ms allow about five seconds. WNOHANG checks without blocking, so a child
    // that has already ended, for example with 127 because nginx is not installed, is noticed at
    // the next try.
    if (tries == 1000 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("nginx did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

NginxModelServer::~NginxModelServer() {
  // kill with -1 would signal every process the user may reach, so only a real child gets here.
  // Waiting for its end keeps nginx from using the folder while it is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ignored;
  fs::remove_all(prefix_, ignored);
}

std::string NginxModelServer::address() const {
  return loopbackAddress(port_);
}

// Gives the replies in order whatever is requested, then 500 for each further request. `index`
// lives in the lambda, which runs only on the server thread, and so needs no lock.
ScriptedModelServer::ScriptedModelServer(std::vector<Reply> script)
    : ScriptedModelServer(
          [script = std::move(script), index = std::size_t(0)](const std::string &) mutable {
            return index < script.size() ? script[index++] : reply(500, {}, "");
          }) {}

// Members are initialised in the order the class declares them, so `thread_` has to come after all
// that serve() uses at once: the listener, the answer function, the mutex and the list of
// requests.
ScriptedModelServer::ScriptedModelServer(std::function<Reply(const std::string &)> answer)
    : answer_(std::move(answer))
    , listener_(listenOnLoopback(port_))
    , thread_([this] { serve(); }) {}

ScriptedModelServer::~ScriptedModelServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // Also waits for a connection in progress, which lasts until its client closes.
  thread_.join();
  ::close(listener_);
}

std::string ScriptedModelServer::address() const {
  return loopbackAddress(port_);
}

std::vector<std::string> ScriptedModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A negative `contentLength` stands for the body's size; any other value is sent as given. With
// body "abc" and length 10 the client is promised ten bytes, gets three and then sees the close,
// like an interrupted download.
ScriptedModelServer::Reply ScriptedModelServer::reply(int status,
                                                      const std::vector<std::string> &headers,
                                                      const std::string &body,
                                                      std::int64_t contentLength) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const std::string &header : headers) {
    bytes += header + "\r\n";
  }
  bytes += "Content-Length: " +
           std::to_string(contentLength < 0 ? std::int64_t(body.size()) : contentLength) +
           "\r\nConnection: close\r\n\r\n" + body;
  return {bytes};
}

void ScriptedModelServer::serve() {
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      return; // the listener was shut down
    }
    std::string head;
    char buffer[4096];
    // The blank line may arrive split over two reads, so the search covers everything received so
    // far. A client that closes early still gets its partial head recorded and uses up one reply
    // of a script.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) {
        break;
      }
      head.append(buffer, std::size_t(count));
    }
    {
      // Recorded before the answer goes out, so a client that has its reply finds its request in
      // the list. The lock ends before `answer_` runs, which may therefore call requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const std::string bytes = answer_(head).bytes;
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t count =
          ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) {
        break;
      }
      sent += std::size_t(count);
    }
    ::shutdown(connection, SHUT_WR);
    // Let the client read everything before the close.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(connection);
  }
}

std::string headerValue(const std::string &requestHead, const std::string &name) {
  auto lower = [](std::string text) {
    // tolower is undefined for negative values, hence the unsigned char. Changing byte by byte
    // keeps the length, so positions found in the lowered copy also fit the original, from which
    // the value is cut with its case kept.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
  };
  const std::string head = lower(requestHead);
  // The leading line break keeps the name from matching the tail of a longer one, and skips the
  // request line.
  const auto start = head.find("\r\n" + lower(name) + ":");
  if (start == std::string::npos) {
    return "";
  }
  // The 3 covers the line break and the colon: for "Range", 5 + 3 = 8 steps lead from the line
  // break to just after "Range:".
  auto value = start + name.size() + 3;
  while (value < requestHead.size() && requestHead[value] == ' ') {
    ++value;
  }
  // If no line break follows, the count is huge and substr stops at the end of the text.
  return requestHead.substr(value, requestHead.find("\r\n", value) - value);
}

LoopbackProxy::LoopbackProxy()
    : listener_(listenOnLoopback(port_))
    , thread_([this] { serve(); }) {}

LoopbackProxy::~LoopbackProxy() {
  ::shutdown(listener_, SHUT_RDWR);
  // A relay still running ends first, when a side closes or falls idle.
  thread_.join();
  ::close(listener_);
}

std::string LoopbackProxy::address() const {
  return loopbackAddress(port_);
}

std::vector<std::string> LoopbackProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

void LoopbackProxy::serve() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return; // the listener was shut down
    }
    // handle() may return early at several points because the client is closed here; it closes
    // only the server side itself.
    handle(client);
    ::close(client);
  }
}

void LoopbackProxy::handle(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
    if (count <= 0) {
      // Unlike in the scripted server, an incomplete head leaves no record.
      return;
    }
    head.append(buffer, std::size_t(count));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requestLines_.push_back(line);
  }
  // "CONNECT 127.0.0.1:<port> HTTP/1.1" or "GET http://127.0.0.1:<port>/<path> HTTP/1.1"
  const std::string tunnelPrefix = "CONNECT 127.0.0.1:";
  const std::string forwardHost = "http://127.0.0.1:";
  const bool tunnel = line.starts_with(tunnelPrefix);
  // For a tunnel this is already the start of the port; otherwise it is the start of the host
  // text, whose length is added below. A line with neither, such as "CONNECT localhost:80
  // HTTP/1.1", gets a 400.
  const auto hostAt = tunnel ? tunnelPrefix.size() : line.find(forwardHost);
  if (hostAt == std::string::npos) {
    sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const auto portAt = tunnel ? hostAt : hostAt + forwardHost.size();
  std::size_t portEnd = portAt;
  while (portEnd < line.size() && std::isdigit(static_cast<unsigned char>(line[portEnd]))) {
    ++portEnd;
  }
  const int server = connectToLoopback(std::stoi(line.substr(portAt, portEnd - portAt)));
  if (server < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (tunnel) {
    sendAll(client, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
  } else {
    // The request in origin form, with everything after its first line as it came.
    sendAll(server,
            line.substr(0, line.find(' ') + 1) + line.substr(portEnd) + head.substr(line.size()));
  }
  relay(client, server);
  ::close(server);
}

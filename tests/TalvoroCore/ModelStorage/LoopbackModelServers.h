#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Model servers on 127.0.0.1 for the delivery tests; each stops when it is destroyed.

// Debian's nginx serving `root` (real ranges, statuses and lengths) on a free port, with its
// configuration, logs and pid file in a temporary folder of its own.
class NginxModelServer {
public:
  explicit NginxModelServer(const std::filesystem::path &root);
  ~NginxModelServer();
  NginxModelServer(const NginxModelServer &) = delete;
  NginxModelServer &operator=(const NginxModelServer &) = delete;

  // "http://127.0.0.1:<port>"
  std::string address() const;

private:
  std::filesystem::path prefix_;
  int port_ = 0;
  int pid_ = -1;
};

// A server that answers its n-th connection with the n-th scripted reply, written as raw bytes
// (status line, headers and body as the test gives them), then closes it; what each request
// said is kept. Replies beyond the script are a 500.
class ScriptedModelServer {
public:
  struct Reply {
    std::string bytes;
  };

  explicit ScriptedModelServer(std::vector<Reply> script);
  // A server that answers each request by what `answer` makes of its head.
  explicit ScriptedModelServer(std::function<Reply(const std::string &requestHead)> answer);
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer &) = delete;
  ScriptedModelServer &operator=(const ScriptedModelServer &) = delete;

  std::string address() const;
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

  // A reply with `status`, `headers` (each "Name: value") and `body`; Content-Length is that of
  // the body unless `contentLength` says otherwise.
  static Reply reply(int status, const std::vector<std::string> &headers, const std::string &body,
                     std::int64_t contentLength = -1);

private:
  void serve();

  std::function<Reply(const std::string &)> answer_;
  int port_ = 0; // set by the listener's creation, so declared before it
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A forward proxy on 127.0.0.1 in front of servers on 127.0.0.1, one connection at a time: it
// opens a tunnel for CONNECT, and passes a request for an absolute http address on to its server
// in origin form. The first line of each request it got is kept.
class LoopbackProxy {
public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy &) = delete;
  LoopbackProxy &operator=(const LoopbackProxy &) = delete;

  // "http://127.0.0.1:<port>"
  std::string address() const;
  std::vector<std::string> requestLines() const;

private:
  void serve();
  void handle(int client);

  int port_ = 0;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
  std::thread thread_;
};

// The value of header `name` (any case) in a request head; empty when absent.
std::string headerValue(const std::string &requestHead, const std::string &name);

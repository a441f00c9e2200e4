/*
 * Runs a local HTTP server that stores each request under a mutex and answers 204 with an empty
 * body; a test points its client at baseURL() and then reads a copy of the stored list.
 */
#pragma once

#include "tests/Talvoro/LocalAPI/LoopbackTestSupport.h"

#include "Talvoro/LocalAPI/LocalHTTPServer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A diagnostics service on 127.0.0.1 that records every request it gets.
class TelemetrySink {
public:
  TelemetrySink()
      : server_([this](LocalHTTPRequest request, LocalAPIResponder respond) {
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(std::move(request));
        }
        respond(LocalHTTPResponse{204, "No Content", "application/json", ""});
      }) {
    server_.start(0, states_.handler());
    const auto reported = states_.waitFor(2);
    // The second reported state carries the port; without exactly two states it stays 0.
    port_ = reported.size() == 2 ? reported[1].port : 0;
  }

  std::string baseURL(const std::string &path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<LocalHTTPRequest> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  loopback::StateRecorder states_;
  std::mutex mutex_;
  std::vector<LocalHTTPRequest> requests_;
  // Declared after the mutex and the list its handler uses, so it is destroyed before them.
  LocalHTTPServer server_;
  std::uint16_t port_ = 0;
};

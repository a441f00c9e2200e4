#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The state the server reports. Equality compares the case and its value.
struct LocalAPIState {
  enum class Kind { starting, running, failed, stopped };

  static LocalAPIState starting() { return {Kind::starting, 0, {}}; }
  static LocalAPIState running(std::uint16_t port) { return {Kind::running, port, {}}; }
  static LocalAPIState failed(std::string message, int systemError = 0) {
    return {Kind::failed, 0, std::move(message), systemError};
  }
  static LocalAPIState stopped() { return {Kind::stopped, 0, {}}; }

  friend bool operator==(const LocalAPIState &, const LocalAPIState &) = default;

  Kind kind = Kind::stopped;
  std::uint16_t port = 0; // running: the bound port
  std::string message;    // failed: the system's description of the failure
  int systemError = 0;    // failed: its errno value, 0 when unknown
};

#pragma once

#include <stdexcept>
#include <string>

// The HTTP client could not carry out the transfer: no connection, a time-out, a TLS failure, a
// refused redirect or a refused address. what() is the client's own English detail, for the log;
// message() is the application's text for the failure's kind, translated when it is asked for.
class ModelDownloadTransportError : public std::runtime_error {
public:
  enum class Kind {
    noConnection,      // the server (or the name) could not be reached, or the connection broke
    serverCertificate, // no secure connection: the server's certificate or its TLS
    proxyRefusal,      // the proxy could not be reached or refused the tunnel
    tooSlow,           // no progress for too long
    other,
  };

  ModelDownloadTransportError(Kind kind, int code, const std::string &detail)
      : std::runtime_error(detail)
      , kind_(kind)
      , code_(code) {}

  Kind kind() const noexcept { return kind_; }
  // The client's own error number.
  int code() const noexcept { return code_; }

  std::string message() const;

private:
  Kind kind_;
  int code_;
};

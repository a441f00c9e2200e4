#pragma once

#include "Talvoro/LocalAPI/LocalAPIConnection.h"
#include "Talvoro/LocalAPI/LocalAPISpeechRequest.h"
#include "Talvoro/LocalAPI/LocalAPISpeechResult.h"
#include "Talvoro/LocalAPI/LocalAPIState.h"
#include "Talvoro/LocalAPI/LocalAPIVoice.h"
#include "Talvoro/LocalAPI/LocalHTTPResponse.h"
#include "Talvoro/LocalAPI/LocalHTTPServer.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The local API: the loopback HTTP server with its Host, Origin and bearer-token checks and its
// routes (health, voice list, speech). What it lists and speaks comes from the handlers given at
// start.
class LocalAPIServer {
public:
  // The voices in display order, built-in first.
  using VoiceProvider = std::function<void(std::function<void(std::vector<LocalAPIVoice>)> reply)>;
  // The generated take, or what the generation failed with (a LocalAPIGenerationError for the
  // refusals the client is told apart).
  using SpeechOutcome = std::variant<LocalAPISpeechResult, std::exception_ptr>;
  // Generates one take for the request exactly as decoded (the input not trimmed).
  using SpeechGenerator =
      std::function<void(LocalAPISpeechRequest request, std::function<void(SpeechOutcome)> reply)>;
  using StateHandler = LocalHTTPServer::StateHandler;

  // Each handler gets a `reply` to call once, from any thread, at once or later; no thread of the
  // server waits for it. A reply dropped uncalled closes the connection without a response.

  // Starts the I/O thread; nothing listens until start. Throws std::system_error.
  LocalAPIServer();
  explicit LocalAPIServer(LocalHTTPServer::Limits limits);

  // Returns at once. Takes the token and the handlers in place of earlier ones, then listens on
  // 127.0.0.1:port, reporting to `stateHandler` as LocalHTTPServer::start does. An empty token
  // admits no request.
  void start(std::uint16_t port, std::string token, VoiceProvider voiceProvider,
             SpeechGenerator speechGenerator, StateHandler stateHandler);
  // Returns at once. Drops the two handlers (requests still in flight that reach them are told
  // the application is not ready), keeps the token, stops listening and reports stopped.
  void stop();

  // "Bad Request", "Not Found", "Service Unavailable", else "Internal Server Error".
  static std::string reasonPhrase(int status);
  // A JSON error response: {"error":{"message":…,"type":"local_api_error"}}.
  static LocalHTTPResponse errorResponse(int status, std::string reason, std::string_view message);

private:
  class Routes;

  std::shared_ptr<Routes> routes_; // shared with every connection's request handler
  LocalHTTPServer http_;
};

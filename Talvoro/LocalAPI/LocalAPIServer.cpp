/*
 * Serves a small HTTP API on top of the HTTP server: each request passes the host, origin and
 * token checks in turn, is matched to an endpoint, and is answered directly or by a handler the
 * application supplied. Handlers answer through a callback, so a reply may come after the routing
 * call has returned. The token, port and handlers sit in one mutex-guarded object shared with the
 * request threads, which copy what they need under the lock and use it outside. Exceptions thrown
 * by a handler or passed as an outcome become JSON error bodies.
 */
#include "Talvoro/LocalAPI/LocalAPIServer.h"

#include "Talvoro/LocalAPI/LocalAPIFailure.h"
#include "Talvoro/LocalAPI/LocalAPIGenerationError.h"
#include "Talvoro/LocalAPI/LocalAPIJSON.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QLoggingCategory>

#include <unicode/brkiter.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace {

Q_LOGGING_CATEGORY(localAPILog, "talvoro.local-api")

constexpr std::size_t maximumInputCharacters = 50'000;
// The IPv6 name keeps its brackets, as it is written in a Host header or an origin.
constexpr std::string_view loopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

LocalHTTPResponse jsonResponse(const nlohmann::json &body) {
  return {200, "OK", "application/json", LocalAPIJSON::write(body)};
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string asciiLowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

// A loopback name alone or with the server's port. A page of another site that reaches the port
// through a name of its own (DNS rebinding) sends that name instead.
bool isLoopbackHost(const std::string &host, std::uint16_t port) {
  // With port 8080, "LocalHost" and "localhost:8080" pass, while "localhost:9090" does not.
  const std::string lowered = asciiLowercased(host);
  const std::string portSuffix = ":" + std::to_string(port);
  return std::ranges::any_of(loopbackNames, [&](std::string_view name) {
    return lowered == name || lowered == std::string(name) + portSuffix;
  });
}

// The origin of a page served from a loopback name, on any port.
bool isLoopbackOrigin(const std::string &origin) {
  const std::string lowered = asciiLowercased(origin);
  std::string_view authority = lowered;
  if (authority.starts_with("http://")) {
    authority.remove_prefix(7);
  } else if (authority.starts_with("https://")) {
    authority.remove_prefix(8);
  } else {
    // Any other scheme is refused, and so is the origin "null", which browsers send for opaque
    // origins.
    return false;
  }
  return std::ranges::any_of(loopbackNames, [&](std::string_view name) {
    if (!authority.starts_with(name)) {
      return false;
    }
    const std::string_view port = authority.substr(name.size());
    return port.empty() ||
           (port.size() >= 2 && port.size() <= 6 && port[0] == ':' &&
            std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; }));
  });
}

// Every byte is compared whatever the ones before gave, so the time taken tells nothing about
// how much of a guessed token was right.
bool constantTimeEquals(std::string_view given, std::string_view expected) {
  // The loop below indexes both texts by one counter, so it needs equal lengths.
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differing bits accumulate and are never cleared, so one unequal byte anywhere leaves the
    // result non-zero.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// User-perceived characters (extended grapheme clusters), counted only as far as `limit` + 1.
std::size_t characterCount(std::string_view text, std::size_t limit) {
  const icu::UnicodeString utf16 = UnicodeText::utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without a break iterator, code points are counted instead. A cluster has at least one code
    // point, so this never counts too few, but it may refuse a text that the cluster count would
    // admit.
    return static_cast<std::size_t>(utf16.countChar32());
  }
  characters->setText(utf16);
  std::size_t count = 0;
  // Each step passes one cluster: "e" followed by a combining accent counts once. With a limit of
  // 50,000 the count stops at 50,001, which is enough to tell that the text is too long.
  while (count <= limit && characters->next() != icu::BreakIterator::DONE) {
    ++count;
  }
  return count;
}

// A failure told in no words meant for the client (the function, the path, the system's English)
// is answered with the reason phrase alone; its description goes to the log.
LocalHTTPResponse failureResponse(const std::exception_ptr &failure) {
  int status = 500;
  std::string message = LocalAPIServer::reasonPhrase(status);
  try {
    // Rethrown so that the catch clauses can sort it by type. The two specific types derive from
    // std::runtime_error and must stay ahead of std::exception, or their messages would go to the
    // log instead of the client.
    std::rethrow_exception(failure);
  } catch (const LocalAPIGenerationError &error) {
    status = error.status();
    message = error.what();
  } catch (const LocalAPIFailure &error) {
    message = error.what();
  } catch (const std::exception &error) {
    qCWarning(localAPILog).noquote() << "A speech request failed:" << error.what();
  } catch (...) {
    qCWarning(localAPILog) << "A speech request failed with an unknown error.";
  }
  return LocalAPIServer::errorResponse(status, LocalAPIServer::reasonPhrase(status), message);
}

// The take's file is streamed from where it lies, and left there.
void answerWithTake(const LocalAPIResponder &respond,
                    const LocalAPIServer::SpeechOutcome &outcome) {
  // The outcome holds either an exception or a finished take.
  if (const auto *failure = std::get_if<std::exception_ptr>(&outcome)) {
    respond(failureResponse(*failure));
    return;
  }
  const auto &take = std::get<LocalAPISpeechResult>(outcome);
  LocalHTTPFileResponse response;
  // Opening can throw, and this runs inside the generator's callback, so the failure is answered
  // here instead of escaping into the generator's code.
  try {
    response = LocalHTTPFileResponse::open(
        200, "OK", take.format == "wav" ? "audio/wav" : "application/octet-stream", take.url);
  } catch (...) {
    respond(failureResponse(std::current_exception()));
    return;
  }
  respond(std::move(response));
}

} // namespace

// The token and the two request handlers, read by request threads at the moment they are used,
// and the routing of each request.
class LocalAPIServer::Routes {
public:
  void configure(std::string token, VoiceProvider voiceProvider, SpeechGenerator speechGenerator) {
    const std::lock_guard lock(mutex_);
    token_ = std::move(token);
    voiceProvider_ = std::move(voiceProvider);
    speechGenerator_ = std::move(speechGenerator);
  }

  void listenOn(std::uint16_t port) {
    const std::lock_guard lock(mutex_);
    port_ = port;
  }

  // The token and port stay, so requests still arriving pass the same checks and then get a 503
  // from the endpoints that need a handler. A call already under way keeps its own copy of the
  // handler.
  void dropHandlers() {
    const std::lock_guard lock(mutex_);
    voiceProvider_ = nullptr;
    speechGenerator_ = nullptr;
  }

  // Browsers always send Host, and an Origin with every cross-origin request; other clients may
  // leave either out.
  void answer(const LocalHTTPRequest &request, const LocalAPIResponder &respond) const {
    const auto host = request.headers.find("host");
    const auto origin = request.headers.find("origin");
    // The order matters: host and origin are judged before the token, so a foreign page gets a 403
    // whatever token it sends. OPTIONS is refused here too, which makes a browser's CORS preflight
    // fail.
    if (host != request.headers.end() && !isLoopbackHost(host->second, port())) {
      respond(errorResponse(403, "Forbidden", "Use 127.0.0.1, localhost or [::1] as the Host."));
    } else if (request.method == "OPTIONS" ||
               (origin != request.headers.end() && !isLoopbackOrigin(origin->second))) {
      respond(errorResponse(403, "Forbidden", "Browser cross-origin access is disabled."));
    } else if (!isAuthorized(request)) {
      respond(errorResponse(401, "Unauthorized", "Use the local API token as a Bearer token."));
    } else {
      route(request, respond);
    }
  }

private:
  bool isAuthorized(const LocalHTTPRequest &request) const {
    std::string token;
    {
      const std::lock_guard lock(mutex_);
      token = token_;
    }
    const auto header = request.headers.find("authorization");
    // An empty token authorises nobody; without that test, a bare "Bearer " would match. The
    // scheme word is compared exactly, including its case.
    return !token.empty() && header != request.headers.end() &&
           constantTimeEquals(header->second, "Bearer " + token);
  }

  void route(const LocalHTTPRequest &request, const LocalAPIResponder &respond) const {
    // Paths match exactly, and a known path with the wrong method gets the 404 as well. The health
    // endpoints come after the token check like the rest.
    const bool get = request.method == "GET";
    if (get && (request.path == "/health" || request.path == "/v1/health")) {
      respond(jsonResponse({{"scope", "local"}, {"service", "talvoro"}, {"status", "ok"}}));
    } else if (get && request.path == "/v1/audio/voices") {
      listVoices(respond);
    } else if (request.method == "POST" && request.path == "/v1/audio/speech") {
      speak(request, respond);
    } else {
      respond(errorResponse(404, "Not Found", "Endpoint not found."));
    }
  }

  void listVoices(const LocalAPIResponder &respond) const {
    // A copy, so the provider runs without the mutex held and survives dropHandlers() being called
    // meanwhile.
    const VoiceProvider provider = this->voiceProvider();
    if (!provider) {
      respond(notReady());
      return;
    }
    try {
      // The callback owns a copy of the responder, which keeps the connection open until the
      // provider answers or drops the callback.
      provider([respond](const std::vector<LocalAPIVoice> &voices) {
        respond(jsonResponse({{"data", voices}, {"object", "list"}}));
      });
    } catch (...) {
      // Does nothing if the provider had already answered before it threw, since only the first
      // response is written.
      respond(failureResponse(std::current_exception()));
    }
  }

  void speak(const LocalHTTPRequest &request, const LocalAPIResponder &respond) const {
    const auto contentType = request.headers.find("content-type");
    // A substring test, so parameters are accepted, as in "Application/JSON; charset=utf-8".
    if (contentType == request.headers.end() ||
        asciiLowercased(contentType->second).find("application/json") == std::string::npos) {
      respond(errorResponse(415, "Unsupported Media Type", "Use application/json."));
      return;
    }
    std::optional<LocalAPISpeechRequest> speech = LocalAPISpeechRequest::decode(request.body);
    if (!speech) {
      respond(errorResponse(400, "Bad Request", "The speech request is not valid JSON."));
      return;
    }
    // The trimmed text serves the two checks below only; the generator receives the input as it
    // was sent. It must not be read after the request is moved away.
    const std::string_view input = UnicodeText::trimmed(speech->input);
    if (input.empty()) {
      respond(errorResponse(400, "Bad Request", "input must not be empty."));
      return;
    }
    // Exactly 50,000 characters pass; 50,001 are refused.
    if (characterCount(input, maximumInputCharacters) > maximumInputCharacters) {
      respond(errorResponse(413, "Content Too Large", "input is limited to 50,000 characters."));
      return;
    }
    // Looked up after validation, so a faulty request gets its 4xx answer even while no generator
    // is set.
    const SpeechGenerator generator = speechGenerator();
    if (!generator) {
      respond(notReady());
      return;
    }
    try {
      generator(std::move(*speech),
                [respond](const SpeechOutcome &outcome) { answerWithTake(respond, outcome); });
    } catch (...) {
      respond(failureResponse(std::current_exception()));
    }
  }

  static LocalHTTPResponse notReady() {
    return errorResponse(503, "Service Unavailable", "Talvoro is not ready.");
  }

  std::uint16_t port() const {
    const std::lock_guard lock(mutex_);
    return port_;
  }

  VoiceProvider voiceProvider() const {
    const std::lock_guard lock(mutex_);
    return voiceProvider_;
  }

  SpeechGenerator speechGenerator() const {
    const std::lock_guard lock(mutex_);
    return speechGenerator_;
  }

  // Guards the four fields below; mutable because the const request path locks it too.
  mutable std::mutex mutex_;
  std::string token_;
  std::uint16_t port_ = 0; // the port listened on, once bound
  VoiceProvider voiceProvider_;
  SpeechGenerator speechGenerator_;
};

LocalAPIServer::LocalAPIServer()
    : LocalAPIServer(LocalHTTPServer::Limits{}) {}

// The handler shares ownership of the routes, so a request still running can use them after the
// server is gone. It copies routes_, which must therefore be initialised before http_.
LocalAPIServer::LocalAPIServer(LocalHTTPServer::Limits limits)
    : routes_(std::make_shared<Routes>())
    , http_([routes = routes_](LocalHTTPRequest request,
                               LocalAPIResponder respond) { routes->answer(request, respond); },
            limits) {}

void LocalAPIServer::start(std::uint16_t port, std::string token, VoiceProvider voiceProvider,
                           SpeechGenerator speechGenerator, StateHandler stateHandler) {
  // Set before the listener starts, so the first request already finds its token and handlers.
  routes_->configure(std::move(token), std::move(voiceProvider), std::move(speechGenerator));
  // The bound port is known once running is reported, before the listener accepts anyone.
  http_.start(
      port, [routes = routes_, stateHandler = std::move(stateHandler)](const LocalAPIState &state) {
        // The port comes from the reported state, not from the argument, and is stored before the
        // caller's own handler hears of it.
        if (state.kind == LocalAPIState::Kind::running) {
          routes->listenOn(state.port);
        }
        if (stateHandler) {
          stateHandler(state);
        }
      });
}

void LocalAPIServer::stop() {
  // Dropped first, so requests that arrive while the listener stops no longer reach the
  // application.
  routes_->dropHandlers();
  http_.stop();
}

// Covers the statuses a failed handler can lead to. Others, such as 401 or 413, would get the
// default phrase, so their callers pass a reason of their own to errorResponse().
std::string LocalAPIServer::reasonPhrase(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  case 503:
    return "Service Unavailable";
  default:
    return "Internal Server Error";
  }
}

// A message that is not valid UTF-8 leaves the body as "{}", while the status and reason are still
// sent.
LocalHTTPResponse LocalAPIServer::errorResponse(int status, std::string reason,
                                                std::string_view message) {
  return {status, std::move(reason), "application/json",
          LocalAPIJSON::write(LocalAPIJSON::errorObject(message))};
}

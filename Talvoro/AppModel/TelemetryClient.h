#pragma once

#include "Talvoro/AppModel/TelemetryEventName.h"
#include "Talvoro/AppModel/TelemetryPayload.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// Posts anonymous diagnostics events, one compact JSON record each, to "<base>/api/telemetry"
// of the diagnostics service, and only while the user has opted in. Nothing is retried, and the
// outcome is neither reported nor stored. Callable from any thread; calls may overlap.
class TelemetryClient {
public:
  struct Configuration {
    // The service's https address; none sends nothing.
    std::optional<std::string> apiBaseURL;
    std::string appVersion = "unknown";
    // Holds the installation id, made at the first event sent.
    std::filesystem::path installationIDFile;
  };

  // The key of Info.json that holds the service's address.
  static constexpr const char *baseURLKey = "TalvoroDiagnosticsBaseURL";

  // The address and version from `infoFile` (the application's Info.json): the text under
  // `baseURLKey` when not blank, and CFBundleShortVersionString when it is a text, else
  // "unknown". A missing or unreadable file gives neither.
  static Configuration configuration(const std::filesystem::path &infoFile,
                                     std::filesystem::path installationIDFile);
  // The configuration of the installed application: Info.json among the resources beside the
  // executable, the installation id in the application folder.
  static Configuration installedConfiguration();

  // `hasConsent` is asked at every send, before anything else is done.
  TelemetryClient(Configuration configuration, std::function<bool()> hasConsent);
  // For tests: also accepts a plain-http service on 127.0.0.1.
  struct AllowLoopbackHTTP {};
  TelemetryClient(Configuration configuration, std::function<bool()> hasConsent, AllowLoopbackHTTP);

  // Waits for the service's answer, at most 8 seconds, and ignores it. Without consent, or
  // without an https address, it returns at once and connects to nothing. Never throws.
  void send(TelemetryEventName event, const TelemetryPayload::Details &details = {}) noexcept;

private:
  std::optional<std::string> eventAddress() const;
  std::string installationID();

  const Configuration configuration_;
  const std::function<bool()> hasConsent_;
  const bool allowsLoopbackHTTP_ = false;

  std::mutex mutex_;
  std::optional<std::string> installationID_; // guarded by mutex_, read or made once
};

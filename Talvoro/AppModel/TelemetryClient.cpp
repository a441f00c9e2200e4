/*
 * Posts one diagnostic event as JSON to the configured service, if the user consents and the
 * address is acceptable. Configuration comes from the application's Info.json; missing pieces
 * leave their defaults, and without a base address nothing is sent. Each send asks for consent,
 * derives the event address, obtains the installation id, builds the body and then performs a
 * blocking request. The id is the state shared between calls, created on first need under a mutex.
 * Failures along the way end the send silently.
 */
#include "Talvoro/AppModel/TelemetryClient.h"

#include "Array/JSONText.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Foundation/AtomicFile.h"
#include "TalvoroCore/Foundation/UUID.h"
#include "TalvoroCore/Text/UnicodeText.h"

#include <QString>
#include <QSysInfo>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

// Covers the whole transfer, connecting included, and so bounds how long send() can hold its
// thread.
constexpr long requestTimeoutMilliseconds = 8'000;

// One deleter for the four kinds of libcurl object; the pointer type picks the matching release
// function.
struct CurlDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
  void operator()(char *text) const { curl_free(text); }
};

// Global setup has to precede the first easy handle; call_once keeps concurrent first sends from
// running it twice.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// None when the URL lacks the part. libcurl allocates the text, so it is copied and then released
// with curl_free.
std::optional<std::string> urlPart(CURLU *url, CURLUPart part) {
  char *text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<char, CurlDeleter> owned(text);
  return std::string(text);
}

// The response body is not wanted.
std::size_t discard(char *, std::size_t size, std::size_t count, void *) {
  // Must report every byte as taken: a different count makes libcurl abort the transfer. With no
  // callback set, libcurl would write the body to standard output.
  return size * count;
}

} // namespace

TelemetryClient::Configuration
TelemetryClient::configuration(const std::filesystem::path &infoFile,
                               std::filesystem::path installationIDFile) {
  Configuration configuration;
  configuration.installationIDFile = std::move(installationIDFile);
  const std::optional<std::string> contents = AtomicFile::read(infoFile);
  // A missing file gives a null value, which fails the object test below just as unsuitable JSON
  // does; the id file is already set by then.
  const nlohmann::json info =
      contents ? nd::parseJSONOrDiscarded(*contents) : nlohmann::json();
  if (!info.is_object()) {
    return configuration;
  }
  // An address of another type, or one that is blank after trimming, counts as absent and leaves
  // sending off.
  const auto address = info.find(baseURLKey);
  if (address != info.end() && address->is_string() &&
      !UnicodeText::trimmed(address->get_ref<const std::string &>()).empty()) {
    configuration.apiBaseURL = std::string(UnicodeText::trimmed(address->get<std::string>()));
  }
  const auto version = info.find("CFBundleShortVersionString");
  if (version != info.end() && version->is_string()) {
    configuration.appVersion = version->get<std::string>();
  }
  return configuration;
}

TelemetryClient::Configuration TelemetryClient::installedConfiguration() {
  return configuration(ApplicationResources::folder() / "Info.json",
                       ApplicationFolders::applicationFolderOrPrivate() / "InstallationID");
}

TelemetryClient::TelemetryClient(Configuration configuration, std::function<bool()> hasConsent)
    : configuration_(std::move(configuration))
    , hasConsent_(std::move(hasConsent)) {}

TelemetryClient::TelemetryClient(Configuration configuration, std::function<bool()> hasConsent,
                                 AllowLoopbackHTTP)
    : configuration_(std::move(configuration))
    , hasConsent_(std::move(hasConsent))
    , allowsLoopbackHTTP_(true) {}

// Blocks its caller until the request ends or times out. As it is noexcept, an exception leaving
// it would terminate the program, so the whole body sits inside the try.
void TelemetryClient::send(TelemetryEventName event,
                           const TelemetryPayload::Details &details) noexcept {
  try {
    // Asked anew at each event, so a withdrawn consent counts from the next one. It comes before
    // all else: without consent no installation id is made or stored. A missing consent function
    // counts as a refusal.
    if (!hasConsent_ || !hasConsent_()) {
      return;
    }
    // Settled before the body, so that a client with no usable address does not create an id file
    // either.
    const std::optional<std::string> address = eventAddress();
    if (!address) {
      return;
    }
    const std::string body =
        TelemetryPayload::make(event, installationID(), configuration_.appVersion,
                               QSysInfo::prettyProductName().toStdString(), details)
            .json();

    initialiseCurl();
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl keeps only the pointer to the list, so this owner has to outlive the request.
    const std::unique_ptr<curl_slist, CurlDeleter> headerList(headers);
    if (!curl || !headers) {
      return;
    }
    CURL *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, address->c_str());
    // Limits the transfer itself to the schemes that eventAddress() may accept.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowsLoopbackHTTP_ ? "http,https" : "https");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, requestTimeoutMilliseconds);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Makes the request a POST. The bytes are not copied, so `body` must stay alive and unchanged
    // until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    // Whatever the service answers, or whether it answers at all, changes nothing.
    curl_easy_perform(handle);
  } catch (...) {
    // Diagnostics never fail towards the application.
  }
}

// "/api/telemetry" after the base address's own path; none unless the base is an https address
// (or, for tests, http on 127.0.0.1).
std::optional<std::string> TelemetryClient::eventAddress() const {
  if (!configuration_.apiBaseURL) {
    return std::nullopt;
  }
  const std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, configuration_.apiBaseURL->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  // The loopback exception compares the host text exactly; a name such as localhost does not pass.
  const bool allowed = scheme == "https" || (allowsLoopbackHTTP_ && scheme == "http" &&
                                             host == std::optional<std::string>("127.0.0.1"));
  if (!allowed || !host || host->empty()) {
    return std::nullopt;
  }
  std::string path = urlPart(url.get(), CURLUPART_PATH).value_or("");
  // Trailing slashes go first so that the join has just one: "/base/" becomes
  // "/base/api/telemetry", and a bare "/" becomes "/api/telemetry". Only the path is replaced, so
  // a port in the base address stays.
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  path += "/api/telemetry";
  if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return urlPart(url.get(), CURLUPART_URL);
}

// Read from its file, or made and kept there at the first need; an id that cannot be kept still
// serves for as long as the application runs.
std::string TelemetryClient::installationID() {
  // Held through the file access too, so that two first calls at once agree on a single id.
  const std::lock_guard lock(mutex_);
  if (installationID_) {
    return *installationID_;
  }
  const std::filesystem::path &file = configuration_.installationIDFile;
  const std::optional<std::string> stored = AtomicFile::read(file);
  // Trimming removes the newline written below. Text that is not a UUID counts as no id, and the
  // file is then overwritten with a new one.
  const std::optional<UUID> parsed =
      stored ? UUID::fromString(UnicodeText::trimmed(*stored)) : std::nullopt;
  // Lower case is applied to a stored id as well, so the same installation reports the same text
  // however its file spells it.
  installationID_ = lowercased((parsed ? *parsed : UUID::random()).uuidString());
  if (!parsed) {
    try {
      ApplicationFolders::create(file.parent_path());
      AtomicFile::write(file, *installationID_ + "\n");
    } catch (const std::exception &) {
    }
  }
  return *installationID_;
}

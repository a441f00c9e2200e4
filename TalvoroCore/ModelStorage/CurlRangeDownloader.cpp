/*
 * Fetches one file, or the rest of it, over HTTP into a partial file and returns normally only
 * once the expected number of bytes has arrived. download() checks its arguments and the address,
 * opens the file at the resume offset, sets up a curl handle and runs it on the calling thread.
 * Curl calls back into one Transfer: header() judges the final response through accept(), and
 * data() then writes the body and reports progress. Callbacks cannot throw through curl's C code,
 * so they store an exception that download() rethrows. Connection failures are tried again after a
 * pause; other outcomes end the call.
 */
#include "TalvoroCore/ModelStorage/CurlRangeDownloader.h"

#include "TalvoroCore/ModelStorage/CancellationError.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t headerLimit = 64 * 1024;
constexpr long maximumRedirects = 5;
constexpr long resourceTimeoutSeconds = 86'400;

// Reads errno itself, so it must directly follow the failed system call; another call in between
// could replace the code.
[[noreturn]] void throwErrno(const char *what, const fs::path &path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Closes its descriptor on leaving the scope, also when an exception is thrown; a negative value
// means there is nothing to close. Keep it as one local object, because a copy would close the
// same number again.
struct FileDescriptor {
  int value = -1;
  ~FileDescriptor() {
    if (value >= 0) {
      ::close(value);
    }
  }
};

// One deleter type with an overload for each curl type, so that unique_ptr picks the matching
// release function by the pointer's type.
struct CurlDeleter {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

// The flag is shared by the whole process: downloads that start on several threads at once wait
// until one of them has finished the global setup.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return result;
}

// The front loses only spaces and tabs, the back every kind of white space, because a header line
// still ends in CR LF when curl hands it over. A line of just "\r\n" therefore becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one attempt, shared with libcurl's callbacks on this thread. A callback that
// refuses the transfer records why and returns a short count, which ends it.
struct Transfer {
  CURL *curl = nullptr;
  int file = -1;
  fs::path partialFile;
  std::int64_t expectedSize = 0;
  std::int64_t requestedOffset = 0;
  // Counts bytes from the start of the file, not of this response: it begins at the resume offset
  // and falls to 0 when the server sends the whole file. It stays between 0 and expectedSize.
  std::int64_t received = 0;
  const std::function<void(std::int64_t)> *progress = nullptr;
  std::stop_token stop;

  bool sawHeader = false;
  std::size_t headerBytes = 0;
  std::string contentRange;
  bool hasLocation = false;
  // Set only by accept(); until then data() refuses body bytes, so an error page never reaches the
  // partial file.
  bool accepted = false;
  std::exception_ptr failure;

  // The first failure wins, since later ones may merely follow from it.
  void fail(std::exception_ptr error) {
    if (!failure) {
      failure = std::move(error);
    }
  }

  // An exception from the caller's progress function is caught here, carried past curl as a
  // pointer and rethrown by download() with its own type.
  bool report(std::int64_t count) {
    try {
      (*progress)(count);
      return true;
    } catch (...) {
      fail(std::current_exception());
      return false;
    }
  }

  // Whether to go on with the final response of the request.
  bool accept(long status) {
    // A 200 carries the file from byte 0. Without an offset the file position already fits; with
    // one, the kept bytes must go first, or the body would be written behind them.
    if (status == 200) {
      if (requestedOffset > 0) {
        // The server ignored the range and sends the whole file: start it again.
        if (::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0) {
          fail(std::make_exception_ptr(
              fs::filesystem_error("cannot empty the partial file", partialFile,
                                   std::error_code(errno, std::generic_category()))));
          return false;
        }
        received = 0;
        // Tells the caller that progress has gone back to zero, before the first new byte arrives.
        if (!report(0)) {
          return false;
        }
      }
      return accepted = true;
    }
    if (status == 206) {
      // The closing dash makes the match exact: for offset 1000, "bytes 1000-4999/5000" passes
      // while "bytes 10000-" does not. A missing Content-Range is an empty string and fails as
      // well. The end and the total are not compared; the byte count settles those.
      const std::string expected = "bytes " + std::to_string(requestedOffset) + "-";
      if (!lowercased(contentRange).starts_with(expected)) {
        fail(std::make_exception_ptr(ModelDeliveryError::invalidRange()));
        return false;
      }
      return accepted = true;
    }
    fail(std::make_exception_ptr(ModelDeliveryError::serverStatus(int(status))));
    return false;
  }

  bool header(std::string_view line) {
    sawHeader = true;
    // Each status line starts a new response, as after a redirect or an interim answer. Clearing
    // here keeps a Content-Range or Location of an earlier response from being taken for the
    // current one, and applies the size limit to each response separately.
    if (line.starts_with("HTTP/")) {
      headerBytes = 0;
      contentRange.clear();
      hasLocation = false;
    }
    headerBytes += line.size();
    if (headerBytes > headerLimit) {
      fail(std::make_exception_ptr(ModelDeliveryError::invalidResponse()));
      return false;
    }
    // The blank line ends the header block, so the fields collected so far are complete and the
    // status can be judged. A 3xx without Location is not followed, so it goes on to accept() and
    // ends as a server status error.
    if (trimmed(line).empty()) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // Interim responses and redirects that libcurl follows are not the answer.
      if (status / 100 == 1 || (status / 100 == 3 && hasLocation)) {
        return true;
      }
      return accept(status);
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = lowercased(trimmed(line.substr(0, colon)));
      if (name == "content-range") {
        contentRange = trimmed(line.substr(colon + 1));
      } else if (name == "location") {
        hasLocation = true;
      }
    }
    return true;
  }

  bool data(std::string_view chunk) {
    // A stop records no failure, which lets download() report it as a cancellation. Body bytes
    // without an accepted response are recorded as an invalid response.
    if (stop.stop_requested() || !accepted) {
      if (!accepted) {
        fail(std::make_exception_ptr(ModelDeliveryError::invalidResponse()));
      }
      return false;
    }
    // Bytes beyond the file's size are never written: the partial file stays resumable.
    const auto room = std::size_t(expectedSize - received);
    // write() may take fewer bytes than offered, so the loop goes on with the rest. A call
    // interrupted by a signal is simply repeated.
    for (std::string_view rest = chunk.substr(0, room); !rest.empty();) {
      const ssize_t written = ::write(file, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      // A return of 0 sets no errno, so it is reported as a full disk instead of with a stale
      // code.
      if (written <= 0) {
        fail(std::make_exception_ptr(fs::filesystem_error(
            "cannot write the partial file", partialFile,
            std::error_code(written < 0 ? errno : ENOSPC, std::generic_category()))));
        return false;
      }
      rest.remove_prefix(std::size_t(written));
    }
    // With expectedSize 5000 and 4900 received, a chunk of 300 has its first 100 bytes written and
    // then fails the transfer, because the server's file is longer than expected.
    if (chunk.size() > room) {
      received = expectedSize;
      fail(std::make_exception_ptr(ModelDeliveryError::invalidResponse()));
      return false;
    }
    received += std::int64_t(chunk.size());
    return report(received);
  }
};

// Curl takes any count other than the length it passed as an error, so returning 0 ends the
// transfer.
std::size_t receiveHeader(char *buffer, std::size_t size, std::size_t count, void *context) {
  const std::size_t length = size * count;
  return static_cast<Transfer *>(context)->header({buffer, length}) ? length : 0;
}

std::size_t receiveData(char *buffer, std::size_t size, std::size_t count, void *context) {
  const std::size_t length = size * count;
  return static_cast<Transfer *>(context)->data({buffer, length}) ? length : 0;
}

// Curl also calls this while no data flows, so a stop takes effect on a stalled connection too. A
// non-zero result aborts the transfer.
int checkCancellation(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer *>(context)->stop.stop_requested() ? 1 : 0;
}

using TransportKind = ModelDownloadTransportError::Kind;

// What kind of failure the client's code is, as the user is told. A proxy that answers CONNECT
// with a refusal ends the transfer with a receive error; its answer tells it apart.
TransportKind transportKind(CURLcode code, long proxyAnswer) {
  // The proxy's status is 0 when no CONNECT was answered. A 407, for example, gives proxyRefusal
  // whatever the curl code says, while a 200 leaves the decision to the code.
  if (proxyAnswer != 0 && proxyAnswer / 100 != 2) {
    return TransportKind::proxyRefusal;
  }
  switch (code) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
    return TransportKind::noConnection;
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_SSL_CRL_BADFILE:
    return TransportKind::serverCertificate;
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_PROXY:
    return TransportKind::proxyRefusal;
  case CURLE_OPERATION_TIMEDOUT:
    return TransportKind::tooSlow;
  default:
    return TransportKind::other;
  }
}

// In these cases no connection was made for the request, so no body bytes have reached the file
// and the same Transfer can serve the next try.
bool isUnreachable(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_COULDNT_CONNECT;
}

// https anywhere; plain http only to 127.0.0.1 and only when the downloader allows it.
bool isAllowedAddress(const std::string &url, bool allowsLoopbackHTTP) {
  const std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  char *scheme = nullptr;
  char *host = nullptr;
  bool allowed = false;
  // With no flags, curl does not guess a missing scheme, so "example.com/file" is refused. The
  // host is compared as text and not resolved: "localhost" does not pass for 127.0.0.1.
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view schemeText(scheme);
    allowed = schemeText == "https" ||
              (allowsLoopbackHTTP && schemeText == "http" && std::string_view(host) == "127.0.0.1");
  }
  // The strings from curl_url_get belong to the caller; curl_free accepts the null left by a step
  // that failed or was not reached.
  curl_free(scheme);
  curl_free(host);
  return allowed;
}

// Waits out the pause between two connection tries; false when stopped meanwhile.
bool pause(std::chrono::milliseconds duration, const std::stop_token &stop) {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wake-up does not shorten the pause; only the time
  // limit or a stop request ends the wait.
  condition.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

} // namespace

CurlRangeDownloader::CurlRangeDownloader()
    : CurlRangeDownloader(Configuration{}) {}

CurlRangeDownloader::CurlRangeDownloader(Configuration configuration)
    : configuration_(configuration) {}

// This constructor is the only place that turns loopback http on; the other two leave both flags
// false.
CurlRangeDownloader::CurlRangeDownloader(Configuration configuration, AllowLoopbackHTTP loopback)
    : configuration_(configuration)
    , allowsLoopbackHTTP_(true)
    , tunnelsLoopbackHTTP_(loopback.throughProxyTunnel) {}

void CurlRangeDownloader::download(const ModelDownloadRequest &request, const fs::path &partialFile,
                                   std::int64_t expectedSize, std::int64_t resumeOffset,
                                   const std::function<void(std::int64_t)> &progress,
                                   std::stop_token stop) {
  if (stop.stop_requested()) {
    throw CancellationError();
  }
  // For 5000 bytes the valid offsets are 0 to 4999. An offset equal to the size is refused as
  // there would be nothing left to request. data() relies on this check for its remaining room
  // never being negative.
  if (expectedSize <= 0 || resumeOffset < 0 || resumeOffset >= expectedSize) {
    throw std::invalid_argument("range download: resume offset outside the file");
  }
  if (!isAllowedAddress(request.url, allowsLoopbackHTTP_)) {
    throw ModelDownloadTransportError(TransportKind::other, CURLE_UNSUPPORTED_PROTOCOL,
                                      "Only https addresses can be downloaded: " + request.url);
  }
  // The file is opened without O_TRUNC, because the bytes before the resume offset must survive.
  FileDescriptor file{::open(partialFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
  if (file.value < 0) {
    throwErrno("cannot create the partial file", partialFile);
  }
  if (::lseek(file.value, resumeOffset, SEEK_SET) != resumeOffset) {
    throwErrno("cannot position the partial file", partialFile);
  }

  initialiseCurl();
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    throw ModelDownloadTransportError(TransportKind::other, CURLE_FAILED_INIT,
                                      "The HTTP client could not start.");
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"));
  // The range goes out as a plain header, so curl does not treat the transfer as a resumed one and
  // accept() alone decides what a 200 or a 206 means.
  if (resumeOffset > 0) {
    const std::string range = "Range: bytes=" + std::to_string(resumeOffset) + "-";
    headers.reset(curl_slist_append(headers.release(), range.c_str()));
  }
  if (!headers) {
    throw std::bad_alloc();
  }

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.file = file.value;
  transfer.partialFile = partialFile;
  transfer.expectedSize = expectedSize;
  transfer.requestedOffset = resumeOffset;
  transfer.received = resumeOffset;
  transfer.progress = &progress;
  transfer.stop = stop;

  char error[CURL_ERROR_SIZE] = {};
  CURL *handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Curl keeps only the pointer to this list, so `headers` must outlive the transfer. The same
  // holds for `transfer` and `error`.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowsLoopbackHTTP_ ? "http,https" : "https");
  // Stays https even when loopback http is allowed, so a local test server cannot redirect to a
  // plain http address.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maximumRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The byte counts, offsets and ranges are those of the file itself.
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, long(request.timeout.count()));
  // Curl gives up when the speed stays under 1 byte per second for the whole timeout. A slow
  // download that keeps moving is limited only by the overall limit of 86,400 seconds, one day.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, resourceTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Talvoro");
  // The proxy's own answer to CONNECT is not the server's response.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (tunnelsLoopbackHTTP_) {
    curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveData);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Curl leaves the progress callback off by default; without this line checkCancellation would
  // not be called.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancellation);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

  CURLcode result = CURLE_OK;
  for (int attempt = 1;; ++attempt) {
    error[0] = '\0';
    result = curl_easy_perform(handle);
    // With 6 attempts and pauses of 5 seconds, an unreachable server costs 25 seconds of waiting
    // plus the tries themselves. The first try runs whatever the configured number is.
    if (!isUnreachable(result) || attempt >= configuration_.connectionAttempts ||
        stop.stop_requested()) {
      break;
    }
    if (!pause(configuration_.connectionRetryPause, stop)) {
      throw CancellationError();
    }
  }

  // Comes before the look at `result`, because curl reports a refusal by a callback only as a
  // general error, while the stored exception names the cause.
  if (transfer.failure) {
    std::rethrow_exception(transfer.failure);
  }
  // Tested before the stop request: a file that arrived in full counts as a success even if a stop
  // came at the last moment.
  if (result == CURLE_OK && transfer.received == expectedSize) {
    return;
  }
  if (stop.stop_requested()) {
    throw CancellationError();
  }
  // The server ended the response early, or its response was shorter than the expected size. What
  // was written stays in the partial file.
  if (result == CURLE_OK || result == CURLE_PARTIAL_FILE) {
    throw ModelDeliveryError::incompleteFile(partialFile.filename().string());
  }
  // The address was checked before, so a refused protocol without any header is a reply that
  // is not HTTP at all; with headers it is a refused redirect.
  if (result == CURLE_WEIRD_SERVER_REPLY ||
      (result == CURLE_UNSUPPORTED_PROTOCOL && !transfer.sawHeader)) {
    throw ModelDeliveryError::invalidResponse();
  }
  long proxyAnswer = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);
  throw ModelDownloadTransportError(transportKind(result, proxyAnswer), result,
                                    error[0] != '\0' ? std::string(error)
                                                     : curl_easy_strerror(result));
}

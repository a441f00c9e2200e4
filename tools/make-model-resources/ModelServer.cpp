/*
 * Talks to a model server over HTTP with libcurl. The constructor checks the address once and
 * keeps its scheme and origin, which later limit what requests may follow. Listing and downloading
 * both build an encoded address and go through one blocking GET, whose callbacks fill a transfer
 * record with the body and the next page's address. The listing repeats that GET page by page, as
 * long as the next page lies on the same origin, and turns the JSON entries into file records.
 * Failures of requests and unusable answers are reported as ModelServerError.
 */
#include "tools/make-model-resources/ModelServer.h"

#include "Array/JSONText.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <memory>
#include <mutex>

using nlohmann::json;

namespace {

// Limits one page of the file list, not the whole list: 33,554,432 bytes.
constexpr std::int64_t maximumListingBytes = 32 << 20;
// Ends a listing whose next links lead round in a circle.
constexpr int maximumPages = 1000;

// The global set-up of libcurl must come before any handle is made. When it throws, the once flag
// stays unset, so the next server object tries again.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw ModelServerError("the HTTP client cannot be initialised");
    }
  });
}

// These deleters let unique_ptr release the libcurl handles on every way out, exceptions included.
struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

// A part of a parsed address, none when it has none.
std::optional<std::string> urlPart(CURLU *url, CURLUPart part) {
  // libcurl allocates the string it hands back, so it is copied and then released with curl_free.
  char *value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  curl_free(value);
  return text;
}

// The handle is kept beside the extracted parts so that the constructor can ask it for further
// ones, such as user or query.
struct ParsedUrl {
  std::unique_ptr<CURLU, UrlDeleter> handle;
  std::string scheme;
  std::string host;
  std::string origin;
};

// Gives nothing when libcurl cannot parse the text. An address without a scheme fails too, since
// no flag allows one to be guessed.
std::optional<ParsedUrl> parse(const std::string &text) {
  ParsedUrl parsed{std::unique_ptr<CURLU, UrlDeleter>(curl_url()), {}, {}, {}};
  if (!parsed.handle ||
      curl_url_set(parsed.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  parsed.scheme = urlPart(parsed.handle.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = urlPart(parsed.handle.get(), CURLUPART_HOST).value_or("");
  char *port = nullptr;
  curl_url_get(parsed.handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  parsed.origin = parsed.scheme + "://" + parsed.host + ":" + (port ? port : "");
  curl_free(port);
  return parsed;
}

// libcurl reports an IPv6 host with its brackets, hence the form "[::1]".
bool isLoopback(const std::string &host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Percent-encodes everything but the unreserved characters of an address.
std::string encodedComponent(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are taken as unsigned because a negative char would index outside the digit table.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += char(c);
    } else {
      // A space, 0x20, gives "%20": the high half 2 comes first, then the low half 0.
      encoded += '%';
      encoded += digits[c >> 4];
      encoded += digits[c & 0xf];
    }
  }
  return encoded;
}

// "owner/name" or "a/b/c.json", each component encoded on its own.
std::string encodedPath(std::string_view path) {
  std::string encoded;
  // Slashes are kept as separators, so "a b/c" becomes "a%20b/c". Without a slash, the substr
  // above the test takes the whole rest and the loop ends.
  for (;;) {
    const auto slash = path.find('/');
    encoded += encodedComponent(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return encoded;
    }
    encoded += '/';
    path.remove_prefix(slash + 1);
  }
}

// The address of the rel="next" member of a Link header, empty when there is none.
std::string nextPageOf(std::string_view header) {
  std::size_t at = 0;
  while ((at = header.find('<', at)) != std::string_view::npos) {
    const auto close = header.find('>', at);
    if (close == std::string_view::npos) {
      return "";
    }
    const auto end = header.find(',', close);
    // When no comma follows, end is npos and the length becomes huge; substr cuts it to what is
    // left of the header.
    const std::string_view parameters = header.substr(close + 1, end - close - 1);
    if (parameters.find("rel=\"next\"") != std::string_view::npos) {
      return std::string(header.substr(at + 1, close - at - 1));
    }
    // Goes on behind this address, so a header with several links is searched link by link.
    at = close;
  }
  return "";
}

// The state one request shares with its two callbacks. It must outlive the transfer, because
// libcurl holds only a pointer to it.
struct Transfer {
  std::string body;
  std::int64_t maximumBytes = 0;
  bool tooLarge = false;
  std::string nextPage;
};

// Called repeatedly with pieces of the body. The limit is tested before appending, so the body
// never grows beyond it.
std::size_t receiveBody(char *data, std::size_t size, std::size_t count, void *context) {
  auto &transfer = *static_cast<Transfer *>(context);
  const std::size_t length = size * count;
  if (std::int64_t(transfer.body.size() + length) > transfer.maximumBytes) {
    transfer.tooLarge = true;
    // Taking fewer bytes than offered makes libcurl abort the transfer; the flag tells get the
    // real reason.
    return 0;
  }
  transfer.body.append(data, length);
  return length;
}

// libcurl passes one complete header line per call, not null-terminated, hence the view with an
// explicit length.
std::size_t receiveHeader(char *data, std::size_t size, std::size_t count, void *context) {
  auto &transfer = *static_cast<Transfer *>(context);
  const std::string_view line(data, size * count);
  // Each response of a redirect chain starts its headers anew.
  if (line.starts_with("HTTP/")) {
    transfer.nextPage.clear();
  }
  // Header names ignore case, so the start of the line is lowered before comparing: "Link:" and
  // "LINK:" both match.
  constexpr std::string_view name = "link:";
  if (line.size() > name.size()) {
    std::string lowered(line.substr(0, name.size()));
    for (char &c : lowered) {
      c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lowered == name) {
      const std::string next = nextPageOf(line.substr(name.size()));
      // A further Link header without a next page leaves the address found earlier in place.
      if (!next.empty()) {
        transfer.nextPage = next;
      }
    }
  }
  // Any other count would make libcurl treat the header as failed and stop the transfer.
  return size * count;
}

std::string stringOf(const json &object, const char *key, const std::string &where) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw ModelServerError(where + ": \"" + key + "\" is not a string");
  }
  return found->get<std::string>();
}

// The type is tested first, then the range: a fraction such as 1.5, a negative number and anything
// above INT64_MAX are refused before the value is returned.
std::int64_t sizeOf(const json &object, const char *key, const std::string &where) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer() ||
      (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) ||
      found->get<std::int64_t>() < 0) {
    throw ModelServerError(where + ": \"" + key + "\" is not a size in bytes");
  }
  return found->get<std::int64_t>();
}

// A missing or null "lfs" means the file has no content digest. When the object is there, its size
// must equal the entry's own: 100 beside 90 is refused.
RemoteFile remoteFile(const json &entry, const std::string &where) {
  RemoteFile file{stringOf(entry, "path", where), sizeOf(entry, "size", where), std::nullopt};
  const auto lfs = entry.find("lfs");
  if (lfs != entry.end() && !lfs->is_null()) {
    if (!lfs->is_object()) {
      throw ModelServerError(where + ": \"lfs\" of " + file.path + " is not an object");
    }
    file.sha256 = stringOf(*lfs, "oid", where + ": lfs of " + file.path);
    if (sizeOf(*lfs, "size", where + ": lfs of " + file.path) != file.bytes) {
      throw ModelServerError(where + ": " + file.path + " is listed with two sizes");
    }
  }
  return file;
}

} // namespace

ModelServer::ModelServer(std::string_view address) {
  initialiseCurl();
  std::string text(address);
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  const auto parsed = parse(text);
  // Only builds the exception; each caller throws it, and the message quotes the address as it was
  // given.
  const auto refused = [&](const std::string &why) {
    return ModelServerError("the server address \"" + std::string(address) + "\" " + why);
  };
  if (!parsed) {
    throw refused("is not an address");
  }
  const bool https = parsed->scheme == "https";
  if (!https && !(parsed->scheme == "http" && isLoopback(parsed->host))) {
    throw refused("must use https (plain http only on 127.0.0.1)");
  }
  // Request paths are appended to the address as text, so a query or fragment in it would swallow
  // them.
  for (const auto part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (urlPart(parsed->handle.get(), part)) {
      throw refused("may hold no user, password, query or fragment");
    }
  }
  if (parsed->host.empty()) {
    throw refused("has no host");
  }
  address_ = text;
  scheme_ = parsed->scheme;
  origin_ = parsed->origin;
}

std::vector<RemoteFile> ModelServer::listFiles(std::string_view repository,
                                               std::string_view revision) const {
  // The repository keeps its slash as a separator, while a slash in the revision becomes "%2F",
  // since the revision is a single component.
  std::string url = address_ + "/api/models/" + encodedPath(repository) + "/tree/" +
                    encodedComponent(revision) + "?recursive=true";
  std::vector<RemoteFile> files;
  // An empty next address ends the loop. Pages 0 to 999 are fetched; a thousand and first page
  // throws.
  for (int page = 0; !url.empty(); ++page) {
    if (page == maximumPages) {
      throw ModelServerError(url + ": the file list has more than " + std::to_string(maximumPages) +
                             " pages");
    }
    const Response response = get(url, maximumListingBytes);
    json listing;
    try {
      listing = nd::parseJSON(response.body);
    } catch (const json::exception &error) {
      throw ModelServerError(url + ": the file list is not JSON (" + error.what() + ")");
    }
    if (!listing.is_array()) {
      throw ModelServerError(url + ": the file list is not a JSON array");
    }
    for (const json &entry : listing) {
      if (!entry.is_object()) {
        throw ModelServerError(url + ": an entry of the file list is not an object");
      }
      // Entries of other types, such as directories, are skipped; a recursive listing names their
      // files separately.
      if (stringOf(entry, "type", url) == "file") {
        files.push_back(remoteFile(entry, url));
      }
    }
    // Tested before the next request, so another server is never contacted through a next link. A
    // relative link does not parse on its own and is refused as well.
    if (!response.nextPage.empty() && !isSameOrigin(response.nextPage)) {
      throw ModelServerError(url + ": the next page lies on another server: " + response.nextPage);
    }
    url = response.nextPage;
  }
  return files;
}

std::string ModelServer::download(std::string_view repository, std::string_view revision,
                                  std::string_view path, std::int64_t maximumBytes) const {
  // Here the file path keeps its slashes, so files in subfolders stay reachable.
  const std::string url = address_ + "/" + encodedPath(repository) + "/resolve/" +
                          encodedComponent(revision) + "/" + encodedPath(path);
  return get(url, maximumBytes).body;
}

// Each call uses a handle of its own and blocks until the transfer ends. Only status 200 gives a
// response; everything else throws.
ModelServer::Response ModelServer::get(const std::string &url, std::int64_t maximumBytes) const {
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    throw ModelServerError(url + ": the HTTP client cannot be initialised");
  }
  Transfer transfer;
  transfer.maximumBytes = maximumBytes;
  char error[CURL_ERROR_SIZE] = "";
  CURL *curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only the address's own scheme, for the request and any redirect: never a downgrade.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme_.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme_.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option this gives up after 60 seconds below one byte per second. There
  // is no limit on the total time, so a long download that keeps moving is not cut off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Talvoro make-model-resources");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  const CURLcode result = curl_easy_perform(curl);
  // This must come before the result is tested: the callback's abort also shows up as a libcurl
  // error, whose text would hide the cause.
  if (transfer.tooLarge) {
    throw ModelServerError("GET " + url + ": the answer is longer than " +
                           std::to_string(maximumBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    // The buffer holds the more detailed message but can stay empty, in which case the general
    // text for the code is used.
    throw ModelServerError("GET " + url + ": " +
                           (error[0] != '\0' ? error : curl_easy_strerror(result)));
  }
  Response response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // libcurl counts an answer such as 404 as a successful transfer, so the status needs its own
  // test. After redirects it is that of the last response.
  if (response.status != 200) {
    throw ModelServerError("GET " + url + ": HTTP " + std::to_string(response.status));
  }
  response.body = std::move(transfer.body);
  response.nextPage = std::move(transfer.nextPage);
  return response;
}

// Compares scheme, host and port together; an address that cannot be parsed counts as foreign.
bool ModelServer::isSameOrigin(const std::string &url) const {
  const auto parsed = parse(url);
  return parsed && parsed->origin == origin_;
}

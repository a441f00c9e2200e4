/*
 * Asks a JSON feed for the latest version and reports the outcome through checkFinished.
 * checkForUpdates starts the request, limitFeedSize watches the body as it arrives, and
 * finishCheck closes the request and passes the body to resultOf, which compares versions. These
 * steps share reply_, which is set while a request runs and bars a second one.
 */
#include "Platform/UpdateController.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// A feed is a few hundred bytes; anything far larger is not one.
constexpr qint64 maximumFeedSize = 64 * 1024;
constexpr int transferTimeoutMilliseconds = 15'000;

// "1.2.10" as its numbers; none unless it is one to four groups of at most nine digits.
std::optional<std::vector<unsigned>> versionNumbers(const QString &text) {
  // Empty parts are kept, so "", "1..2" and "1.2." each yield an empty group and are refused
  // below.
  const QStringList groups = text.split(QLatin1Char('.'));
  if (groups.size() > 4) {
    return std::nullopt;
  }
  std::vector<unsigned> numbers;
  for (const QString &group : groups) {
    // Compared with ASCII digits because QChar::isDigit also accepts the digits of other scripts.
    const bool digitsOnly = std::all_of(group.begin(), group.end(), [](QChar c) {
      return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    // Nine digits reach at most 999999999, which fits an unsigned, so toUInt cannot overflow.
    if (group.isEmpty() || group.size() > 9 || !digitsOnly) {
      return std::nullopt;
    }
    numbers.push_back(group.toUInt());
  }
  // Missing groups count as zero, so "1.2" and "1.2.0" are the same version.
  numbers.resize(4, 0);
  return numbers;
}

UpdateCheckResult resultOfKind(UpdateCheckResult::Kind kind) {
  UpdateCheckResult result;
  result.kind = kind;
  return result;
}

UpdateCheckResult failure(QString reason) {
  UpdateCheckResult result = resultOfKind(UpdateCheckResult::Kind::failed);
  result.reason = std::move(reason);
  return result;
}

UpdateCheckResult unreadableFeed() {
  return failure(QObject::tr("the update information could not be read."));
}

bool isHTTPS(const QUrl &url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

UpdateController::Configuration UpdateController::configuration(const QString &infoFile) {
  Configuration configuration;
  configuration.currentVersion = QStringLiteral(TALVORO_VERSION);
  QFile file(infoFile);
  if (!file.open(QIODevice::ReadOnly)) {
    return configuration;
  }
  // Broken JSON, a missing key or a value that is not a string all end as an empty string here,
  // which isHTTPS refuses, so feedURL stays empty.
  const QJsonValue feed = QJsonDocument::fromJson(file.readAll()).object().value(feedURLKey);
  const QUrl url(feed.toString().trimmed(), QUrl::StrictMode);
  if (isHTTPS(url)) {
    configuration.feedURL = url;
  }
  return configuration;
}

UpdateController::UpdateController(bool startingUpdater, QObject *parent)
    : UpdateController(startingUpdater,
                       configuration(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/Resources/Info.json")),
                       parent) {}

UpdateController::UpdateController(bool startingUpdater, Configuration configuration,
                                   QObject *parent)
    : QObject(parent)
    , started_(startingUpdater)
    , configuration_(std::move(configuration)) {}

// Repeats the initialisers because a delegating constructor cannot also set the const
// allowsLoopbackHTTP_.
UpdateController::UpdateController(bool startingUpdater, Configuration configuration,
                                   AllowLoopbackHTTP, QObject *parent)
    : QObject(parent)
    , started_(startingUpdater)
    , configuration_(std::move(configuration))
    , allowsLoopbackHTTP_(true) {}

void UpdateController::checkForUpdates() {
  if (reply_) {
    return;
  }
  if (!started_) {
    // Emitted before checkForUpdates returns, so receivers must be connected before the call.
    emit checkFinished(resultOfKind(UpdateCheckResult::Kind::notStarted));
    return;
  }
  if (!isUsableFeed(configuration_.feedURL)) {
    emit checkFinished(resultOfKind(UpdateCheckResult::Kind::notConfigured));
    return;
  }
  QNetworkRequest request(configuration_.feedURL);
  // Redirects may not leave https.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  // A stalled transfer is aborted and arrives in finishCheck as an error, so reply_ does not block
  // later checks for good.
  request.setTransferTimeout(transferTimeoutMilliseconds);
  reply_ = network_.get(request);
  connect(reply_, &QNetworkReply::readyRead, this, &UpdateController::limitFeedSize);
  connect(reply_, &QNetworkReply::finished, this, &UpdateController::finishCheck);
}

bool UpdateController::isUsableFeed(const QUrl &url) const {
  if (isHTTPS(url)) {
    return true;
  }
  // QHostAddress parses numeric addresses only, so "localhost" is refused.
  return allowsLoopbackHTTP_ && url.scheme() == QLatin1String("http") &&
         QHostAddress(url.host()) == QHostAddress(QHostAddress::LocalHost);
}

void UpdateController::limitFeedSize() {
  // Nothing reads the reply before finishCheck, so the bytes available are the whole body so far.
  if (reply_ && reply_->bytesAvailable() > maximumFeedSize) {
    // Set before abort(), which emits finished and can run finishCheck before it returns.
    reply_->setProperty("oversized", true);
    reply_->abort();
  }
}

void UpdateController::finishCheck() {
  QNetworkReply *reply = reply_;
  // Cleared before any result is emitted, so a slot on checkFinished can start the next check at
  // once. The reply is still the sender of the running signal, hence deleteLater.
  reply_.clear();
  reply->deleteLater();
  // Tested before error(), because the aborted reply also carries a cancellation error that would
  // hide the real cause.
  if (reply->property("oversized").toBool()) {
    emit checkFinished(unreadableFeed());
  } else if (reply->error() != QNetworkReply::NoError) {
    emit checkFinished(failure(reply->errorString()));
  } else {
    // One byte beyond the limit lets resultOf tell a body of exactly 65536 bytes, which is
    // accepted, from a longer one.
    emit checkFinished(resultOf(reply->read(maximumFeedSize + 1)));
  }
}

UpdateCheckResult UpdateController::resultOf(const QByteArray &feed) const {
  if (feed.size() > maximumFeedSize) {
    return unreadableFeed();
  }
  const QJsonObject entry = QJsonDocument::fromJson(feed).object();
  const QString version = entry.value(QStringLiteral("version")).toString();
  const QUrl downloadURL(entry.value(QStringLiteral("url")).toString(), QUrl::StrictMode);
  const auto offered = versionNumbers(version);
  const auto current = versionNumbers(configuration_.currentVersion);
  // The download address must be https even when the offered version is no newer; the loopback
  // exception does not apply to it.
  if (!offered || !current || !isHTTPS(downloadURL)) {
    return unreadableFeed();
  }
  UpdateCheckResult result;
  // Vectors compare number by number from the left: {1,2,10,0} is above {1,2,9,0}, where text
  // order would say otherwise. An equal or older offer counts as up to date.
  if (*offered > *current) {
    result.kind = UpdateCheckResult::Kind::updateAvailable;
    result.version = version;
    result.downloadURL = downloadURL;
  } else {
    result.kind = UpdateCheckResult::Kind::upToDate;
    result.version = configuration_.currentVersion;
  }
  return result;
}

#pragma once

#include "Platform/UpdateCheckResult.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkReply;

// The application's one updater. It only checks: it reads a small JSON feed,
// {"version": "1.2.0", "url": "https://…"}, compares the version with the running one and
// reports where to get a newer one. It never downloads or runs anything. Used on the main thread.
class UpdateController : public QObject {
  Q_OBJECT

public:
  struct Configuration {
    // The feed's https address; empty when updates are not configured.
    QUrl feedURL;
    QString currentVersion;
  };

  // The key of Info.json that holds the feed's address.
  static constexpr const char *feedURLKey = "TalvoroUpdateFeedURL";

  // The feed from `infoFile` (the application's Info.json) when it is an https address, with
  // the version this program was built as.
  static Configuration configuration(const QString &infoFile);

  // Reads Info.json among the resources beside the executable. A controller made with
  // `startingUpdater` false refuses to check.
  explicit UpdateController(bool startingUpdater, QObject *parent = nullptr);
  UpdateController(bool startingUpdater, Configuration configuration, QObject *parent = nullptr);
  // For tests: also accepts a plain-http feed on 127.0.0.1.
  struct AllowLoopbackHTTP {};
  UpdateController(bool startingUpdater, Configuration configuration, AllowLoopbackHTTP,
                   QObject *parent = nullptr);

  // A check the user asked for; its outcome arrives through checkFinished. A call while a check
  // is running is ignored.
  Q_INVOKABLE void checkForUpdates();
  // Whether a check is running (for tests).
  bool isChecking() const { return !reply_.isNull(); }

signals:
  void checkFinished(const UpdateCheckResult &result);

private:
  bool isUsableFeed(const QUrl &url) const;
  void limitFeedSize();
  void finishCheck();
  UpdateCheckResult resultOf(const QByteArray &feed) const;

  const bool started_;
  const Configuration configuration_;
  const bool allowsLoopbackHTTP_ = false;
  QNetworkAccessManager network_;
  QPointer<QNetworkReply> reply_;
};

/*
 * Checks how an update controller reads its configuration, asks a feed for the latest version and
 * words the outcome. A small HTTP server on the loopback address plays the feed, and the fixture's
 * check helper starts a check and runs an event loop until the result signal arrives. Server and
 * controller share the test's thread, so neither makes progress unless that loop runs. The request
 * count shows whether the controller went to the network at all.
 */
#include "Platform/UpdateController.h"
#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Answers every request on 127.0.0.1 with `status` and `body`, and counts the requests.
class FeedServer {
public:
  // No port is given to listen, so the system picks a free one, and url() can name it as soon as
  // the constructor returns. The answer goes out once the blank line that ends the request headers
  // has been read.
  FeedServer(QByteArray status, QByteArray body)
      : status_(std::move(status))
      , body_(std::move(body)) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied until it
      // returns null.
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          if (!socket->readAll().contains("\r\n\r\n")) {
            return;
          }
          ++requests_;
          socket->write("HTTP/1.1 " + status_ + "\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + QByteArray::number(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_);
          // Qt closes the socket only after the pending bytes are written, so the answer is not
          // cut off. The disconnected signal then disposes of the socket.
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()));
  }
  int requests() const { return requests_; }

private:
  QTcpServer server_;
  QByteArray status_;
  QByteArray body_;
  int requests_ = 0;
};

// Each test gets its own QCoreApplication, which Qt needs for event loops and translators. It
// keeps references to argc_ and argv_, so these are declared before application_ and outlive it.
class UpdateControllerTest : public ::testing::Test {
protected:
  void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
  void TearDown() override { application_.reset(); }

  static UpdateController::Configuration feed(QUrl url, QString version = "1.2.0") {
    return {std::move(url), std::move(version)};
  }

  // The results of one check, waiting at most ten seconds for the first.
  static std::vector<UpdateCheckResult> check(UpdateController &controller, int calls = 1) {
    std::vector<UpdateCheckResult> results;
    QEventLoop loop;
    // The loop is the context object, so the connection ends when the loop is destroyed on return.
    // Without that, a later signal would write to locals that no longer exist.
    QObject::connect(&controller, &UpdateController::checkFinished, &loop,
                     [&](const UpdateCheckResult &result) {
                       results.push_back(result);
                       loop.quit();
                     });
    for (int call = 0; call < calls; ++call) {
      controller.checkForUpdates();
    }
    // A result may arrive while checkForUpdates is still running. The quit it triggers has no
    // effect on a loop not yet started, so entering exec then would wait out the full ten seconds.
    // After a timeout the vector stays empty, and callers notice through its size or through
    // at(0).
    if (results.empty()) {
      QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return results;
  }

  int argc_ = 1;
  char name_[16] = "PlatformTests";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
};

TEST_F(UpdateControllerTest, ConfigurationTakesOnlyAnHTTPSFeedFromInfo) {
  const TemporaryFolder folder;
  // Returns the feed URL read from a file with the given contents. The old file is removed first,
  // so nullopt means there is no file at all. The temporary stream closes at the end of its
  // statement, which puts the text on disk before it is read.
  const auto feedIn = [&](const std::optional<std::string> &contents) {
    const auto file = folder.path() / "Info.json";
    std::filesystem::remove(file);
    if (contents) {
      std::ofstream(file) << *contents;
    }
    return UpdateController::configuration(QString::fromStdString(file.string())).feedURL;
  };
  // The spaces around the address are trimmed.
  EXPECT_EQ(feedIn(R"({"TalvoroUpdateFeedURL": " https://updates.example/feed.json "})"),
            QUrl("https://updates.example/feed.json"));
  for (const auto &contents : std::vector<std::optional<std::string>>{
           std::nullopt, "not json", R"({"TalvoroUpdateFeedURL": ""})",
           R"({"TalvoroUpdateFeedURL": "http://updates.example/feed.json"})",
           R"({"TalvoroUpdateFeedURL": "file:///etc/feed.json"})",
           R"({"TalvoroUpdateFeedURL": 7})"}) {
    EXPECT_TRUE(feedIn(contents).isEmpty()) << contents.value_or("(no file)");
  }
  // The version has a value of its own when the file cannot be read, so there is still something
  // to compare a feed with.
  EXPECT_FALSE(UpdateController::configuration("/nonexistent").currentVersion.isEmpty());
}

TEST_F(UpdateControllerTest, WithoutAFeedOrBeforeStartingItConnectsToNothing) {
  FeedServer server("200 OK", R"({"version": "9.0", "url": "https://example.org/"})");
  UpdateController unconfigured(true, feed(QUrl()));
  // Plain http is refused unless a test allows it.
  UpdateController plain(true, feed(server.url()));
  UpdateController notStarted(false, feed(server.url()), UpdateController::AllowLoopbackHTTP{});

  // Both checks on this controller give a result, so a refused check does not block the next one.
  EXPECT_EQ(check(unconfigured).at(0).kind, UpdateCheckResult::Kind::notConfigured);
  EXPECT_EQ(check(unconfigured).at(0).message(),
            QStringLiteral("Updates are not configured in this build."));
  EXPECT_EQ(check(plain).at(0).kind, UpdateCheckResult::Kind::notConfigured);
  EXPECT_EQ(check(notStarted).at(0).kind, UpdateCheckResult::Kind::notStarted);
  // The server would have offered version 9.0, so a count of zero shows that the refusals came
  // before any connection.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateControllerTest, ComparesTheFeedsVersionWithTheRunningOne) {
  struct Case {
    QByteArray body;
    UpdateCheckResult::Kind kind;
    QString message;
  };
  // Parts compare as numbers: 1.10 is newer than 1.2.0 because 10 > 2, although it sorts earlier
  // as text. A missing part counts as zero, so 1.2 equals 1.2.0 and is no update.
  const std::vector<Case> cases = {
      {R"({"version": "1.10", "url": "https://example.org/get"})",
       UpdateCheckResult::Kind::updateAvailable,
       "Talvoro 1.10 is available at https://example.org/get"},
      {R"({"version": "1.2", "url": "https://example.org/get"})", UpdateCheckResult::Kind::upToDate,
       "Talvoro 1.2.0 is the latest version."},
      {R"({"version": "1.1.9", "url": "https://example.org/get"})",
       UpdateCheckResult::Kind::upToDate, "Talvoro 1.2.0 is the latest version."},
  };
  for (const Case &entry : cases) {
    FeedServer server("200 OK", entry.body);
    UpdateController controller(true, feed(server.url()), UpdateController::AllowLoopbackHTTP{});
    const auto results = check(controller);
    ASSERT_EQ(results.size(), 1u) << entry.body.toStdString();
    EXPECT_EQ(results[0].kind, entry.kind) << entry.body.toStdString();
    EXPECT_EQ(results[0].message(), entry.message);
  }
}

TEST_F(UpdateControllerTest, AnUnusableAnswerIsAFailedCheck) {
  // Each answer fails for its own reason: no JSON, a download address without https, a version
  // with a suffix, an empty version part, no version, 70 KiB of blanks, and an error status with
  // an otherwise good body.
  const std::vector<std::pair<QByteArray, QByteArray>> answers = {
      {"200 OK", "not json"},
      {"200 OK", R"({"version": "2.0", "url": "http://example.org/get"})"},
      {"200 OK", R"({"version": "2.0-beta", "url": "https://example.org/get"})"},
      {"200 OK", R"({"version": "2..0", "url": "https://example.org/get"})"},
      {"200 OK", R"({"url": "https://example.org/get"})"},
      {"200 OK", QByteArray(70 * 1024, ' ')},
      {"404 Not Found", R"({"version": "2.0", "url": "https://example.org/get"})"},
  };
  for (const auto &[status, body] : answers) {
    FeedServer server(status, body);
    UpdateController controller(true, feed(server.url()), UpdateController::AllowLoopbackHTTP{});
    const auto results = check(controller);
    // Only the first 80 bytes go into the failure message, so the large body does not flood the
    // output.
    ASSERT_EQ(results.size(), 1u) << body.left(80).toStdString();
    EXPECT_EQ(results[0].kind, UpdateCheckResult::Kind::failed) << body.left(80).toStdString();
    EXPECT_TRUE(results[0].message().startsWith("Could not check for updates: "));
  }
}

// The messages pass through the application's translator, which may move the placeholders.
TEST_F(UpdateControllerTest, MessagesAreTranslatedBeforeTheyAreFilled) {
  class ReorderingTranslator : public QTranslator {
  public:
    QString translate(const char *, const char *sourceText, const char *, int) const override {
      // The translation swaps the order: %1$@ stands for the version and %2$@ for the address. Any
      // other text comes back in brackets, which shows that it went through the translator.
      return QString::fromUtf8(sourceText) == "Talvoro %@ is available at %@"
                 ? QStringLiteral("%2$@ : Talvoro %1$@")
                 : QStringLiteral("[%1]").arg(QString::fromUtf8(sourceText));
    }
    // A QTranslator without a loaded file reports itself empty, so the override tells Qt that
    // there are translations here.
    bool isEmpty() const override { return false; }
  } translator;
  QCoreApplication::installTranslator(&translator);
  UpdateCheckResult available;
  available.kind = UpdateCheckResult::Kind::updateAvailable;
  available.version = "2.0";
  available.downloadURL = QUrl("https://example.org/%@");
  // QUrl encodes the stray percent sign as %25, and the address appears in the message in that
  // form.
  EXPECT_EQ(available.message(), "https://example.org/%25@ : Talvoro 2.0");
  UpdateCheckResult notStarted;
  notStarted.kind = UpdateCheckResult::Kind::notStarted;
  EXPECT_EQ(notStarted.message(), "[The updater has not been started.]");
  QCoreApplication::removeTranslator(&translator);
}

TEST_F(UpdateControllerTest, ACheckWhileOneRunsIsIgnored) {
  FeedServer server("200 OK", R"({"version": "2.0", "url": "https://example.org/get"})");
  UpdateController controller(true, feed(server.url()), UpdateController::AllowLoopbackHTTP{});
  // The three calls come one after another before the loop runs, so the second and third find the
  // first still waiting for its answer.
  EXPECT_EQ(check(controller, 3).size(), 1u);
  // Nothing of the ignored calls is left running.
  EXPECT_FALSE(controller.isChecking());
  EXPECT_EQ(server.requests(), 1);
}

} // namespace

#include "Talvoro/App/SingleInstance.h"

#include "TalvoroCore/Foundation/ApplicationFolders.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr const char *showRequest = "show\n";
constexpr const char *shownAnswer = "shown\n";
// How long a later start waits to reach the running instance, and then for its answer, which
// comes once that instance's window is up.
constexpr int connectionWait = 3000;
constexpr int answerWait = 10000;

QString qtPath(const fs::path &path) {
  return QString::fromStdString(path.string());
}

// Answers a later start once its request has come in whole, then lets it go.
void answer(QLocalSocket &socket, const std::function<void()> &onActivation) {
  if (!socket.canReadLine()) {
    return;
  }
  if (socket.readLine() == showRequest) {
    onActivation();
    socket.write(shownAnswer);
    socket.flush();
  }
  socket.disconnectFromServer();
}

} // namespace

SingleInstance::SingleInstance(fs::path folder)
    : folder_(std::move(folder))
    , lock_(qtPath(folder_ / "Talvoro.lock")) {
  // Only an ended process makes a lock stale, however long the instance has run.
  lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

fs::path SingleInstance::socketPath(const fs::path &folder) {
  // Named after the profile's folder, so that two profiles of one user have two; in the user's
  // private temporary folder, which nobody else may enter.
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(folder.lexically_normal().string()),
                               QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  return ApplicationFolders::privateTemporaryFolder() / ("window-" + digest.toStdString());
}

SingleInstance::Claim SingleInstance::claim(std::function<void()> onActivation) {
  try {
    ApplicationFolders::create(folder_);
  } catch (const fs::filesystem_error &) {
    return Claim::held;
  }
  if (lock_.tryLock(0)) {
    listen(std::move(onActivation));
    return Claim::held;
  }
  if (lock_.error() != QLockFile::LockFailedError) {
    return Claim::held;
  }
  return askToShow() ? Claim::forwarded : Claim::refused;
}

void SingleInstance::listen(std::function<void()> onActivation) {
  const fs::path path = socketPath(folder_);
  try {
    ApplicationFolders::create(path.parent_path());
  } catch (const fs::filesystem_error &) {
    return; // later starts then say that Talvoro is open
  }
  // A socket left there is a killed instance's: this process holds the lock.
  QLocalServer::removeServer(qtPath(path));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(qtPath(path))) {
    server_.reset();
    return;
  }
  QLocalServer *server = server_.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [server, onActivation] {
    while (QLocalSocket *socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket,
                       [socket, onActivation] { answer(*socket, onActivation); });
      answer(*socket, onActivation);
    }
  });
}

bool SingleInstance::askToShow() const {
  QLocalSocket socket;
  socket.connectToServer(qtPath(socketPath(folder_)));
  if (!socket.waitForConnected(connectionWait)) {
    return false;
  }
  socket.write(showRequest);
  if (!socket.waitForBytesWritten(connectionWait)) {
    return false;
  }
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(answerWait)) {
      return false;
    }
  }
  return socket.readLine() == shownAnswer;
}

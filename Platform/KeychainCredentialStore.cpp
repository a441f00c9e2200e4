#include "Platform/KeychainCredentialStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace {

// Starts `job` and waits for it at most `timeout`. `onFinished` runs, with the job, only when it
// finishes in time, and the job is then deleted; a job still running is left to delete itself
// whenever it ends.
template <typename Job, typename OnFinished>
void runJob(Job *job, std::chrono::milliseconds timeout, OnFinished onFinished) {
  job->setAutoDelete(false);
  bool finished = false;
  {
    QEventLoop loop;
    // The loop is the context of both connections, so a job that finishes late calls nothing.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *) {
      finished = true;
      onFinished(*job);
      loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job->start();
    if (!finished) {
      timer.start(timeout);
      loop.exec();
    }
  }
  if (finished) {
    delete job;
  } else {
    job->setAutoDelete(true);
  }
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, QString key,
                                                 std::chrono::milliseconds timeout)
    : service_(std::move(service))
    , key_(std::move(key))
    , timeout_(timeout) {}

std::optional<std::string> KeychainCredentialStore::read() {
  std::optional<std::string> secret;
  auto *job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(key_);
  runJob(job, timeout_, [&](QKeychain::ReadPasswordJob &finished) {
    if (finished.error() == QKeychain::NoError) {
      secret = finished.textData().toStdString();
    }
  });
  return secret;
}

bool KeychainCredentialStore::write(std::string_view secret) {
  bool written = false;
  auto *job = new QKeychain::WritePasswordJob(service_);
  job->setKey(key_);
  job->setTextData(QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size())));
  runJob(job, timeout_, [&](QKeychain::WritePasswordJob &finished) {
    written = finished.error() == QKeychain::NoError;
  });
  return written;
}

bool KeychainCredentialStore::remove() {
  bool removed = false;
  auto *job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(key_);
  runJob(job, timeout_, [&](QKeychain::DeletePasswordJob &finished) {
    removed =
        finished.error() == QKeychain::NoError || finished.error() == QKeychain::EntryNotFound;
  });
  return removed;
}

/*
 * Settles a single yes-or-no answer, either during construction from an environment variable or
 * later from a child process. The process's exit, a failed start and the deadline all lead to
 * finish(), where the first to arrive wins and emits known().
 */
#include "Platform/ReducedMotionSetting.h"

#include <QEventLoop>

#include <cstdlib>
#include <cstring>

namespace {

// The override's value, when it is one of the two it knows.
std::optional<bool> overridden() {
  const char *value = std::getenv(ReducedMotionSetting::overrideVariable);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (std::strcmp(value, "1") == 0) {
    return true;
  }
  if (std::strcmp(value, "0") == 0) {
    return false;
  }
  // Another value, such as "yes", counts as unset, so the reader still runs.
  return std::nullopt;
}

} // namespace

ReducedMotionSetting::Reader ReducedMotionSetting::Reader::gnome() {
  using namespace std::chrono_literals;
  return {QStringLiteral("gsettings"),
          {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
           QStringLiteral("enable-animations")},
          1000ms};
}

ReducedMotionSetting::ReducedMotionSetting(QObject *parent)
    : ReducedMotionSetting(Reader::gnome(), parent) {}

ReducedMotionSetting::ReducedMotionSetting(Reader reader, QObject *parent)
    : QObject(parent) {
  // known() is not emitted on this path, so callers check isKnown() before waiting for the signal.
  if (const auto value = overridden()) {
    known_ = true;
    reducesMotion_ = *value;
    return;
  }
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.setStandardErrorFile(QProcess::nullDevice());
  connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    const bool answered = status == QProcess::NormalExit && exitCode == 0;
    finish(answered && reducesMotion(process_.readAllStandardOutput()).value_or(false));
  });
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // Other errors, such as a crash, are followed by finished(); a failed start is not.
    if (error == QProcess::FailedToStart) {
      finish(false);
    }
  });
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    stopReader();
    finish(false);
  });
  // Armed before the process starts, so that finish() can stop it even when the start fails at
  // once.
  deadline_.start(reader.timeout);
  process_.start(reader.program, reader.arguments, QIODevice::ReadOnly);
}

ReducedMotionSetting::~ReducedMotionSetting() {
  stopReader();
}

void ReducedMotionSetting::stopReader() {
  if (process_.state() == QProcess::NotRunning) {
    return;
  }
  // Disconnected first because waitForFinished() emits finished(), which would call finish() from
  // here, even during destruction.
  disconnect(&process_, nullptr, this, nullptr);
  process_.kill();
  // Killed, it ends at once; waiting reaps it.
  process_.waitForFinished();
}

void ReducedMotionSetting::waitUntilKnown() {
  // known() comes only once; a loop entered after it would not end.
  if (known_) {
    return;
  }
  QEventLoop loop;
  connect(this, &ReducedMotionSetting::known, &loop, &QEventLoop::quit);
  loop.exec();
}

std::optional<bool> ReducedMotionSetting::reducesMotion(const QByteArray &enableAnimations) {
  // The setting is the inverse of the answer: "false\n" is trimmed to "false" and gives true.
  const QByteArray value = enableAnimations.trimmed();
  if (value == "false") {
    return true;
  }
  if (value == "true") {
    return false;
  }
  return std::nullopt;
}

void ReducedMotionSetting::finish(bool reducesMotion) {
  if (known_) {
    return;
  }
  // Both fields are set before the signal, so slots read the final answer.
  known_ = true;
  reducesMotion_ = reducesMotion;
  deadline_.stop();
  emit known();
}

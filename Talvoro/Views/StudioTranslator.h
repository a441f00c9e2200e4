#pragma once

#include "Platform/TranslationService.h"

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <map>
#include <memory>

// The Studio page's translation facility: answers a language pair's availability and translates
// the script on a worker thread, so the interface stays live, then calls the page back on the main
// thread. Requests are answered in the order they were made. Used on the main thread.
class StudioTranslator : public QObject {
  Q_OBJECT

public:
  explicit StudioTranslator(std::shared_ptr<const TranslationService> service,
                            QObject *parent = nullptr);

  // Calls `answer` with "installed", "supported" or "unsupported".
  Q_INVOKABLE void status(const QString &source, const QString &target, const QJSValue &answer);
  // Calls `done` with true and the translation, or with false and "" when it failed.
  Q_INVOKABLE void translate(const QString &text, const QString &source, const QString &target,
                             const QJSValue &done);

private:
  // Keeps `callback` on the main thread, where script values live; returns its request number.
  quint64 remember(const QJSValue &callback);
  void answer(quint64 request, const QJSValueList &arguments);

  std::shared_ptr<const TranslationService> service_;
  std::map<quint64, QJSValue> callbacks_;
  quint64 nextRequest_ = 0;
  // Last, so that it is destroyed first: its destructor waits for the running request.
  QThreadPool worker_;
};

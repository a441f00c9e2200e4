/*
 * Runs availability checks and translations on a worker pool and brings each result back to a
 * script callback. A request parks its callback in a map under a fresh number; the worker lambda
 * carries that number and copies of the strings, not the callback. A queued call then returns to
 * this object's thread, where the number finds the callback again.
 */
#include "Talvoro/Views/StudioTranslator.h"

#include <QMetaObject>

#include <exception>
#include <utility>

namespace {

QString statusName(TranslationAvailability availability) {
  switch (availability) {
  case TranslationAvailability::installed:
    return QStringLiteral("installed");
  case TranslationAvailability::supported:
    return QStringLiteral("supported");
  case TranslationAvailability::unsupported:
    break;
  }
  return QStringLiteral("unsupported");
}

} // namespace

StudioTranslator::StudioTranslator(std::shared_ptr<const TranslationService> service,
                                   QObject *parent)
    : QObject(parent)
    , service_(std::move(service)) {
  // With one thread the pool is a queue, which keeps the answers in the order of the requests.
  worker_.setMaxThreadCount(1);
}

void StudioTranslator::status(const QString &source, const QString &target,
                              const QJSValue &answer) {
  const quint64 request = remember(answer);
  worker_.start([this, request, source, target] {
    const QString status = statusName(service_->status(source, target));
    QMetaObject::invokeMethod(
        this, [this, request, status] { this->answer(request, {QJSValue(status)}); },
        Qt::QueuedConnection);
  });
}

void StudioTranslator::translate(const QString &text, const QString &source, const QString &target,
                                 const QJSValue &done) {
  const quint64 request = remember(done);
  worker_.start([this, request, text, source, target] {
    bool succeeded = false;
    QString translation;
    try {
      translation = service_->translate(text, source, target);
      succeeded = true;
    } catch (const std::exception &) {
      // The page shows its own line for any failure.
    }
    // The queued connection runs the lambda on this object's thread, since script functions must
    // not be called from the worker.
    QMetaObject::invokeMethod(
        this,
        [this, request, succeeded, translation] {
          answer(request, {QJSValue(succeeded), QJSValue(translation)});
        },
        Qt::QueuedConnection);
  });
}

quint64 StudioTranslator::remember(const QJSValue &callback) {
  const quint64 request = nextRequest_++;
  callbacks_.emplace(request, callback);
  return request;
}

void StudioTranslator::answer(quint64 request, const QJSValueList &arguments) {
  // Taking the entry out before the call lets the callback make a new request without disturbing
  // the map.
  auto callback = callbacks_.extract(request);
  if (!callback.empty() && callback.mapped().isCallable()) {
    callback.mapped().call(arguments);
  }
}

/*
 * Owning the timer's context here cancels pending calls on destruction.
 */
#include "Talvoro/Views/DeferredCall.h"

#include <QTimer>

void DeferredCall::after(int milliseconds, const QJSValue &function) {
  QTimer::singleShot(milliseconds, this, [function]() mutable { function.call(); });
}

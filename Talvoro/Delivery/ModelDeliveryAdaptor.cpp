/*
 * Translates between the delivery controller and the interface. Phases go out as maps built afresh
 * at each read, and the controller's change signals are passed on to say when to read again.
 * Commands come in by the kind's name and are handed to the controller together with the
 * application model. Nothing is cached here, so the controller stays the one holder of the state.
 */
#include "Talvoro/Delivery/ModelDeliveryAdaptor.h"

#include "TalvoroCore/ModelStorage/ModelDeliveryError.h"

#include <QPointer>

namespace {

QString caseName(ModelDeliveryController::Phase::Case value) {
  using Case = ModelDeliveryController::Phase::Case;
  switch (value) {
  case Case::checking:
    return QStringLiteral("checking");
  case Case::notInstalled:
    return QStringLiteral("notInstalled");
  case Case::downloading:
    return QStringLiteral("downloading");
  case Case::installed:
    return QStringLiteral("installed");
  case Case::failed:
    return QStringLiteral("failed");
  }
  return QStringLiteral("checking");
}

QString sizeText(std::int64_t bytes) {
  return QString::fromStdString(formattedByteCount(bytes));
}

bool isVoiceDesign(const QString &kind) {
  return kind == QStringLiteral("voiceDesign");
}

} // namespace

ModelDeliveryAdaptor::ModelDeliveryAdaptor(ModelDeliveryController &controller,
                                           AppModelFolders &model, QObject *parent)
    : QObject(parent)
    , controller_(controller)
    , model_(model) {
  connect(&controller_, &ModelDeliveryController::basePhaseChanged, this,
          &ModelDeliveryAdaptor::basePhaseChanged);
  connect(&controller_, &ModelDeliveryController::voiceDesignPhaseChanged, this,
          &ModelDeliveryAdaptor::voiceDesignPhaseChanged);
}

QVariantMap ModelDeliveryAdaptor::phaseMap(const ModelDeliveryController::Phase &phase) {
  using Case = ModelDeliveryController::Phase::Case;
  const bool downloading = phase.value == Case::downloading;
  // The sizes live in `progress` during a download and in the phase itself otherwise. A failed
  // phase with a total of 1000 therefore shows 0 received and a fraction of 0, however far the
  // download came.
  const std::int64_t total = downloading ? phase.progress.totalBytes : phase.totalBytes;
  const std::int64_t received = downloading ? phase.progress.receivedBytes : 0;
  // A double holds byte counts exactly up to 2^53, far above the size of a model.
  return {
      {QStringLiteral("kind"), caseName(phase.value)},
      {QStringLiteral("totalBytes"), double(total)},
      {QStringLiteral("receivedBytes"), double(received)},
      {QStringLiteral("fraction"), downloading ? phase.progress.fraction() : 0.0},
      {QStringLiteral("message"), QString::fromStdString(phase.shownMessage())},
      {QStringLiteral("folder"), QString::fromStdString(phase.folder.string())},
      {QStringLiteral("totalText"), sizeText(total)},
      {QStringLiteral("progressText"),
       sizeText(received) + QStringLiteral(" / ") + sizeText(total)},
  };
}

// The controller signals a phase when its value changes, which a new language does not do. Reading
// the maps again calls shownMessage(), which words a kept error anew.
void ModelDeliveryAdaptor::retell() {
  emit basePhaseChanged();
  emit voiceDesignPhaseChanged();
}

void ModelDeliveryAdaptor::install(const QString &kind) {
  if (isVoiceDesign(kind)) {
    controller_.installVoiceDesign(model_);
  } else {
    controller_.installBase(model_);
  }
}

void ModelDeliveryAdaptor::cancel(const QString &kind) {
  controller_.cancel(isVoiceDesign(kind) ? ModelDeliveryKind::voiceDesign
                                         : ModelDeliveryKind::base);
}

void ModelDeliveryAdaptor::refresh() {
  // The controller may outlive the adaptor, so the completion holds it weakly. Without a delivery
  // service the completion runs before this call returns, and `refreshed` is then emitted during
  // it.
  controller_.refresh(model_, [self = QPointer(this)] {
    if (self) {
      emit self->refreshed();
    }
  });
}

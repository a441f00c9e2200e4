#pragma once

#include "Talvoro/Delivery/ModelDeliveryController.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

class AppModelFolders;

// The delivery controller as the interface reads it: each model's phase as a map, and its
// operations by the kind's name ("base" or "voiceDesign"; any other name is the base model, as
// the controller's own lookup does). Main thread only.
class ModelDeliveryAdaptor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap basePhase READ basePhase NOTIFY basePhaseChanged)
  Q_PROPERTY(QVariantMap voiceDesignPhase READ voiceDesignPhase NOTIFY voiceDesignPhaseChanged)

public:
  // Both must outlive the adaptor.
  ModelDeliveryAdaptor(ModelDeliveryController &controller, AppModelFolders &model,
                       QObject *parent = nullptr);

  // The keys: kind ("checking", "notInstalled", "downloading", "installed", "failed"),
  // totalBytes, receivedBytes, fraction (0 to 1), message, folder, and the sizes as the
  // interface writes them: totalText, and progressText ("<received> / <total>").
  static QVariantMap phaseMap(const ModelDeliveryController::Phase &phase);

  QVariantMap basePhase() const { return phaseMap(controller_.basePhase()); }
  QVariantMap voiceDesignPhase() const { return phaseMap(controller_.voiceDesignPhase()); }

  Q_INVOKABLE void install(const QString &kind);
  Q_INVOKABLE void cancel(const QString &kind);
  // Re-checks both models; `refreshed` follows once both are done.
  Q_INVOKABLE void refresh();
  // Announces both phases again, so that their messages are read in a new interface language.
  void retell();

signals:
  void basePhaseChanged();
  void voiceDesignPhaseChanged();
  void refreshed();

private:
  ModelDeliveryController &controller_;
  AppModelFolders &model_;
};

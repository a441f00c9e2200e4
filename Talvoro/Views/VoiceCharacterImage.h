#pragma once

#include "Talvoro/Views/SvgItem.h"

// The character mark of a voice (VoiceMarkVariant); an empty `resource` is the plain brand mark.
// The brand file is read and edited again at every change.
class VoiceCharacterImage : public SvgItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString resource READ resource WRITE setResource NOTIFY resourceChanged)

public:
  explicit VoiceCharacterImage(QQuickItem *parent = nullptr);

  QString resource() const { return resource_; }
  void setResource(const QString &resource);

signals:
  void resourceChanged();

private:
  void reload();

  QString resource_;
};

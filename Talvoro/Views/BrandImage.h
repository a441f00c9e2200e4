#pragma once

#include "Talvoro/Views/SvgItem.h"

// A branding drawing of the resources (BrandAsset), by its name without extension.
class BrandImage : public SvgItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)

public:
  using SvgItem::SvgItem;

  QString name() const { return name_; }
  void setName(const QString &name);

signals:
  void nameChanged();

private:
  QString name_;
};

/*
 * Setting a name reloads the drawing and signals, even when unchanged.
 */
#include "Talvoro/Views/BrandImage.h"

#include "Talvoro/Interface/BrandAsset.h"

void BrandImage::setName(const QString &name) {
  name_ = name;
  setImage(BrandAsset::image(name.toStdString()));
  emit nameChanged();
}

/*
 * Reloads the mark at construction and whenever the resource is set, passing an empty name on as
 * no variant, so the item starts with the plain mark.
 */
#include "Talvoro/Views/VoiceCharacterImage.h"

#include "Talvoro/Interface/VoiceMarkVariant.h"

VoiceCharacterImage::VoiceCharacterImage(QQuickItem *parent)
    : SvgItem(parent) {
  reload();
}

void VoiceCharacterImage::setResource(const QString &resource) {
  resource_ = resource;
  reload();
  emit resourceChanged();
}

void VoiceCharacterImage::reload() {
  setImage(VoiceMarkVariant::image(resource_.isEmpty() ? std::nullopt
                                                       : std::optional(resource_.toStdString())));
}

/*
 * Looks up each text by itself; context, disambiguation and plural count have no influence, and a
 * null source gives an empty string.
 */
#include "Talvoro/Interface/LocalizationTranslator.h"

#include "TalvoroCore/Localisation/AppLocalization.h"

QString LocalizationTranslator::translate(const char *, const char *sourceText, const char *,
                                          int) const {
  if (sourceText == nullptr) {
    return {};
  }
  return QString::fromStdString(::tr(sourceText));
}

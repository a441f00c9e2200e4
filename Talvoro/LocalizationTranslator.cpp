/*
 * Looks up Qt's source text through the app's own `::tr`; context, disambiguation and plural count
 * are ignored.
 */
#include "Talvoro/LocalizationTranslator.h"

#include "TalvoroCore/AppLocalization.h"

QString LocalizationTranslator::translate(const char *, const char *sourceText, const char *,
                                          int) const {
  if (sourceText == nullptr) {
    return {};
  }
  return QString::fromStdString(::tr(sourceText));
}

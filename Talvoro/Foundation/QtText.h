#pragma once

#include "TalvoroCore/Text/UnicodeText.h"

#include <QString>

#include <string>
#include <string_view>

// A UTF-8 text of the core as a Qt text.
inline QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A Qt text without its surrounding white space, as a UTF-8 text of the core.
inline std::string trimmed(const QString &text) {
  return std::string(UnicodeText::trimmed(text.toStdString()));
}

#pragma once

#include <QString>

#include <string_view>

// A UTF-8 text of the core as a Qt text.
inline QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

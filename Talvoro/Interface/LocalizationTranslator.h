#pragma once

#include <QTranslator>

// Routes Qt's translations (qsTr in QML, QObject::tr) through the application's string tables:
// every source text is an English key looked up with ::tr. Installed on the application at start.
class LocalizationTranslator final : public QTranslator {
public:
  using QTranslator::QTranslator;

  QString translate(const char *context, const char *sourceText,
                    const char *disambiguation = nullptr, int n = -1) const override;
  bool isEmpty() const override { return false; }
};

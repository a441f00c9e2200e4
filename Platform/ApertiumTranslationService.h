#pragma once

#include "Platform/TranslationService.h"

#include <QString>

#include <optional>

// Translation through Apertium (https://apertium.org): the language pairs are the modes that the
// installed language data provides; every other pair is unsupported. Each translation runs the
// apertium program with the pair's mode and hands it the text on standard input.
class ApertiumTranslationService final : public TranslationService {
public:
  struct Configuration {
    QString program = QStringLiteral("apertium");
    // The installed language data: its `modes` folder holds one `<pair>.mode` file a pair.
    QString dataFolder = QStringLiteral("/usr/share/apertium");
    // A translation that takes longer has failed.
    int timeoutMilliseconds = 30'000;
  };

  ApertiumTranslationService();
  explicit ApertiumTranslationService(Configuration configuration);

  TranslationAvailability status(const QString &source, const QString &target) const override;
  QString translate(const QString &text, const QString &source,
                    const QString &target) const override;

private:
  // The installed mode for the pair, none when there is none.
  std::optional<QString> mode(const QString &source, const QString &target) const;

  Configuration configuration_;
};

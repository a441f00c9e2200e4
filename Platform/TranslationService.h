#pragma once

#include <QString>

#include <stdexcept>

// A translation facility as the Studio sees it: whether it can translate between two languages,
// and the translation of a text. Languages are named by identifier ("en", "fr", "zh-Hans").

enum class TranslationAvailability { installed, supported, unsupported };

// A translation that did not happen.
class TranslationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TranslationService {
public:
  virtual ~TranslationService() = default;

  virtual TranslationAvailability status(const QString &source, const QString &target) const = 0;

  // The text in `target`. Blocks until the translation is done; any thread. Throws
  // TranslationError.
  virtual QString translate(const QString &text, const QString &source,
                            const QString &target) const = 0;
};

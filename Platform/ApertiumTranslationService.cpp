/*
 * Translates text by running the Apertium program once per call and waiting for it. A language
 * pair is first resolved to a mode file in the data folder; both the availability check and the
 * translation go through that lookup. The text is then written to the process, its input closed,
 * and its output read after it exits. Failures to find a pair, start, finish in time or exit
 * cleanly become TranslationError. The calling thread is blocked throughout.
 */
#include "Platform/ApertiumTranslationService.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <array>
#include <utility>

namespace {

struct LanguageCodes {
  const char *identifier;
  const char *twoLetter;
  const char *threeLetter;
};

// Apertium names a pair by the two-letter or the three-letter codes of its languages
// ("fr-es", "eng-spa"). Only these identifiers can name a mode, so no outside text reaches a path.
constexpr std::array<LanguageCodes, 10> languages = {{
    {"en", "en", "eng"},
    {"fr", "fr", "fra"},
    {"es", "es", "spa"},
    {"ja", "ja", "jpn"},
    {"zh-Hans", "zh", "zho"},
    {"ko", "ko", "kor"},
    {"de", "de", "deu"},
    {"it", "it", "ita"},
    {"pt", "pt", "por"},
    {"ru", "ru", "rus"},
}};

// Matches the identifier exactly, so "zh" finds nothing while "zh-Hans" does.
const LanguageCodes *codesOf(const QString &identifier) {
  for (const LanguageCodes &codes : languages) {
    if (identifier == QLatin1String(codes.identifier)) {
      return &codes;
    }
  }
  return nullptr;
}

} // namespace

ApertiumTranslationService::ApertiumTranslationService()
    : ApertiumTranslationService(Configuration()) {}

ApertiumTranslationService::ApertiumTranslationService(Configuration configuration)
    : configuration_(std::move(configuration)) {}

std::optional<QString> ApertiumTranslationService::mode(const QString &source,
                                                        const QString &target) const {
  const LanguageCodes *from = codesOf(source);
  const LanguageCodes *to = codesOf(target);
  // Both pointers lead into the same table, so equal addresses mean the same language.
  if (from == nullptr || to == nullptr || from == to) {
    return std::nullopt;
  }
  // For French to Spanish this tries fr-es, fr-spa, fra-es and fra-spa, and the first mode file
  // found wins. The disk is consulted on each call, so a pair installed meanwhile is noticed.
  for (const char *fromCode : {from->twoLetter, from->threeLetter}) {
    for (const char *toCode : {to->twoLetter, to->threeLetter}) {
      const QString name = QLatin1String(fromCode) + QLatin1Char('-') + QLatin1String(toCode);
      if (QFileInfo(configuration_.dataFolder + QStringLiteral("/modes/") + name +
                    QStringLiteral(".mode"))
              .isFile()) {
        return name;
      }
    }
  }
  return std::nullopt;
}

TranslationAvailability ApertiumTranslationService::status(const QString &source,
                                                           const QString &target) const {
  // A mode file is of no use without the program, so both must be found.
  const bool installed = mode(source, target).has_value() &&
                         !QStandardPaths::findExecutable(configuration_.program).isEmpty();
  return installed ? TranslationAvailability::installed : TranslationAvailability::unsupported;
}

QString ApertiumTranslationService::translate(const QString &text, const QString &source,
                                              const QString &target) const {
  const auto pair = mode(source, target);
  if (!pair) {
    throw TranslationError("no Apertium language pair is installed for these languages");
  }
  // The program is started directly, without a shell; the text only travels on standard input.
  QProcess apertium;
  // -u leaves out the marks Apertium puts on unknown words, and -d names the folder that holds the
  // modes.
  apertium.start(configuration_.program,
                 {QStringLiteral("-u"), QStringLiteral("-d"), configuration_.dataFolder, *pair});
  if (!apertium.waitForStarted(configuration_.timeoutMilliseconds)) {
    throw TranslationError("apertium could not be started");
  }
  apertium.write(text.toUtf8());
  // Closing the channel signals the end of the input once the pending text is written; without it
  // the program would keep waiting for more.
  apertium.closeWriteChannel();
  // The limit applies to starting and to finishing separately, so a call can take about twice the
  // configured time.
  if (!apertium.waitForFinished(configuration_.timeoutMilliseconds)) {
    apertium.kill();
    // Waits for the killed process to end before the QProcess object is destroyed.
    apertium.waitForFinished();
    throw TranslationError("apertium did not finish in time");
  }
  // The exit code means something only after a normal exit, so a crash is tested first.
  if (apertium.exitStatus() != QProcess::NormalExit || apertium.exitCode() != 0) {
    throw TranslationError("apertium failed: " +
                           apertium.readAllStandardError().trimmed().toStdString());
  }
  return QString::fromUtf8(apertium.readAllStandardOutput());
}

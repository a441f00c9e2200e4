/*
 * Turns library records into Qt maps and lists that the interface can read without knowing the C++
 * types. The single-record functions build a map field by field through small text and date
 * helpers, and the list functions run them over a vector, keeping its order. The map keys are the
 * contract with the interface: a renamed key reads there as undefined. Going the other way, a
 * location from the interface is reduced to a local path.
 */
#include "Talvoro/AppModel/InterfaceRecords.h"

#include <QUrl>

#include <cmath>
#include <optional>
#include <string>

namespace InterfaceRecords {
namespace {

// Seconds between 1970 and the dates' reference date (2001-01-01).
constexpr double referenceDateSinceEpoch = 978'307'200.0;

QString text(const std::string &value) {
  return QString::fromStdString(value);
}

// An absent value becomes a null QString, which still travels as a text.
QString text(const std::optional<std::string> &value) {
  return value ? text(*value) : QString();
}

// Rounds down to a whole millisecond, for dates before 1970 too: 0.0015 s after the reference date
// gives 978307200001.
double milliseconds(Date date) {
  return std::floor((date.timeIntervalSinceReferenceDate() + referenceDateSinceEpoch) * 1000.0);
}

// Shared by nested lists and the public ones; `convert` must return something a QVariant can hold.
template <typename Record, typename Convert>
QVariantList listOf(const std::vector<Record> &records, Convert convert) {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(records.size()));
  for (const Record &record : records) {
    list.append(convert(record));
  }
  return list;
}

QVariantMap variant(const VoiceLanguageVariant &variant) {
  return {{"language", text(variant.language)},
          {"accentLanguage", text(variant.accentLanguage)},
          {"isNative", variant.isNative}};
}

QVariantMap take(const SpeechProjectTake &take) {
  return {{"id", text(take.id.uuidString())},
          {"name", text(take.name)},
          {"outputPath", text(take.outputPath)}};
}

} // namespace

QVariantMap voice(const VoiceProfile &voice) {
  return {{"id", text(voice.id.uuidString())},
          {"name", text(voice.name)},
          {"transcript", text(voice.transcript)},
          {"isBuiltIn", voice.isBuiltIn()},
          {"builtInResource", text(voice.builtInResource)},
          {"nativeLanguage", text(voice.nativeLanguage)},
          {"previewText", text(voice.previewText)},
          {"previewLanguage", text(voice.previewLanguage)},
          {"previewFilename", text(voice.previewFilename)},
          {"cardDescription", text(voice.cardDescription)},
          {"createdAt", milliseconds(voice.createdAt)},
          {"languageVariants", listOf(voice.displayedLanguageVariants(), variant)}};
}

// A project without a voice id gets an empty "voiceID", while "voiceName" is filled from the
// record regardless.
QVariantMap project(const SpeechProjectRecord &project) {
  return {{"id", text(project.id.uuidString())},
          {"title", text(project.title)},
          {"text", text(project.text)},
          {"voiceID", project.voiceID ? text(project.voiceID->uuidString()) : QString()},
          {"voiceName", text(project.voiceName)},
          {"language", text(project.language)},
          {"createdAt", milliseconds(project.createdAt)},
          {"takes", listOf(project.takes, take)}};
}

QVariantMap rule(const PronunciationRule &rule) {
  return {{"id", text(rule.id.uuidString())},
          {"language", text(rule.language)},
          {"source", text(rule.source)},
          {"replacement", text(rule.replacement)}};
}

QVariantList voices(const std::vector<VoiceProfile> &records) {
  return listOf(records, voice);
}

QVariantList projects(const std::vector<SpeechProjectRecord> &records) {
  return listOf(records, project);
}

QVariantList rules(const std::vector<PronunciationRule> &records) {
  return listOf(records, rule);
}

QString localPath(const QString &location) {
  if (location.startsWith(QStringLiteral("file:"))) {
    return QUrl(location).toLocalFile();
  }
  const QUrl url(location);
  // The leading slash is tested as well, and the text returned as it came, so that colons and
  // percent signs in file names survive. "clip.wav" has no scheme and passes; "https:" locations
  // give an empty text.
  return url.scheme().isEmpty() || location.startsWith('/') ? location : QString();
}

} // namespace InterfaceRecords

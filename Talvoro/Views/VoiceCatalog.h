#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// What the voice pages read of the voice-design presets, the speech languages, the sample
// sentences and the audio files, for QML: `VoiceCatalog.speechLanguages(false)`.
class VoiceCatalog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;

  // The four presets in their order: {id, title, subtitle, defaultName}, title and subtitle in
  // the interface language.
  Q_INVOKABLE QVariantList presets() const;
  // The speech languages in their order as {value: raw value, name: display name}, automatic
  // first when asked for.
  Q_INVOKABLE QVariantList speechLanguages(bool includeAutomatic) const;
  // The display name of a speech-language raw value; "" when it names none.
  Q_INVOKABLE QString languageName(const QString &rawValue) const;
  // The voice-design sample sentence of a language; automatic and unknown values speak English.
  Q_INVOKABLE QString designSample(const QString &language) const;
  // The designer's instruction for a preset id and the two sliders and the free direction.
  Q_INVOKABLE QString designInstruction(const QString &preset, double warmth, double energy,
                                        const QString &advancedDirection) const;
  // The edit sheet's first preview text for a voice of the voice list (previewText,
  // previewLanguage, nativeLanguage, transcript; "" stands for none).
  Q_INVOKABLE QString editPreviewText(const QVariantMap &voice) const;
  // A translated format ("%@", "%d", "%1$@") filled in one pass with texts.
  Q_INVOKABLE QString fill(const QString &format, const QStringList &arguments) const;
  // The length in seconds of an audio file; -1 when it cannot be read or has no sample rate.
  Q_INVOKABLE double audioDuration(const QUrl &file) const;
};

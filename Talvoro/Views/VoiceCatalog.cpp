/*
 * Translates between QML's loose values and the typed presets, languages and voice profiles of the
 * speech code. Raw strings are parsed into types on the way in, with a fallback or an empty result
 * for unknown ones, and results leave as strings, maps and lists. Nothing is kept between calls;
 * the audio length is measured by decoding the file anew.
 */
#include "Talvoro/Views/VoiceCatalog.h"

#include "Qwen3TTS/Core/AudioFileDecoder.h"
#include "Talvoro/Engines/VoiceDesignPreset.h"
#include "Talvoro/Engines/VoiceDesignPrompt.h"
#include "Talvoro/Interface/EditVoicePreviewText.h"
#include "Talvoro/Interface/VoiceDesignInstruction.h"
#include "TalvoroCore/Localisation/LocalizedFormat.h"
#include "TalvoroCore/Localisation/SpeechLanguage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The size is passed along because a string_view need not end in a null character.
QString fromUTF8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<SpeechLanguage> speechLanguage(const QString &rawValue) {
  return SpeechLanguage::fromRawValue(rawValue.toStdString());
}

// A missing key and an empty text both give nullopt, since an absent map value converts to an
// empty string.
std::optional<std::string> storedText(const QVariantMap &voice, const QString &key) {
  const QString text = voice.value(key).toString();
  return text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
}

} // namespace

QVariantList VoiceCatalog::presets() const {
  QVariantList list;
  for (VoiceDesignPreset preset : VoiceDesignPreset::allCases) {
    list.append(QVariantMap{
        {"id", fromUTF8(preset.id())},
        {"title", QString::fromStdString(preset.title())},
        {"subtitle", QString::fromStdString(preset.subtitle())},
        {"defaultName", fromUTF8(preset.defaultName())},
    });
  }
  return list;
}

QVariantList VoiceCatalog::speechLanguages(bool includeAutomatic) const {
  QVariantList list;
  for (SpeechLanguage language : SpeechLanguage::allCases) {
    if (language != SpeechLanguage::automatic || includeAutomatic) {
      list.append(QVariantMap{{"value", fromUTF8(language.rawValue())},
                              {"name", QString::fromStdString(language.displayName())}});
    }
  }
  return list;
}

QString VoiceCatalog::languageName(const QString &rawValue) const {
  const auto language = speechLanguage(rawValue);
  return language ? QString::fromStdString(language->displayName()) : QString();
}

QString VoiceCatalog::designSample(const QString &language) const {
  // Only a value that does not parse falls back to English here; automatic is handed on to the
  // sample lookup as it is.
  return fromUTF8(
      VoiceDesignPrompt::sample(speechLanguage(language).value_or(SpeechLanguage::english)));
}

QString VoiceCatalog::designInstruction(const QString &preset, double warmth, double energy,
                                        const QString &advancedDirection) const {
  // An unknown preset id falls back to the conversational preset, so the page gets an instruction
  // for any input.
  const auto chosen = VoiceDesignPreset::fromRawValue(preset.toStdString())
                          .value_or(VoiceDesignPreset::conversational);
  return QString::fromStdString(
      VoiceDesignInstruction::complete(chosen, warmth, energy, advancedDirection.toStdString()));
}

QString VoiceCatalog::editPreviewText(const QVariantMap &voice) const {
  // A throwaway profile that exists to ask for the start text: the random id, the zero date and
  // the empty fields are fillers. The values are matched by position, so their order must follow
  // the fields of VoiceProfile.
  const VoiceProfile profile{UUID::random(),
                             voice.value("name").toString().toStdString(),
                             {},
                             voice.value("transcript").toString().toStdString(),
                             Date(0),
                             std::nullopt,
                             storedText(voice, "nativeLanguage"),
                             std::nullopt,
                             storedText(voice, "previewText"),
                             storedText(voice, "previewLanguage"),
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
  return QString::fromStdString(EditVoicePreviewText::startValue(profile));
}

QString VoiceCatalog::fill(const QString &format, const QStringList &arguments) const {
  std::vector<std::string> texts;
  for (const QString &argument : arguments) {
    texts.push_back(argument.toStdString());
  }
  return QString::fromStdString(formatLocalized(
      format.toStdString(), std::vector<FormatArgument>(texts.begin(), texts.end())));
}

double VoiceCatalog::audioDuration(const QUrl &file) const {
  if (!file.isLocalFile()) {
    return -1;
  }
  try {
    qwen3tts::AudioFileDecoder::Options options;
    // One channel is enough for the length, and it lets the size of a chunk count as frames.
    options.channels = qwen3tts::ChannelSelection::first;
    qwen3tts::AudioFileDecoder decoder(file.toLocalFile().toStdString(), options);
    // Checked before decoding, since the rate is the divisor below.
    if (decoder.sampleRate() <= 0) {
      return -1;
    }
    std::uint64_t frames = 0;
    // An empty chunk marks the end. The length comes from counted samples: 48000 frames at 24000
    // Hz give 2 seconds.
    for (auto chunk = decoder.next(); !chunk.empty(); chunk = decoder.next()) {
      frames += chunk.size();
    }
    return static_cast<double>(frames) / decoder.sampleRate();
  } catch (const qwen3tts::AudioFileDecoderError &) {
    // A decoder error is reported as -1, which stays distinct from the 0 of a readable file
    // without samples.
    return -1;
  }
}

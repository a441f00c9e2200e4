#include "QuickTestSetup.h"

#include "Platform/ApertiumTranslationService.h"
#include "Talvoro/Views/StudioTranslator.h"

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"

#include "tests/Support/TemporaryFolder.h"

#include <QCoreApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdint>
#include <memory>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

namespace fs = std::filesystem;

// What the Studio and Projects tests arrange outside QML: the interface language and take files.
class StudioFixture : public QObject {
  Q_OBJECT

public:
  Q_INVOKABLE void useLanguage(const QString &code) { useInterfaceLanguage(code); }

  // A silent mono WAV of `seconds` at 24 kHz; its local path.
  Q_INVOKABLE QString takeFile(const QString &name, double seconds) {
    const auto frames = static_cast<std::int64_t>(seconds * 24000);
    const std::vector<float> samples(static_cast<std::size_t>(frames), 0.0f);
    const fs::path file = folder_.path() / (name.toStdString() + ".wav");
    qwen3tts::saveAudioArray(nd::array(samples, {frames}), 24000, file);
    return QString::fromStdString(file.string());
  }

  // The program's translation facility: Apertium over the installed language data. A child of
  // the fixture, so that the script engine never takes it over.
  Q_INVOKABLE QObject *apertiumTranslator() {
    if (apertium_ == nullptr) {
      apertium_ = new StudioTranslator(std::make_shared<ApertiumTranslationService>(), this);
    }
    return apertium_;
  }

  // A path that holds no audio.
  Q_INVOKABLE QString missingFile() const {
    return QString::fromStdString((folder_.path() / "missing.wav").string());
  }

private:
  TemporaryFolder folder_;
  StudioTranslator *apertium_ = nullptr;
};

using Setup = SourceResourcesSetup<StudioFixture>;

QUICK_TEST_MAIN_WITH_SETUP(StudioViewsQuickTests, Setup)

#include "StudioViewsQuickTests.moc"

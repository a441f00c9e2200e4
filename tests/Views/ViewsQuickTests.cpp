#include "QuickTestSetup.h"

#include "Talvoro/Interface/BrandAsset.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"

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
#include <fstream>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

namespace fs = std::filesystem;

// What the QML tests arrange outside QML: the resources the views read, the interface language
// and audio files to draw.
class Fixture : public QObject {
  Q_OBJECT

public:
  // "shipped": the source resources; "top": only a logo at the top of the resources; "none":
  // resources without any drawing.
  Q_INVOKABLE void useResources(const QString &kind) {
    const fs::path shipped = TALVORO_SOURCE_RESOURCES;
    if (kind == "shipped") {
      ApplicationResources::setFolder(shipped);
      return;
    }
    const fs::path folder = resources_.path() / kind.toStdString();
    fs::create_directories(folder);
    if (kind == "top") {
      fs::copy_file(shipped / "Branding" / "logo.svg", folder / "logo.svg",
                    fs::copy_options::overwrite_existing);
    }
    ApplicationResources::setFolder(folder);
  }

  Q_INVOKABLE void useLanguage(const QString &code) { useInterfaceLanguage(code); }

  // A mono float WAV of `frames` samples, all of them `value`.
  Q_INVOKABLE QUrl audioFile(const QString &name, int frames, double value) {
    const std::vector<float> samples(static_cast<std::size_t>(frames), static_cast<float>(value));
    const fs::path file = resources_.path() / (name.toStdString() + ".wav");
    qwen3tts::saveAudioArray(nd::array(samples, {static_cast<std::int64_t>(frames)}), 24000, file);
    return QUrl::fromLocalFile(QString::fromStdString(file.string()));
  }

private:
  TemporaryFolder resources_;
};

class Setup : public QuickTestSetup {
  QObject &fixture() override { return fixture_; }
  void prepare() override {
    fixture_.useResources(QStringLiteral("shipped"));
    fixture_.useLanguage(QStringLiteral("en"));
  }

  Fixture fixture_;
};

QUICK_TEST_MAIN_WITH_SETUP(ViewsQuickTests, Setup)

#include "ViewsQuickTests.moc"

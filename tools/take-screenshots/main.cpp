// take-screenshots: walks the program's window as a person does, in a home of its own with the
// small model that speaks, and writes a PNG of every page and sheet it passes.
#include "Talvoro/App/TalvoroApplication.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/WindowDriver/PrivateHome.h"
#include "tools/WindowDriver/WindowDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char *usage =
    "usage: take-screenshots <folder> <language>\n"
    "  writes <folder>/<page or sheet>.png with the interface in <language> (en, fr, es or ja).\n";

// What each language types: a script for the Studio, a voice's name and the words of its sample.
struct Texts {
  QString script;
  QString voiceName;
  QString transcript;
  QString ruleSource;
  QString ruleReplacement;
};

Texts textsFor(const QString &language) {
  if (language == QStringLiteral("ja")) {
    return {QStringLiteral("こんにちは。今日は新しい声で物語を読みます。"),
            QStringLiteral("ナレーター"), QStringLiteral("Bonjour, je suis Lenoria."),
            QStringLiteral("API"), QStringLiteral("エーピーアイ")};
  }
  return {QStringLiteral("Welcome to Talvoro. This short script is spoken on your own computer, "
                         "in a voice of your own."),
          QStringLiteral("Narrator"), QStringLiteral("Bonjour, je suis Lenoria."),
          QStringLiteral("Talvoro"), QStringLiteral("tal-VOR-oh")};
}

// The settings the walk starts from: the interface language, no playing on its own (a take
// caught mid-play would differ from run to run) and a fixed token for the local API sheet, taken
// over from the settings as an older version left it.
void writeSettings(const fs::path &home, const QString &language) {
  QSettings settings(
      QString::fromStdString((home / "config" / "Talvoro" / "Talvoro.conf").string()),
      QSettings::IniFormat);
  settings.setValue(QStringLiteral("appLanguage"), language);
  settings.setValue(QStringLiteral("autoPlay"), false);
  settings.setValue(QStringLiteral("launchSound"), false);
  settings.setValue(
      QStringLiteral("localAPIToken"),
      QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
}

class Walk {
public:
  Walk(QQuickWindow &window, fs::path folder, Texts texts)
      : window_(window)
      , driver_(window)
      , folder_(std::move(folder))
      , texts_(std::move(texts)) {}

  void run() {
    const auto first = [&](const char *name) {
      return need(driver_.find(QString::fromUtf8(name)), name);
    };
    // The first launch: the overlay, the model folder's chooser, the diagnostics question.
    waitForNamed("chooseFolder");
    shoot("first-launch");
    clickNamed("chooseFolder");
    if (!driver_.chooseInDialog(QStringLiteral("speaking-model"), QStringLiteral("Open"))) {
      throw std::runtime_error("the model folder could not be chosen");
    }
    clickWhenShown("startCreating");
    waitForNamed("notNow");
    shoot("diagnostics-consent");
    clickNamed("notNow");

    // The Studio: a script in three takes.
    waitUntilGone("notNow");
    clickNamed("scriptEditor");
    driver_.type(texts_.script);
    clickNamed("deliveryButton");
    clickWhenShown("takeChoice");
    click(driver_.waitFor([&] { return driver_.button(takeCountText()); }), "three takes");
    settle();
    shoot("delivery-settings");
    driver_.press(Qt::Key_Escape);
    waitUntilGone("takeChoice");
    clickNamed("createSpeechButton");
    need(driver_.waitFor(
             [&] {
               return driver_.named(QStringLiteral("menuButton"),
                                    driver_.find(QStringLiteral("takes")))
                                      .size() == 3 &&
                              driver_.find(QStringLiteral("statusText")) != nullptr
                          ? driver_.find(QStringLiteral("takes"))
                          : nullptr;
             },
             600'000),
         "three takes");
    shoot("studio");
    clickNamed("pickerButton");
    waitForNamed("voiceRow");
    shoot("voice-picker");
    clickNamed("pickerButton");
    waitUntilGone("voiceRow");

    // Projects.
    clickNamed("page-projects");
    waitForNamed("projectRow");
    shoot("projects");

    // Voices: the sheet to clone one, a voice cloned from a file, its edit sheet, the designer.
    clickNamed("page-voices");
    waitForNamed("cloneButton");
    shoot("voices-empty");
    clickNamed("cloneButton");
    waitForNamed("recordButton");
    shoot("clone-voice");
    clickNamed("importFileMode");
    clickWhenShown("chooseFileButton");
    if (!driver_.chooseInDialog(QStringLiteral("sample.wav"), QStringLiteral("Open"))) {
      throw std::runtime_error("the voice sample could not be chosen");
    }
    click(driver_.find(QStringLiteral("nameField"), first("cloneVoiceSheet")), "name field");
    driver_.press(Qt::Key_A, Qt::ControlModifier);
    driver_.type(texts_.voiceName);
    clickNamed("transcriptEditor");
    driver_.type(texts_.transcript);
    settle();
    shoot("clone-voice-file");
    click(driver_.find(QStringLiteral("createButton"), first("cloneVoiceSheet")), "create voice");
    need(driver_.waitForNamed(QStringLiteral("customGrid"), 120'000), "the voice");
    waitUntilGone("cloneVoiceSheet");
    settle();
    shoot("voices");
    clickNamed("menuButton");
    clickWhenShown("editItem");
    waitForNamed("previewEditor");
    shoot("edit-voice");
    // The sheet has no button to leave it unsaved: a click beside it closes it.
    driver_.clickAt(QPoint(40, window_.height() - 40));
    waitUntilGone("previewEditor");
    clickNamed("menuButton");
    clickWhenShown("deleteItem");
    waitForNamed("confirmDelete");
    shoot("delete-voice");
    clickNamed("cancelDelete");
    waitUntilGone("confirmDelete");
    clickNamed("designButton");
    waitForNamed("presetGrid");
    shoot("voice-designer");
    clickNamed("backButton");

    // Settings and its sheets.
    clickNamed("page-settings");
    waitForNamed("managePronunciations");
    shoot("settings");
    clickNamed("managePronunciations");
    clickWhenShown("sourceField");
    driver_.type(texts_.ruleSource);
    clickNamed("replacementField");
    driver_.type(texts_.ruleReplacement);
    driver_.press(Qt::Key_Return);
    waitForNamed("ruleSource");
    shoot("pronunciation-dictionary");
    clickNamed("closeButton");
    waitUntilGone("ruleSource");
    // The end of the page, the same on every run, however far each turn of the wheel goes.
    if (!driver_.scrollToEnd(driver_.find(QStringLiteral("card")))) {
      throw std::runtime_error("the end of Settings cannot be reached");
    }
    clickNamed("localAPI");
    clickWhenShown("localAPIDetails");
    waitForNamed("tokenCopy");
    shoot("local-api");
    clickNamed("done");
    waitUntilGone("tokenCopy");
    clickNamed("uninstall");
    waitForNamed("confirm");
    shoot("uninstall-confirmation");
    clickNamed("cancel");
  }

private:
  static QQuickItem *need(QQuickItem *item, const std::string &what) {
    if (item == nullptr) {
      throw std::runtime_error("not shown: " + what);
    }
    return item;
  }

  // The entry "3 takes" of the take count, as the interface writes it.
  QString takeCountText() const { return QCoreApplication::translate("", "3 takes"); }

  void click(QQuickItem *item, const std::string &what) {
    if (!driver_.click(need(item, what))) {
      throw std::runtime_error("out of reach: " + what);
    }
  }

  void clickNamed(const char *name) { click(driver_.find(QString::fromUtf8(name)), name); }

  QQuickItem *waitForNamed(const char *name) {
    return need(driver_.waitForNamed(QString::fromUtf8(name)), name);
  }

  void clickWhenShown(const char *name) { click(waitForNamed(name), name); }

  void waitUntilGone(const char *name) {
    if (!QTest::qWaitFor([&] { return driver_.find(QString::fromUtf8(name)) == nullptr; },
                         WindowDriver::defaultWait)) {
      throw std::runtime_error(std::string("still shown: ") + name);
    }
  }

  // Lets animations and the text cursor's blink come to rest, so a picture shows the state
  // reached.
  static void settle() { QTest::qWait(700); }

  void shoot(const std::string &name) {
    settle();
    // Opaque and at the highest compression: the pictures live in the repository.
    const QImage image = window_.grabWindow().convertToFormat(QImage::Format_RGB32);
    const fs::path file = folder_ / (name + ".png");
    if (!image.save(QString::fromStdString(file.string()), "PNG", 0)) {
      throw std::runtime_error("could not write " + file.string());
    }
    std::cout << file.string() << "\n";
  }

  QQuickWindow &window_;
  WindowDriver driver_;
  fs::path folder_;
  Texts texts_;
};

} // namespace

int main(int argc, char *argv[]) {
  if (argc != 3) {
    std::cerr << usage;
    return 2;
  }
  const fs::path folder = fs::absolute(argv[1]);
  const QString language = QString::fromUtf8(argv[2]);
  const PrivateHome home;
  QGuiApplication application(argc, argv);
  try {
    fs::create_directories(folder);
    talvoro::testmodels::writeSpeakingTestModel(home.folder() / "speaking-model");
    fs::copy_file(ApplicationResources::folder() / "Voices" / "lenoria-master.wav",
                  home.folder() / "sample.wav");
    writeSettings(home.folder(), language);
    TalvoroApplication::nameApplication();
    TalvoroApplication talvoro(QGuiApplication::arguments());
    if (!talvoro.load()) {
      throw std::runtime_error("the window could not be made");
    }
    QQuickWindow &window = *talvoro.window();
    window.resize(1280, 800);
    window.requestActivate();
    if (!QTest::qWaitForWindowActive(&window)) {
      throw std::runtime_error("the window did not become active");
    }
    Walk(window, folder, textsFor(language)).run();
    return 0;
  } catch (const std::exception &error) {
    std::cerr << "take-screenshots: " << error.what() << "\n";
    return 1;
  }
}

// take-screenshots: walks the program's window as a person does, in a home of its own with the
// small model that speaks, and writes a PNG of every page and sheet it passes; in the smallest
// window the program allows, only of the sheets and alerts.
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
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char *usage =
    "usage: take-screenshots <folder> <language> [smallest]\n"
    "  writes <folder>/<page or sheet>.png with the interface in <language> (en, fr, es or ja);\n"
    "  with \"smallest\", only the sheets and alerts, in a window of the smallest size.\n";

// The smallest window the program allows.
constexpr int smallestWidth = 860;
constexpr int smallestHeight = 620;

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
  Walk(QQuickWindow &window, fs::path folder, Texts texts, bool sheetsOnly)
      : window_(window)
      , driver_(window)
      , folder_(std::move(folder))
      , texts_(std::move(texts))
      , sheetsOnly_(sheetsOnly) {}

  void run() {
    const auto first = [&](const char *name) {
      return need(driver_.find(QString::fromUtf8(name)), name);
    };
    // The first launch: the overlay, the model folder's chooser, the diagnostics question.
    waitForNamed("chooseFolder");
    shootPage("first-launch");
    clickNamed("chooseFolder");
    if (!driver_.chooseInDialog(QStringLiteral("speaking-model"), openButton())) {
      throw std::runtime_error("the model folder could not be chosen");
    }
    clickWhenShown("startCreating");
    shootSheet("diagnostics-consent", waitForNamed("notNow"));
    clickNamed("notNow");

    // The Studio: a script in three takes.
    waitUntilGone("notNow");
    clickNamed("scriptEditor");
    driver_.type(texts_.script);
    clickNamed("deliveryButton");
    clickWhenShown("takeChoice");
    click(driver_.waitFor([&] { return driver_.button(takeCountText()); }), "three takes");
    settle();
    shootPage("delivery-settings");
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
    shootPage("studio");
    clickNamed("pickerButton");
    waitForNamed("voiceRow");
    shootPage("voice-picker");
    clickNamed("pickerButton");
    waitUntilGone("voiceRow");

    // Projects.
    clickNamed("page-projects");
    waitForNamed("projectRow");
    shootPage("projects");

    // Voices: the sheet to clone one, a file that is no recording, a voice cloned from a file, its
    // edit sheet, the designer.
    clickNamed("page-voices");
    waitForNamed("cloneButton");
    shootPage("voices-empty");
    clickNamed("cloneButton");
    shootSheet("clone-voice", waitForNamed("recordButton"));
    clickNamed("importFileMode");
    chooseSample("broken.wav");
    click(driver_.find(QStringLiteral("nameField"), first("cloneVoiceSheet")), "name field");
    driver_.press(Qt::Key_A, Qt::ControlModifier);
    driver_.type(texts_.voiceName);
    clickNamed("transcriptEditor");
    driver_.type(texts_.transcript);
    click(driver_.find(QStringLiteral("createButton"), first("cloneVoiceSheet")), "create voice");
    shootSheet("clone-voice-error", waitForNamed("errorText"));
    chooseSample("sample.wav");
    clickNamed("transcriptEditor");
    driver_.type(texts_.transcript);
    settle();
    shootSheet("clone-voice-file", first("cloneVoiceSheet"));
    click(driver_.find(QStringLiteral("createButton"), first("cloneVoiceSheet")), "create voice");
    need(driver_.waitForNamed(QStringLiteral("customGrid"), 120'000), "the voice");
    waitUntilGone("cloneVoiceSheet");
    settle();
    shootPage("voices");
    clickNamed("menuButton");
    clickWhenShown("editItem");
    shootSheet("edit-voice", waitForNamed("previewEditor"));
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
    shootPage("voice-designer");
    clickNamed("backButton");

    // Settings and its sheets.
    clickNamed("page-settings");
    waitForNamed("managePronunciations");
    shootPage("settings");
    clickNamed("managePronunciations");
    clickWhenShown("sourceField");
    driver_.type(texts_.ruleSource);
    clickNamed("replacementField");
    driver_.type(texts_.ruleReplacement);
    driver_.press(Qt::Key_Return);
    shootSheet("pronunciation-dictionary", waitForNamed("ruleSource"));
    clickNamed("closeButton");
    waitUntilGone("ruleSource");
    // The end of the page, the same on every run, however far each turn of the wheel goes.
    if (!driver_.scrollToEnd(driver_.find(QStringLiteral("card")))) {
      throw std::runtime_error("the end of Settings cannot be reached");
    }
    clickNamed("localAPI");
    clickWhenShown("localAPIDetails");
    shootSheet("local-api", waitForNamed("tokenCopy"));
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

  // The file chooser's accepting button, in the interface language.
  static QString openButton() { return QCoreApplication::translate("QPlatformTheme", "Open"); }

  // In the clone sheet's file mode: the file `name` of the home through the file chooser.
  void chooseSample(const char *name) {
    clickWhenShown("chooseFileButton");
    if (!driver_.chooseInDialog(QString::fromUtf8(name), openButton())) {
      throw std::runtime_error(std::string("the voice sample could not be chosen: ") + name);
    }
  }

  // Pages are left out in the smallest window; alerts, which never scroll, are shot as they are.
  void shootPage(const std::string &name) {
    if (!sheetsOnly_) {
      shoot(name);
    }
  }

  // A sheet scrolled to its end, where its buttons are; `inside` is shown in the sheet.
  void shootSheet(const std::string &name, QQuickItem *inside) {
    QQuickItem *sheet = need(WindowDriver::enclosing(inside, QStringLiteral("sheetScroller")),
                             name + " in its sheet");
    if (!driver_.scrollToEnd(sheet->childItems().front())) {
      throw std::runtime_error("the end of the sheet cannot be reached: " + name);
    }
    shoot(name);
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
  bool sheetsOnly_;
};

// A file named like a recording that holds none, for the clone sheet's error line.
void writeBrokenRecording(const fs::path &file) {
  std::ofstream(file) << "This is no recording.\n";
}

} // namespace

int main(int argc, char *argv[]) {
  const bool smallest = argc == 4 && std::string(argv[3]) == "smallest";
  if (argc != 3 && !smallest) {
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
    writeBrokenRecording(home.folder() / "broken.wav");
    writeSettings(home.folder(), language);
    TalvoroApplication::nameApplication();
    TalvoroApplication talvoro(QGuiApplication::arguments());
    if (!talvoro.load()) {
      throw std::runtime_error("the window could not be made");
    }
    QQuickWindow &window = *talvoro.window();
    if (smallest) {
      window.resize(smallestWidth, smallestHeight);
    } else {
      window.resize(1280, 800);
    }
    window.requestActivate();
    if (!QTest::qWaitForWindowActive(&window)) {
      throw std::runtime_error("the window did not become active");
    }
    Walk(window, folder, textsFor(language), smallest).run();
    return 0;
  } catch (const std::exception &error) {
    std::cerr << "take-screenshots: " << error.what() << "\n";
    return 1;
  }
}

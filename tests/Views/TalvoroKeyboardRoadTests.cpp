// A newcomer's road by keys alone, in Japanese at the smallest window, with the small model that
// speaks: from the first launch, where the model folder is chosen in the folder chooser, to a
// script spoken and its take saved through the save chooser, and saved again over the same file,
// which asks first; then a voice recording and a voice-design model folder chosen in their
// choosers. In every chooser Tab goes round and comes back to where it started. No step clicks.

#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/AppModel/AppModel.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/WindowDriver/PrivateHome.h"
#include "tools/WindowDriver/WindowDriver.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

constexpr int uiWait = WindowDriver::defaultWait;
constexpr int speechWait = 240'000;

constexpr const char *script = "こんにちは。キーだけで話します。";
constexpr const char *savedName = "キーのテイク";

} // namespace

class TalvoroKeyboardRoadTest : public QObject {
  Q_OBJECT

private:
  QQuickWindow *window() const { return application_->window(); }

  QQuickItem *focused() const { return window()->activeFocusItem(); }

  QString focusedName() const { return focused() != nullptr ? focused()->objectName() : QString(); }

  // Presses Tab until the item named `name` has the keyboard; at least once.
  bool tabTo(const QString &name) {
    for (int presses = 0; presses < 60; ++presses) {
      driver_->press(Qt::Key_Tab);
      if (focusedName() == name) {
        return true;
      }
    }
    return false;
  }

  // Once the control named `name` is shown, presses Tab until it has the keyboard, then Space.
  bool pressByKeys(const QString &name) {
    if (!QTest::qWaitFor([&] { return driver_->find(name) != nullptr; }, uiWait) || !tabTo(name)) {
      return false;
    }
    driver_->press(Qt::Key_Space);
    return true;
  }

  // Presses Tab until a button of the open chooser reading `text` has the keyboard; what had it
  // on the way otherwise.
  QStringList tabToChooserButton(const QString &text) {
    QStringList passed;
    for (int presses = 0; presses < 20; ++presses) {
      driver_->press(Qt::Key_Tab);
      const QString label = focused() != nullptr
                                ? focused()->property("text").toString().remove(QLatin1Char('&'))
                                : QString();
      if (focused() != nullptr && focused()->inherits("QQuickAbstractButton") && label == text) {
        return {};
      }
      passed << (focused() != nullptr ? QString::fromLatin1(focused()->metaObject()->className()) +
                                            QLatin1Char(':') + label
                                      : QStringLiteral("nothing"));
    }
    return passed;
  }

  // The shown list of the open chooser.
  QQuickItem *chooserList() const {
    QQuickItem *files = driver_->find(QStringLiteral("fileDialogListView"));
    return files != nullptr ? files : driver_->find(QStringLiteral("folderDialogListView"));
  }

  QString currentRowName() const {
    QQuickItem *list = chooserList();
    auto *row = list != nullptr ? list->property("currentItem").value<QQuickItem *>() : nullptr;
    return row != nullptr ? row->property("fileName").toString() : QString();
  }

  // Moves down the chooser's list to the row `name`; the row is then current and has the focus.
  bool arrowTo(const QString &name) {
    for (int presses = 0; presses < 40 && currentRowName() != name; ++presses) {
      driver_->press(Qt::Key_Down);
    }
    return currentRowName() == name;
  }

  // Arrows to the chooser's row `name`, goes once round the chooser's Tab loop, Tabs on to its
  // Open button (labelled as Qt labels it) and presses it. What went wrong otherwise.
  QString openByKeys(const QString &name) {
    if (!arrowTo(name)) {
      return QStringLiteral("no row ") + name;
    }
    const QString loop = roundTheLoop();
    if (!loop.isEmpty()) {
      return loop;
    }
    const QStringList passed =
        tabToChooserButton(QCoreApplication::translate("QPlatformTheme", "Open"));
    if (!passed.isEmpty()) {
      return passed.join(QStringLiteral(", "));
    }
    driver_->press(Qt::Key_Space);
    return {};
  }

  // Whether `item`, which has the keyboard in the open chooser, shows it: the list by the ring
  // on its current row, any other control by its own look.
  bool showsTheKeyboard(QQuickItem *item) const {
    QQuickItem *list = chooserList();
    if (list != nullptr && WindowDriver::enclosing(item, list->objectName()) == list) {
      QQuickItem *ring = driver_->find(QStringLiteral("chooserRowFocusRing"));
      return ring != nullptr &&
             ring->parentItem() == list->property("currentItem").value<QQuickItem *>();
    }
    // A text field shows its caret.
    return item->isVisible() &&
           (item->inherits("QQuickTextInput") || item->property("visualFocus").toBool());
  }

  // The stop of the open chooser's loop that has the keyboard: its list, or the control itself.
  QQuickItem *stop() const {
    QQuickItem *list = chooserList();
    if (list != nullptr && WindowDriver::enclosing(focused(), list->objectName()) == list) {
      return list;
    }
    return focused();
  }

  // Goes once round the open chooser's Tab loop, forward and then back, to the stop it started
  // from, through its list, which has the same row current each time; every stop shows the
  // keyboard. What went wrong otherwise.
  QString roundTheLoop() {
    QQuickItem *start = stop();
    QStringList rows;
    for (const Qt::KeyboardModifier direction : {Qt::NoModifier, Qt::ShiftModifier}) {
      const qsizetype before = rows.size();
      for (int presses = 0; presses < 30 && (presses == 0 || stop() != start); ++presses) {
        driver_->press(Qt::Key_Tab, direction);
        if (!showsTheKeyboard(focused())) {
          return QStringLiteral("no focus shown on ") +
                 QString::fromLatin1(focused()->metaObject()->className());
        }
        if (stop() == chooserList()) {
          rows << currentRowName();
        }
      }
      if (stop() != start || rows.size() == before) {
        return QStringLiteral("the loop did not come back through the list");
      }
    }
    return rows.count(rows.front()) == rows.size() ? QString()
                                                   : QStringLiteral("the current row changed");
  }

  std::unique_ptr<TalvoroApplication> application_;
  std::unique_ptr<WindowDriver> driver_;
  fs::path home_;
  bool roadBroken_ = false;

private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();

  void theFolderChooserOpensFromTheFirstLaunch();
  void theModelFolderIsChosenByArrowsAndOpen();
  void theDiagnosticsQuestionIsAnswered();
  void aTypedScriptIsSpoken();
  void theTakeIsSavedUnderATypedName();
  void savingOverThatFileAsksFirst();
  void aVoiceRecordingIsChosenByReturn();
  void aVoiceDesignModelFolderIsChosenByOpen();
};

void TalvoroKeyboardRoadTest::initTestCase() {
  home_ = fs::path(qEnvironmentVariable("HOME").toStdString());
  talvoro::testmodels::writeSpeakingTestModel(home_ / "speaking-model");
  talvoro::testmodels::writeSpeakingTestModel(home_ / "design-model", "voice_design");
  fs::copy_file(ApplicationResources::folder() / "Voices" / "lenoria-master.wav",
                home_ / "sample.wav");
  TalvoroApplication::nameApplication();
  application_ = std::make_unique<TalvoroApplication>(QGuiApplication::arguments());
  QVERIFY(application_->load());
  window()->resize(860, 620);
  driver_ = std::make_unique<WindowDriver>(*window());
  window()->requestActivate();
  QVERIFY(QTest::qWaitForWindowActive(window()));
  QTRY_COMPARE_WITH_TIMEOUT(window()->width(), 860, uiWait);
}

void TalvoroKeyboardRoadTest::cleanupTestCase() {
  driver_.reset();
  application_.reset();
}

void TalvoroKeyboardRoadTest::init() {
  if (roadBroken_) {
    QSKIP("An earlier step of the road failed.");
  }
}

void TalvoroKeyboardRoadTest::cleanup() {
  roadBroken_ = roadBroken_ || QTest::currentTestFailed();
}

void TalvoroKeyboardRoadTest::theFolderChooserOpensFromTheFirstLaunch() {
  QVERIFY(pressByKeys(QStringLiteral("chooseFolder")));
  QTRY_VERIFY_WITH_TIMEOUT(chooserList() != nullptr, uiWait);
  // The list has the keyboard, its first row current.
  QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::enclosing(focused(), chooserList()->objectName()) ==
                                   chooserList() &&
                               !currentRowName().isEmpty(),
                           uiWait);
}

void TalvoroKeyboardRoadTest::theModelFolderIsChosenByArrowsAndOpen() {
  const QString opened = openByKeys(QStringLiteral("speaking-model"));
  QVERIFY2(opened.isEmpty(), qPrintable(opened));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("startCreating")), uiWait);
  QCOMPARE(application_->model().modelURL(), std::optional(home_ / "speaking-model"));
}

void TalvoroKeyboardRoadTest::theDiagnosticsQuestionIsAnswered() {
  QVERIFY(tabTo(QStringLiteral("startCreating")));
  // Return presses a focused button as Space does.
  driver_->press(Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("notNow")), uiWait);
  QVERIFY(tabTo(QStringLiteral("notNow")));
  driver_->press(Qt::Key_Enter);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("notNow")) == nullptr &&
                               driver_->find(QStringLiteral("scriptEditor")) != nullptr,
                           uiWait);
  application_->model().setAutoPlay(false);
}

void TalvoroKeyboardRoadTest::aTypedScriptIsSpoken() {
  QVERIFY(tabTo(QStringLiteral("scriptEditor")));
  driver_->type(QString::fromUtf8(script));
  QTRY_VERIFY_WITH_TIMEOUT(
      driver_->propertyOf(QStringLiteral("createSpeechButton"), "enabled").toBool(), uiWait);
  QVERIFY(tabTo(QStringLiteral("createSpeechButton")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("takes")) != nullptr &&
                               !application_->model().isGenerationLocked(),
                           speechWait);
  QCOMPARE(application_->model().outputURLs().size(), std::size_t(1));
}

void TalvoroKeyboardRoadTest::theTakeIsSavedUnderATypedName() {
  QVERIFY(tabTo(QStringLiteral("menuButton")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("saveItem")), uiWait);
  for (int presses = 0; presses < 6 && focusedName() != QStringLiteral("saveItem"); ++presses) {
    driver_->press(Qt::Key_Down);
  }
  QCOMPARE(focusedName(), QStringLiteral("saveItem"));
  driver_->press(Qt::Key_Return);
  // The file name field has the keyboard, the proposed name ready to be typed over.
  QTRY_COMPARE_WITH_TIMEOUT(focusedName(), QStringLiteral("fileNameTextField"), uiWait);
  // The chooser's own labels are told in the interface language too.
  for (const char *label : {"ファイル名", "フィルタ"}) {
    QVERIFY2(!driver_
                  ->all([label](QQuickItem *item) {
                    return item->property("text").toString() == QString::fromUtf8(label);
                  })
                  .empty(),
             label);
  }
  const QString loop = roundTheLoop();
  QVERIFY2(loop.isEmpty(), qPrintable(loop));
  QCOMPARE(focusedName(), QStringLiteral("fileNameTextField"));
  driver_->type(QString::fromUtf8(savedName));
  driver_->press(Qt::Key_Return);
  const fs::path saved = home_ / (std::string(savedName) + ".wav");
  const fs::path take = application_->model().outputURLs().front();
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(saved) && fs::file_size(saved) == fs::file_size(take),
                           uiWait);
}

// The same name typed again, without its extension: the file is there, so the row asks.
void TalvoroKeyboardRoadTest::savingOverThatFileAsksFirst() {
  const fs::path saved = home_ / (std::string(savedName) + ".wav");
  fs::resize_file(saved, 4);
  QTRY_VERIFY_WITH_TIMEOUT(chooserList() == nullptr, uiWait);
  QVERIFY(tabTo(QStringLiteral("menuButton")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("saveItem")), uiWait);
  for (int presses = 0; presses < 6 && focusedName() != QStringLiteral("saveItem"); ++presses) {
    driver_->press(Qt::Key_Down);
  }
  driver_->press(Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(focusedName(), QStringLiteral("fileNameTextField"), uiWait);
  driver_->type(QString::fromUtf8(savedName));
  driver_->press(Qt::Key_Return);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("replace")), uiWait);
  QCOMPARE(fs::file_size(saved), std::uintmax_t(4));
  QVERIFY(tabTo(QStringLiteral("replace")));
  driver_->press(Qt::Key_Space);
  const fs::path take = application_->model().outputURLs().front();
  QTRY_COMPARE_WITH_TIMEOUT(fs::file_size(saved), fs::file_size(take), uiWait);
}

// From the voice library's clone sheet: Tab leaves the list and comes back, and Return on the file
// row chooses it.
void TalvoroKeyboardRoadTest::aVoiceRecordingIsChosenByReturn() {
  for (const char *control : {"page-voices", "cloneButton", "importFileMode", "chooseFileButton"}) {
    QVERIFY2(pressByKeys(QString::fromLatin1(control)), control);
  }
  QTRY_VERIFY_WITH_TIMEOUT(chooserList() != nullptr && !currentRowName().isEmpty(), uiWait);
  QVERIFY(arrowTo(QStringLiteral("sample.wav")));
  const QString loop = roundTheLoop();
  QVERIFY2(loop.isEmpty(), qPrintable(loop));
  driver_->press(Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(driver_->propertyOf(QStringLiteral("fileName"), "text").toString(),
                            QStringLiteral("sample.wav"), uiWait);
  QCOMPARE(chooserList(), nullptr);
  driver_->press(Qt::Key_Escape);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("cloneVoiceSheet")) == nullptr, uiWait);
}

// From the voice designer: Tab leaves the list and comes back, and Open takes the arrowed folder.
void TalvoroKeyboardRoadTest::aVoiceDesignModelFolderIsChosenByOpen() {
  for (const char *control : {"designButton", "chooseFolderButton"}) {
    QVERIFY2(pressByKeys(QString::fromLatin1(control)), control);
  }
  QTRY_VERIFY_WITH_TIMEOUT(chooserList() != nullptr && !currentRowName().isEmpty(), uiWait);
  const QString opened = openByKeys(QStringLiteral("design-model"));
  QVERIFY2(opened.isEmpty(), qPrintable(opened));
  QTRY_COMPARE_WITH_TIMEOUT(application_->model().voiceDesignModelURL(),
                            std::optional(home_ / "design-model"), uiWait);
}

int main(int argc, char *argv[]) {
  const PrivateHome home;
  // The interface follows the system's language.
  qputenv("LC_ALL", "ja_JP.UTF-8");
  QGuiApplication application(argc, argv);
  TalvoroKeyboardRoadTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "TalvoroKeyboardRoadTests.moc"

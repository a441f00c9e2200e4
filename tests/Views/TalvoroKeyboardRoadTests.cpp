// A newcomer's road by keys alone, in Japanese at the smallest window, with the small model that
// speaks: from the first launch, where the model folder is chosen in the folder chooser, to a
// script spoken and its take saved through the save chooser, and saved again over the same file,
// which asks first. No step clicks.

#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/AppModel/AppModel.h"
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

  // Presses Tab until a button of the open chooser reading `text` has the keyboard; what had it
  // on the way otherwise.
  QStringList tabToChooserButton(const QString &text) {
    QStringList passed;
    for (int presses = 0; presses < 20; ++presses) {
      driver_->press(Qt::Key_Tab);
      const QString label =
          focused() != nullptr ? focused()->property("text").toString().remove(QLatin1Char('&'))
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
};

void TalvoroKeyboardRoadTest::initTestCase() {
  home_ = fs::path(qEnvironmentVariable("HOME").toStdString());
  talvoro::testmodels::writeSpeakingTestModel(home_ / "speaking-model");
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
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("chooseFolder")), uiWait);
  QVERIFY(tabTo(QStringLiteral("chooseFolder")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(chooserList() != nullptr, uiWait);
  // The list has the keyboard, its first row current.
  QTRY_VERIFY_WITH_TIMEOUT(WindowDriver::enclosing(focused(), chooserList()->objectName()) ==
                                   chooserList() &&
                               !currentRowName().isEmpty(),
                           uiWait);
}

void TalvoroKeyboardRoadTest::theModelFolderIsChosenByArrowsAndOpen() {
  QVERIFY(arrowTo(QStringLiteral("speaking-model")));
  // The chooser's own button, labelled as Qt labels it.
  const QStringList passed =
      tabToChooserButton(QCoreApplication::translate("QPlatformTheme", "Open"));
  QVERIFY2(passed.isEmpty(), qPrintable(passed.join(QStringLiteral(", "))));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("startCreating")), uiWait);
  QCOMPARE(application_->model().modelURL(), std::optional(home_ / "speaking-model"));
}

void TalvoroKeyboardRoadTest::theDiagnosticsQuestionIsAnswered() {
  QVERIFY(tabTo(QStringLiteral("startCreating")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("notNow")), uiWait);
  QVERIFY(tabTo(QStringLiteral("notNow")));
  driver_->press(Qt::Key_Space);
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

int main(int argc, char *argv[]) {
  const PrivateHome home;
  // The interface follows the system's language.
  qputenv("LC_ALL", "ja_JP.UTF-8");
  QGuiApplication application(argc, argv);
  TalvoroKeyboardRoadTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "TalvoroKeyboardRoadTests.moc"

// A person's whole road through the program's real window, with the small model that speaks: first
// launch and the model folder, a script spoken in three takes that are played, renamed and saved,
// the project in Projects, a voice cloned from a file, speech from the local API, and the local API
// sheet walked by keys alone. Every step is a click or a key press where a person would make it; a
// control no click reaches fails.

#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/AppModel/AppModel.h"
#include "Talvoro/Interface/ContentViewState.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/WindowDriver/PrivateHome.h"
#include "tools/WindowDriver/WindowDriver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// Generous bounds for work that runs the model under the sanitizers; they only keep a fault from
// hanging the test.
constexpr int uiWait = WindowDriver::defaultWait;
constexpr int speechWait = 240'000;

constexpr const char *script = "Hello from the road. Three takes, one voice.";
constexpr const char *voiceName = "Road voice";
constexpr const char *takeName = "Road take";

} // namespace

class TalvoroRoadTest : public QObject {
  Q_OBJECT

private:
  QQuickWindow *window() const { return application_->window(); }

  // The voice card that shows the voice `name`.
  QQuickItem *voiceCard(const QString &name) const {
    for (QQuickItem *label : driver_->named(QStringLiteral("name"))) {
      if (label->property("text").toString() == name) {
        return WindowDriver::enclosing(label, QStringLiteral("voiceCard"));
      }
    }
    return nullptr;
  }

  // In the Studio, the take count `choice` through the delivery popover, which is closed again.
  void chooseTakesInTheStudio(const QString &choice);

  std::unique_ptr<TalvoroApplication> application_;
  std::unique_ptr<WindowDriver> driver_;
  fs::path home_;
  QString token_;
  bool roadBroken_ = false;

private slots:
  void initTestCase();
  void cleanupTestCase();
  // Each step starts where the one before it ended: after a failed step the rest cannot run.
  void init();
  void cleanup();

  void theFirstLaunchOffersToChooseAModelFolder();
  void theModelFolderIsChosenThroughTheFolderChooser();
  void startingShowsTheDiagnosticsQuestion();
  void answeringItLeavesTheStudio();
  void takesAreNotPlayedOnTheirOwn();
  void aTypedScriptCanBeSpoken();
  void threeTakesAreChosenInTheDeliverySettings();
  void createSpeechGivesThreeTakes();
  void aTakePlays();
  void aTakeIsRenamedInPlace();
  void aTakeIsSavedThroughTheSaveDialog();
  void theProjectIsListedInProjects();
  void theProjectOpensInTheStudioAgain();
  void theCloneSheetTakesAFileThroughTheFileChooser();
  void theClonedVoiceIsCreatedAndListed();
  void anotherVoiceCanBeSelected();
  void theClonedVoiceCanBeSelectedAgain();
  void theLocalAPIIsSwitchedOnInSettings();
  void theLocalAPISheetCopiesTheToken();
  void theLocalAPISpeaksOverHTTP();
  void theLocalAPISheetIsWalkedByTabSpaceAndEscapeAlone();
  void theVoiceDesignerTakesADesignModelFolder();
  void aDesignedVoiceIsCreatedAndSelected();
  void createSpeechWithTheDesignedVoiceGivesATake();
  void theSmallestWindowTurnsToJapanese();
  void threeTakesReplaceTheLastRunsRunAfterRun();
  void startingAgainKeepsTheChosenModelFolder();
};

void TalvoroRoadTest::initTestCase() {
  home_ = fs::path(qEnvironmentVariable("HOME").toStdString());
  talvoro::testmodels::writeSpeakingTestModel(home_ / "speaking-model");
  fs::copy_file(ApplicationResources::folder() / "Voices" / "lenoria-master.wav",
                home_ / "sample.wav");
  TalvoroApplication::nameApplication();
  application_ = std::make_unique<TalvoroApplication>(QGuiApplication::arguments());
  QVERIFY(application_->load());
  driver_ = std::make_unique<WindowDriver>(*window());
  window()->requestActivate();
  QVERIFY(QTest::qWaitForWindowActive(window()));
}

void TalvoroRoadTest::cleanupTestCase() {
  driver_.reset();
  application_.reset();
}

void TalvoroRoadTest::init() {
  if (roadBroken_) {
    QSKIP("An earlier step of the road failed.");
  }
}

void TalvoroRoadTest::cleanup() {
  roadBroken_ = roadBroken_ || QTest::currentTestFailed();
}

void TalvoroRoadTest::theFirstLaunchOffersToChooseAModelFolder() {
  QTRY_VERIFY_WITH_TIMEOUT(
      driver_->find(QStringLiteral("chooseFolder"), driver_->find(QStringLiteral("firstLaunch"))),
      uiWait);
}

void TalvoroRoadTest::theModelFolderIsChosenThroughTheFolderChooser() {
  QVERIFY(driver_->click(
      driver_->find(QStringLiteral("chooseFolder"), driver_->find(QStringLiteral("firstLaunch")))));
  QVERIFY(driver_->chooseInDialog(QStringLiteral("speaking-model"), QStringLiteral("Open")));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("startCreating")), uiWait);
}

void TalvoroRoadTest::startingShowsTheDiagnosticsQuestion() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("startCreating"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("notNow")), uiWait);
}

void TalvoroRoadTest::answeringItLeavesTheStudio() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("notNow"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("notNow")) == nullptr &&
                               driver_->find(QStringLiteral("startCreating")) == nullptr &&
                               driver_->find(QStringLiteral("scriptEditor")) != nullptr,
                           uiWait);
}

// Only the click plays a take: a take started on its own and then stopped by the click would start
// two players back to back, which the media framework without a sound device can stall on.
void TalvoroRoadTest::takesAreNotPlayedOnTheirOwn() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-settings"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("autoPlay"))));
  QTRY_VERIFY_WITH_TIMEOUT(!application_->model().autoPlay(), uiWait);
}

void TalvoroRoadTest::aTypedScriptCanBeSpoken() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-studio"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("scriptEditor"))));
  driver_->type(QString::fromUtf8(script));
  QTRY_VERIFY_WITH_TIMEOUT(
      driver_->propertyOf(QStringLiteral("createSpeechButton"), "enabled").toBool(), uiWait);
}

void TalvoroRoadTest::threeTakesAreChosenInTheDeliverySettings() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("deliveryButton"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("takeChoice")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("takeChoice"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->button(QStringLiteral("3 takes")), uiWait);
  QVERIFY(driver_->click(driver_->button(QStringLiteral("3 takes"))));
  driver_->press(Qt::Key_Escape);
  QTRY_COMPARE_WITH_TIMEOUT(application_->model().takeCount(), 3, uiWait);
}

void TalvoroRoadTest::createSpeechGivesThreeTakes() {
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("deliveryPopover")) == nullptr, uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("createSpeechButton"))));
  QTRY_COMPARE_WITH_TIMEOUT(
      driver_->named(QStringLiteral("menuButton"), driver_->find(QStringLiteral("takes"))).size(),
      std::size_t(3), speechWait);
}

// The take goes to the player. Whether the sound then runs depends on the machine's sound output,
// which CI's machines lack.
void TalvoroRoadTest::aTakePlays() {
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("statusText")) != nullptr, speechWait);
  const auto playButtons = [&] {
    return WindowDriver::inReadingOrder(
        driver_->named(QStringLiteral("playButton"), driver_->find(QStringLiteral("takes"))));
  };
  QCOMPARE(playButtons().size(), std::size_t(3));
  // The last take arrives in the same turn of the event loop as the end of the run, and until the
  // column places its row it lies on the first: the second from the top is the second row once
  // the window is laid out.
  QVERIFY(driver_->waitForLayout());
  // Without a sound device the player may refuse the take or stop again at once, so what counts
  // is that the click handed this take to the player: the Studio selects the take it plays.
  QVERIFY(driver_->click(playButtons()[1]));
  QTRY_COMPARE_WITH_TIMEOUT(application_->model().selectedOutputIndex(), 1, uiWait);
}

void TalvoroRoadTest::aTakeIsRenamedInPlace() {
  QQuickItem *takes = driver_->find(QStringLiteral("takes"));
  QVERIFY(driver_->click(driver_->named(QStringLiteral("menuButton"), takes).front()));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("renameItem")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("renameItem"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("nameField"), takes), uiWait);
  driver_->press(Qt::Key_A, Qt::ControlModifier);
  driver_->type(QString::fromUtf8(takeName));
  driver_->press(Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(driver_->propertyOf(QStringLiteral("name"), "text", takes).toString(),
                            QString::fromUtf8(takeName), uiWait);
}

void TalvoroRoadTest::aTakeIsSavedThroughTheSaveDialog() {
  QQuickItem *takes = driver_->find(QStringLiteral("takes"));
  QVERIFY(driver_->click(driver_->named(QStringLiteral("menuButton"), takes).front()));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("saveItem")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("saveItem"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->button(QStringLiteral("Save")), uiWait);
  QVERIFY(driver_->click(driver_->button(QStringLiteral("Save"))));
  const fs::path saved = home_ / (std::string(takeName) + ".wav");
  const fs::path take = application_->model().outputURLs().front();
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(saved) && fs::file_size(saved) == fs::file_size(take),
                           uiWait);
}

void TalvoroRoadTest::theProjectIsListedInProjects() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-projects"))));
  QTRY_VERIFY_WITH_TIMEOUT(
      driver_->holding(QStringLiteral("projectRow"), QString::fromUtf8(script)), uiWait);
}

void TalvoroRoadTest::theProjectOpensInTheStudioAgain() {
  QVERIFY(driver_->click(
      driver_->find(QStringLiteral("openButton"),
                    driver_->holding(QStringLiteral("projectRow"), QString::fromUtf8(script)))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->holding(QStringLiteral("takes"), QString::fromUtf8(takeName)),
                           uiWait);
}

void TalvoroRoadTest::theCloneSheetTakesAFileThroughTheFileChooser() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-voices"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("cloneButton")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("cloneButton"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("importFileMode")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("importFileMode"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("chooseFileButton")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("chooseFileButton"))));
  QVERIFY(driver_->chooseInDialog(QStringLiteral("sample.wav"), QStringLiteral("Open")));
  QTRY_COMPARE_WITH_TIMEOUT(driver_->propertyOf(QStringLiteral("fileName"), "text").toString(),
                            QStringLiteral("sample.wav"), uiWait);
}

void TalvoroRoadTest::theClonedVoiceIsCreatedAndListed() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("nameField"),
                                       driver_->find(QStringLiteral("cloneVoiceSheet")))));
  driver_->press(Qt::Key_A, Qt::ControlModifier);
  driver_->type(QString::fromUtf8(voiceName));
  QVERIFY(driver_->click(driver_->find(QStringLiteral("transcriptEditor"))));
  // The words the sample says: the small model follows them to know how long its takes last.
  driver_->type(QStringLiteral("Et puis j'admire le style aussi, parce que c'est difficile "
                               "d'être clair quand on est psychanalyste."));
  QVERIFY(driver_->click(driver_->find(QStringLiteral("createButton"),
                                       driver_->find(QStringLiteral("cloneVoiceSheet")))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("cloneVoiceSheet")) == nullptr &&
                               voiceCard(QString::fromUtf8(voiceName)) != nullptr,
                           speechWait);
}

void TalvoroRoadTest::anotherVoiceCanBeSelected() {
  QQuickItem *builtIn = voiceCard(QStringLiteral("Lenoria"));
  QVERIFY(driver_->click(driver_->find(QStringLiteral("selectionButton"), builtIn)));
  QTRY_COMPARE_WITH_TIMEOUT(driver_
                                ->propertyOf(QStringLiteral("selectionButton"), "text",
                                             voiceCard(QStringLiteral("Lenoria")))
                                .toString(),
                            QStringLiteral("Selected"), uiWait);
}

void TalvoroRoadTest::theClonedVoiceCanBeSelectedAgain() {
  QVERIFY(driver_->click(
      driver_->find(QStringLiteral("selectionButton"), voiceCard(QString::fromUtf8(voiceName)))));
  QTRY_COMPARE_WITH_TIMEOUT(driver_
                                ->propertyOf(QStringLiteral("selectionButton"), "text",
                                             voiceCard(QString::fromUtf8(voiceName)))
                                .toString(),
                            QStringLiteral("Selected"), uiWait);
}

void TalvoroRoadTest::theLocalAPIIsSwitchedOnInSettings() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-settings"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("localAPI")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("localAPI"))));
  QTRY_COMPARE_WITH_TIMEOUT(
      driver_->propertyOf(QStringLiteral("localAPIStatus"), "text").toString(),
      QStringLiteral("Local only"), uiWait);
}

void TalvoroRoadTest::theLocalAPISheetCopiesTheToken() {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("localAPIDetails"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("tokenCopy")), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("tokenCopy"))));
  QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text().size(), qsizetype(64), uiWait);
  token_ = QGuiApplication::clipboard()->text();
  QVERIFY(driver_->click(driver_->find(QStringLiteral("done"))));
}

void TalvoroRoadTest::theLocalAPISpeaksOverHTTP() {
  QNetworkAccessManager network;
  network.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:5105/v1/audio/speech")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
  const QByteArray body =
      QJsonDocument(QJsonObject{{QStringLiteral("input"),
                                 QStringLiteral("Hello from the local API. This is a test.")},
                                {QStringLiteral("voice"), QString::fromUtf8(voiceName)}})
          .toJson(QJsonDocument::Compact);
  std::unique_ptr<QNetworkReply> reply(network.post(request, body));
  QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), speechWait);
  const QByteArray audio = reply->readAll();
  QCOMPARE(
      std::make_tuple(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      reply->header(QNetworkRequest::ContentTypeHeader).toString(), audio.left(4),
                      audio.mid(8, 4)),
      std::make_tuple(200, QStringLiteral("audio/wav"), QByteArray("RIFF"), QByteArray("WAVE")));
}

// From the page to the sheet and back by keys alone: Tab never leaves the open sheet, Space presses
// the focused button, Escape closes the sheet and the keyboard is back on the button that opened
// it, which shows so.
void TalvoroRoadTest::theLocalAPISheetIsWalkedByTabSpaceAndEscapeAlone() {
  const auto focusedName = [&] {
    QQuickItem *focused = window()->activeFocusItem();
    return focused != nullptr ? focused->objectName() : QString();
  };
  // At least one press: the button may still hold the focus the mouse gave it.
  const auto tabTo = [&](const QString &name) {
    int presses = 0;
    do {
      driver_->press(Qt::Key_Tab);
    } while (++presses < 40 && focusedName() != name);
    return focusedName() == name;
  };
  QVERIFY(tabTo(QStringLiteral("localAPIDetails")));
  driver_->press(Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("tokenCopy")), uiWait);
  QGuiApplication::clipboard()->clear();
  QStringList outside;
  for (int presses = 0; presses < 12; ++presses) {
    driver_->press(Qt::Key_Tab);
    if (!WindowDriver::enclosing(window()->activeFocusItem(), QStringLiteral("sheetScroller"))) {
      outside << focusedName();
    }
  }
  QCOMPARE(outside, QStringList());
  QVERIFY(tabTo(QStringLiteral("tokenCopy")));
  driver_->press(Qt::Key_Space);
  QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), token_, uiWait);
  driver_->press(Qt::Key_Escape);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("tokenCopy")) == nullptr, uiWait);
  QTRY_VERIFY_WITH_TIMEOUT(focusedName() == QStringLiteral("localAPIDetails") &&
                               window()->activeFocusItem()->property("visualFocus").toBool(),
                           uiWait);
}

// A voice designed with the small design model, at the designer's start values, and then spoken.
void TalvoroRoadTest::theVoiceDesignerTakesADesignModelFolder() {
  talvoro::testmodels::writeSpeakingTestModel(home_ / "design-model", "voice_design");
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-voices"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("designButton"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("chooseFolderButton"))));
  QVERIFY(driver_->chooseInDialog(QStringLiteral("design-model"), QStringLiteral("Open")));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("modelRequired")) == nullptr &&
                               driver_
                                   ->propertyOf(QStringLiteral("createButton"), "enabled",
                                                driver_->find(QStringLiteral("designer")))
                                   .toBool(),
                           uiWait);
}

void TalvoroRoadTest::aDesignedVoiceIsCreatedAndSelected() {
  QVERIFY(driver_->click(
      driver_->find(QStringLiteral("createButton"), driver_->find(QStringLiteral("designer")))));
  QTRY_VERIFY_WITH_TIMEOUT(voiceCard(QStringLiteral("Nova")) != nullptr, speechWait);
  QCOMPARE(
      driver_
          ->propertyOf(QStringLiteral("selectionButton"), "text", voiceCard(QStringLiteral("Nova")))
          .toString(),
      QStringLiteral("Selected"));
}

void TalvoroRoadTest::chooseTakesInTheStudio(const QString &choice) {
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-studio"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("deliveryButton"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("takeChoice"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->button(choice), uiWait);
  QVERIFY(driver_->click(driver_->button(choice)));
  driver_->press(Qt::Key_Escape);
  QTRY_VERIFY_WITH_TIMEOUT(driver_->find(QStringLiteral("deliveryPopover")) == nullptr, uiWait);
}

void TalvoroRoadTest::createSpeechWithTheDesignedVoiceGivesATake() {
  const std::vector<fs::path> before = application_->model().outputURLs();
  chooseTakesInTheStudio(QStringLiteral("1 take"));
  if (QTest::currentTestFailed()) {
    return;
  }
  QVERIFY(driver_->click(driver_->find(QStringLiteral("createSpeechButton"))));
  QTRY_VERIFY_WITH_TIMEOUT(!application_->model().isGenerationLocked() &&
                               application_->model().outputURLs() != before,
                           speechWait);
  QCOMPARE(application_->model().outputURLs().size(), std::size_t(1));
  QCOMPARE(QString::fromStdString(application_->model().selectedVoice()->name),
           QStringLiteral("Nova"));
}

// The window at its smallest, in Japanese, from here on.
void TalvoroRoadTest::theSmallestWindowTurnsToJapanese() {
  window()->resize(window()->minimumSize());
  QTRY_COMPARE_WITH_TIMEOUT(window()->size(), QSize(860, 620), uiWait);
  QVERIFY(driver_->click(driver_->find(QStringLiteral("page-settings"))));
  QVERIFY(driver_->click(driver_->waitForNamed(QStringLiteral("appLanguage"))));
  QTRY_VERIFY_WITH_TIMEOUT(driver_->button(QStringLiteral("日本語")), uiWait);
  QVERIFY(driver_->click(driver_->button(QStringLiteral("日本語"))));
  QTRY_COMPARE_WITH_TIMEOUT(application_->model().appLanguage(), QStringLiteral("ja"), uiWait);
}

// The designed voice speaks three takes again and again; each run's takes replace the last run's
// while the window lays the page out between them, and the page stays within the window.
void TalvoroRoadTest::threeTakesReplaceTheLastRunsRunAfterRun() {
  chooseTakesInTheStudio(QStringLiteral("3テイク"));
  if (QTest::currentTestFailed()) {
    return;
  }
  QVERIFY(driver_->click(driver_->find(QStringLiteral("scriptEditor"))));
  driver_->press(Qt::Key_A, Qt::ControlModifier);
  driver_->type(QStringLiteral("Hello over HTTP."));
  // Where the bar's last button, faded while a run goes, ends in the window.
  const auto barEnd = [&] {
    for (const auto *create :
         window()->findChildren<QQuickItem *>(QStringLiteral("createSpeechButton"))) {
      if (create->isVisible()) {
        return create->mapToScene(QPointF(create->width(), 0)).x();
      }
    }
    return std::numeric_limits<double>::infinity();
  };
  for (int run = 1; run <= 3; ++run) {
    QVERIFY(driver_->click(driver_->find(QStringLiteral("createSpeechButton"))));
    QVERIFY(application_->model().isGenerationLocked());
    QVERIFY(driver_->waitForLayout());
    QVERIFY2(barEnd() <= window()->width(), qPrintable(QString::number(barEnd())));
    QTRY_VERIFY_WITH_TIMEOUT(!application_->model().isGenerationLocked(), speechWait);
    QCOMPARE(application_->model().phaseKind(), QStringLiteral("complete"));
    QTRY_COMPARE_WITH_TIMEOUT(
        driver_->named(QStringLiteral("takeRow"), driver_->find(QStringLiteral("takes"))).size(),
        std::size_t(3), uiWait);
  }
  QCOMPARE(application_->problemCount(), 0);
}

// Choosing a folder is the only road to a model in this build: quitting and starting again goes
// straight to the Studio with the same folder.
void TalvoroRoadTest::startingAgainKeepsTheChosenModelFolder() {
  driver_.reset();
  application_.reset();
  application_ = std::make_unique<TalvoroApplication>(QGuiApplication::arguments());
  QVERIFY(application_->load());
  driver_ = std::make_unique<WindowDriver>(*window());
  window()->requestActivate();
  QVERIFY(QTest::qWaitForWindowActive(window()));
  QTRY_VERIFY_WITH_TIMEOUT(application_->shell().launchCompleted(), uiWait);
  QCOMPARE(std::make_tuple(application_->model().modelURL(),
                           application_->shell().showsFirstLaunch(),
                           driver_->find(QStringLiteral("scriptEditor")) != nullptr),
           std::make_tuple(std::optional(home_ / "speaking-model"), false, true));
}

int main(int argc, char *argv[]) {
  const PrivateHome home;
  QGuiApplication application(argc, argv);
  TalvoroRoadTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "TalvoroRoadTests.moc"

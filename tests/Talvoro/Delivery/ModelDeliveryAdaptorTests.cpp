/*
 * Tests the layer that turns a delivery controller's phases into QVariantMap values and signals
 * for the interface. One test feeds phases straight into the static phaseMap(); the others join an
 * adaptor to a controller without a service, where lookups and installs end in the same failure
 * text, and check which map changes and how often that is signalled. The fixture installs an
 * English environment for each test and puts the system one back, since the whole process shares
 * it.
 */
#include "Talvoro/Delivery/ModelDeliveryAdaptor.h"

#include "TalvoroCore/Foundation/InMemoryDefaults.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "tests/Support/FakeAppModelFolders.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using Phase = ModelDeliveryController::Phase;

ModelDeliveryProgress progress(std::int64_t received, std::int64_t total) {
  ModelDeliveryProgress progress;
  progress.receivedBytes = received;
  progress.totalBytes = total;
  return progress;
}

class ModelDeliveryAdaptorTest : public ::testing::Test {
protected:
  // English texts, whatever the machine's language.
  void SetUp() override {
    AppLocalization::Environment environment;
    environment.storedAppLanguage = [] { return std::optional<std::string>("en"); };
    environment.currentLocale = [] { return std::string("en-US"); };
    environment.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    AppLocalization::setEnvironment(environment);
  }
  void TearDown() override {
    AppLocalization::setEnvironment(AppLocalization::Environment::system());
  }

  // QCoreApplication keeps references to argc and argv, so both must live as long as it does;
  // members are built in this order and destroyed in reverse.
  int argc_ = 1;
  char name_[8] = "tests";
  char *argv_[1] = {name_};
  QCoreApplication application_{argc_, argv_};
};

TEST_F(ModelDeliveryAdaptorTest, EachPhaseReachesTheInterfaceWithItsSizes) {
  struct Case {
    Phase phase;
    QString kind;
    double fraction;
    QString totalText;
    QString progressText;
  };
  // Sizes use decimal units: 4'200'000'000 bytes read as 4.2 GB, and 1'500'000 of 3'000'000 as 1.5
  // MB of 3 MB with a fraction of 0.5. Phases that carry only a total show 0 bytes received.
  const Case cases[] = {
      {Phase::checking(), "checking", 0, "0 bytes", "0 bytes / 0 bytes"},
      {Phase::notInstalled(4'200'000'000), "notInstalled", 0, "4.2 GB", "0 bytes / 4.2 GB"},
      {Phase::downloading(progress(1'500'000, 3'000'000)), "downloading", 0.5, "3 MB",
       "1.5 MB / 3 MB"},
      // A total below one byte shows an empty bar; more than the total a full one.
      {Phase::downloading(progress(500, 0)), "downloading", 0, "0 bytes", "500 bytes / 0 bytes"},
      {Phase::downloading(progress(9000, 3000)), "downloading", 1, "3 KB", "9 KB / 3 KB"},
      {Phase::installed("/models/base"), "installed", 0, "0 bytes", "0 bytes / 0 bytes"},
      {Phase::failed("No network.", 12), "failed", 0, "12 bytes", "0 bytes / 12 bytes"},
  };
  for (const Case &testCase : cases) {
    const QVariantMap map = ModelDeliveryAdaptor::phaseMap(testCase.phase);
    SCOPED_TRACE(testCase.kind.toStdString() + " " + testCase.progressText.toStdString());
    EXPECT_EQ(map["kind"].toString(), testCase.kind);
    EXPECT_DOUBLE_EQ(map["fraction"].toDouble(), testCase.fraction);
    EXPECT_EQ(map["totalText"].toString(), testCase.totalText);
    EXPECT_EQ(map["progressText"].toString(), testCase.progressText);
  }
  const QVariantMap failed = ModelDeliveryAdaptor::phaseMap(Phase::failed("No network.", 12));
  EXPECT_EQ(failed["message"].toString(), "No network.");
  EXPECT_EQ(failed["totalBytes"].toDouble(), 12);
  EXPECT_EQ(ModelDeliveryAdaptor::phaseMap(Phase::installed("/models/base"))["folder"],
            "/models/base");
}

// "Model delivery is unavailable in this build." stayed in the earlier language after a switch.
TEST_F(ModelDeliveryAdaptorTest, AFailureIsToldAgainInANewInterfaceLanguage) {
  // The environment's callback shares this string, so the assignment below switches the language
  // without installing a new environment.
  auto language = std::make_shared<std::string>("en");
  AppLocalization::Environment environment;
  environment.storedAppLanguage = [language] { return std::optional(*language); };
  environment.currentLocale = [] { return std::string("en-US"); };
  environment.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
  environment.resourcesFolder = TALVORO_SOURCE_RESOURCES;
  AppLocalization::setEnvironment(environment);
  InMemoryDefaults defaults;
  FakeAppModel model;
  ModelDeliveryController controller(nullptr, defaults);
  ModelDeliveryAdaptor adaptor(controller, model);
  controller.refresh(model);
  int baseChanges = 0;
  // Connected only after the refresh call, so the count leaves out the signals sent during it.
  QObject::connect(&adaptor, &ModelDeliveryAdaptor::basePhaseChanged, [&] { ++baseChanges; });

  *language = "fr";
  adaptor.retell();

  // The phase itself has not changed, yet the map must carry the new text and the signal must come
  // once, or the interface would keep showing the old one.
  EXPECT_EQ(std::make_pair(adaptor.basePhase()["message"].toString(), baseChanges),
            std::make_pair(QStringLiteral("Le téléchargement des modèles n’est pas disponible "
                                          "dans cette version."),
                           1));
}

TEST_F(ModelDeliveryAdaptorTest, TheOperationsReachTheControllerByKind) {
  InMemoryDefaults defaults;
  FakeAppModel model;
  ModelDeliveryController controller(nullptr, defaults);
  ModelDeliveryAdaptor adaptor(controller, model);
  int baseChanges = 0;
  int refreshes = 0;
  QObject::connect(&adaptor, &ModelDeliveryAdaptor::basePhaseChanged, [&] { ++baseChanges; });
  QObject::connect(&adaptor, &ModelDeliveryAdaptor::refreshed, [&] { ++refreshes; });

  adaptor.refresh();
  QElapsedTimer timer;
  timer.start();
  // The lookup may answer through the event loop, so the loop must run here; the ten second limit
  // turns a missing signal into a failed assertion instead of a hang.
  while (refreshes == 0 && timer.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ASSERT_EQ(refreshes, 1);
  const QString unavailable = "Model delivery is unavailable in this build.";
  EXPECT_EQ(adaptor.basePhase()["kind"], "failed");
  EXPECT_EQ(adaptor.voiceDesignPhase()["message"], unavailable);
  EXPECT_EQ(baseChanges, 1);

  // Cancelling works per kind and also clears a failure: only the named model goes back to
  // notInstalled. Without a service the install below fails again within the call, so no event
  // loop has to run.
  adaptor.cancel("voiceDesign");
  EXPECT_EQ(adaptor.voiceDesignPhase()["kind"], "notInstalled");
  EXPECT_EQ(adaptor.basePhase()["kind"], "failed");
  adaptor.cancel("base");
  EXPECT_EQ(adaptor.basePhase()["kind"], "notInstalled");
  adaptor.install("voiceDesign");
  EXPECT_EQ(adaptor.voiceDesignPhase()["kind"], "failed");
  EXPECT_EQ(adaptor.basePhase()["kind"], "notInstalled");
}

} // namespace

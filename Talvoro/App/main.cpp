// The application entry: one window over the application model, the model delivery controller
// and the updater, each made once for the life of the process.

#include "Platform/ApertiumTranslationService.h"
#include "Platform/ReducedMotionSetting.h"
#include "Platform/UpdateController.h"
#include "Talvoro/AppModel/AppModel.h"
#include "Talvoro/AppModel/AppUninstaller.h"
#include "Talvoro/AppModel/QSettingsDefaults.h"
#include "Talvoro/Delivery/ModelDeliveryAdaptor.h"
#include "Talvoro/Delivery/ModelDeliveryController.h"
#include "Talvoro/Interface/ContentViewState.h"
#include "Talvoro/Interface/InterfaceFonts.h"
#include "Talvoro/Interface/LocalizationTranslator.h"
#include "Talvoro/Interface/ShellServices.h"
#include "Talvoro/Views/StudioTranslator.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Localisation/AppLocalization.h"
#include "TalvoroCore/ModelStorage/ModelDeliveryService.h"
#include "TalvoroCore/ModelStorage/ModelResources.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

namespace {

// With this argument the program quits once the launch task has finished, failing when QML or the
// font setup reported anything: the smoke test's way to prove that the window loads cleanly.
constexpr const char *quitAfterLaunchArgument = "--qa-quit-after-launch";

// The model server's address from Info.json among the resources, when it holds one as text.
std::optional<std::string> configuredDeliveryBaseURL() {
  QFile file(QString::fromStdString((ApplicationResources::folder() / "Info.json").string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  const QJsonValue value =
      QJsonDocument::fromJson(file.readAll())
          .object()
          .value(QString::fromUtf8(ModelDeliveryService::baseURLInformationKey));
  return value.isString() ? std::optional(value.toString().toStdString()) : std::nullopt;
}

// A failure to make the service leaves the application without one: the controller then reports
// every model as unavailable.
std::shared_ptr<ModelDeliveryService> deliveryService() {
  try {
    return ModelDeliveryService::live(ModelResources::besideExecutable(),
                                      configuredDeliveryBaseURL());
  } catch (...) {
    return nullptr;
  }
}

void useInterfaceLanguageOf(const std::shared_ptr<Defaults> &defaults) {
  AppLocalization::Environment environment = AppLocalization::Environment::system();
  environment.storedAppLanguage = [defaults] { return defaults->string("appLanguage"); };
  AppLocalization::setEnvironment(std::move(environment));
}

} // namespace

int main(int argc, char *argv[]) {
  QGuiApplication application(argc, argv);
  QGuiApplication::setOrganizationName(QStringLiteral("Talvoro"));
  QGuiApplication::setApplicationName(QStringLiteral("Talvoro"));
  QGuiApplication::setApplicationVersion(QStringLiteral(TALVORO_VERSION));
  // The installed desktop entry's name, by which the desktop finds the window's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.talvoro.app"));
  // Read while the rest starts; the first-launch animations need it before the window shows.
  ReducedMotionSetting motion;
  // The program brings its own fonts, so its text looks the same on every machine.
  const QStringList fontProblems =
      InterfaceFonts::install(ApplicationResources::folder() / "Fonts");
  for (const QString &problem : fontProblems) {
    std::fprintf(stderr, "Talvoro: %s\n", qPrintable(problem));
  }

  const auto defaults = std::make_shared<QSettingsDefaults>();
  useInterfaceLanguageOf(defaults);
  LocalizationTranslator translator;
  QGuiApplication::installTranslator(&translator);

  UpdateController updates(true);
  AppModel model(AppModel::systemServices(defaults));
  ModelDeliveryController delivery(deliveryService(), *defaults);
  ModelDeliveryAdaptor deliveryAdaptor(delivery, model);
  ContentViewState shell(*defaults, ContentViewState::Operations::of(model, delivery),
                         QGuiApplication::arguments());
  StudioTranslator scriptTranslator(std::make_shared<ApertiumTranslationService>());
  ShellServices services(updates, scriptTranslator, [] { AppUninstaller::uninstallCompletely(); });
  services.setUninstallRemovesProgram(
      AppUninstaller::removesProgram(AppUninstaller::Environment::system()));

  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  // The settings are stored in the same turn as the change; the texts follow once they are.
  QObject::connect(&model, &AppModel::appLanguageChanged, &engine, [&engine] {
    QTimer::singleShot(0, &engine, [&engine] { engine.retranslate(); });
  });

  const bool quitsAfterLaunch =
      QGuiApplication::arguments().contains(QString::fromUtf8(quitAfterLaunchArgument));
  int qmlProblems = int(fontProblems.size());
  QObject::connect(&engine, &QQmlApplicationEngine::warnings,
                   [&qmlProblems](const QList<QQmlError> &warnings) {
                     for (const QQmlError &warning : warnings) {
                       std::fprintf(stderr, "%s\n", qPrintable(warning.toString()));
                     }
                     qmlProblems += int(warnings.size());
                   });
  engine.setOutputWarningsToStandardError(false);

  engine.setInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(&model)},
       {QStringLiteral("modelDelivery"), QVariant::fromValue(&deliveryAdaptor)},
       {QStringLiteral("shell"), QVariant::fromValue(&shell)},
       {QStringLiteral("services"), QVariant::fromValue(&services)}});
  motion.waitUntilKnown();
  services.setReducesMotion(motion.reducesMotion());
  engine.load(QUrl(QStringLiteral("qrc:/Talvoro/Views/TalvoroApp.qml")));
  if (engine.rootObjects().isEmpty()) {
    return 1;
  }
  if (quitsAfterLaunch) {
    const auto quitOnceLaunched = [&qmlProblems] {
      // One more turn, so that what the launch step brought up is built too.
      QTimer::singleShot(100, [&qmlProblems] { QGuiApplication::exit(qmlProblems == 0 ? 0 : 1); });
    };
    if (shell.launchCompleted()) {
      quitOnceLaunched();
    }
    QObject::connect(&shell, &ContentViewState::launchCompletedChanged, quitOnceLaunched);
  }
  return QGuiApplication::exec();
}

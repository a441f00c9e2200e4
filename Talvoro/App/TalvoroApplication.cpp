/*
 * Builds the objects behind the window in one struct and connects them to a QML engine. Making
 * Parts reads the settings and creates the models, the services and the engine in declaration
 * order; the constructor body then installs the translator, connects language changes and QML
 * warnings, and hands four objects to QML. load() is a separate second step, which waits for the
 * reduced-motion setting before any QML is created. Font problems and QML warnings are printed to
 * stderr and add up in one count.
 */
#include "Talvoro/App/TalvoroApplication.h"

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
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <optional>
#include <string>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

namespace {

// The model server's address from Info.json among the resources, when it holds one as text.
std::optional<std::string> configuredDeliveryBaseURL() {
  QFile file(QString::fromStdString((ApplicationResources::folder() / "Info.json").string()));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  // Text that is not JSON, or whose top level is not an object, gives an empty object here, so the
  // key reads as undefined and the result is nullopt instead of an error.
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

// Returns the settings it was given, so that it can run inside the initialiser of Parts::defaults,
// before the translator and the models are made. The lambda shares ownership of the settings and
// reads the key at each call; it does not keep the value found now.
std::shared_ptr<Defaults> interfaceLanguageOf(std::shared_ptr<Defaults> defaults) {
  AppLocalization::Environment environment = AppLocalization::Environment::system();
  environment.storedAppLanguage = [defaults] { return defaults->string("appLanguage"); };
  AppLocalization::setEnvironment(std::move(environment));
  return defaults;
}

// The program brings its own fonts, so its text looks the same on every machine.
QStringList installFonts() {
  const QStringList problems = InterfaceFonts::install(ApplicationResources::folder() / "Fonts");
  for (const QString &problem : problems) {
    std::fprintf(stderr, "Talvoro: %s\n", qPrintable(problem));
  }
  return problems;
}

} // namespace

// In the order they are made; each may use those before it.
struct TalvoroApplication::Parts {
  // The position among the members, not this list, decides when shell is made: defaults, model and
  // delivery already exist by then.
  explicit Parts(const QStringList &arguments)
      : shell(*defaults, ContentViewState::Operations::of(model, delivery), arguments) {}

  // Read while the rest starts; the first-launch animations need it before the window shows.
  ReducedMotionSetting motion;
  // Two reported font problems start the count at 2; QML warnings are added to it later.
  int problemCount = int(installFonts().size());
  std::shared_ptr<Defaults> defaults = interfaceLanguageOf(std::make_shared<QSettingsDefaults>());
  LocalizationTranslator translator;
  UpdateController updates{true};
  AppModel model{AppModel::systemServices(defaults)};
  ModelDeliveryController delivery{deliveryService(), *defaults};
  ModelDeliveryAdaptor deliveryAdaptor{delivery, model};
  ContentViewState shell;
  StudioTranslator scriptTranslator{std::make_shared<ApertiumTranslationService>()};
  ShellServices services{updates, scriptTranslator, [] { AppUninstaller::uninstallCompletely(); }};
  // Declared last and so destroyed first: the QML objects go while the model, the adaptor, the
  // shell and the services they use still exist.
  QQmlApplicationEngine engine;
};

void TalvoroApplication::nameApplication() {
  QGuiApplication::setOrganizationName(QStringLiteral("Talvoro"));
  QGuiApplication::setApplicationName(QStringLiteral("Talvoro"));
  QGuiApplication::setApplicationVersion(QStringLiteral(TALVORO_VERSION));
  // The installed desktop entry's name, by which the desktop finds the window's icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("com.talvoro.app"));
}

TalvoroApplication::TalvoroApplication(const QStringList &arguments)
    : parts_(std::make_unique<Parts>(arguments)) {
  Parts &parts = *parts_;
  QGuiApplication::installTranslator(&parts.translator);
  parts.services.setUninstallRemovesProgram(
      AppUninstaller::removesProgram(AppUninstaller::Environment::system()));

  QQmlApplicationEngine &engine = parts.engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  // The settings are stored in the same turn as the change; the texts follow once they are.
  QObject::connect(&parts.model, &AppModel::appLanguageChanged, &engine, [&engine] {
    // The interface language is read from the stored settings, so translating inside the signal
    // could still find the old choice. A zero timer waits for the event loop, and with the engine
    // as context the call is dropped if the engine goes first.
    QTimer::singleShot(0, &engine, [&engine] { engine.retranslate(); });
  });
  QObject::connect(&parts.model, &AppModel::interfaceLanguageChanged, &parts.deliveryAdaptor,
                   &ModelDeliveryAdaptor::retell);
  QObject::connect(&engine, &QQmlApplicationEngine::warnings, &engine,
                   [&parts](const QList<QQmlError> &warnings) {
                     for (const QQmlError &warning : warnings) {
                       std::fprintf(stderr, "%s\n", qPrintable(warning.toString()));
                     }
                     parts.problemCount += int(warnings.size());
                   });
  // The handler above prints each warning already; left on, the engine would print it a second
  // time.
  engine.setOutputWarningsToStandardError(false);
  // The root object receives these while it is being created, so they have to be set before
  // load().
  engine.setInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(&parts.model)},
       {QStringLiteral("modelDelivery"), QVariant::fromValue(&parts.deliveryAdaptor)},
       {QStringLiteral("shell"), QVariant::fromValue(&parts.shell)},
       {QStringLiteral("services"), QVariant::fromValue(&parts.services)}});
}

TalvoroApplication::~TalvoroApplication() {
  // Taken out while Parts is still whole, since the translator is one of its members.
  QGuiApplication::removeTranslator(&parts_->translator);
}

bool TalvoroApplication::load() {
  parts_->motion.waitUntilKnown();
  parts_->services.setReducesMotion(parts_->motion.reducesMotion());
  parts_->engine.load(QUrl(QStringLiteral("qrc:/Talvoro/Views/TalvoroApp.qml")));
  // The engine's load() returns nothing; a failed load shows as a missing root object.
  return window() != nullptr;
}

int TalvoroApplication::problemCount() const {
  return parts_->problemCount;
}

QQuickWindow *TalvoroApplication::window() const {
  const auto roots = parts_->engine.rootObjects();
  // Null before load(), after a failed one, and when the first root object is not a window.
  return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.front());
}

QQmlApplicationEngine &TalvoroApplication::engine() {
  return parts_->engine;
}

AppModel &TalvoroApplication::model() {
  return parts_->model;
}

ContentViewState &TalvoroApplication::shell() {
  return parts_->shell;
}

#pragma once

#include "Talvoro/Interface/LocalizationTranslator.h"
#include "TalvoroCore/Foundation/ApplicationResources.h"
#include "TalvoroCore/Localisation/AppLocalization.h"

#include <QCoreApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QString>

#include <string>
#include <vector>

// What every Qt Quick test program of the interface does first: our string tables behind qsTr,
// the module's import path, and the program's fixture as the QML context property "fixture".
class QuickTestSetup : public QObject {
  Q_OBJECT

public slots:
  void applicationAvailable() { QCoreApplication::installTranslator(&translator_); }
  void qmlEngineAvailable(QQmlEngine *engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), &fixture());
    prepare();
  }

protected:
  virtual QObject &fixture() = 0;
  // Runs once the engine exists, before any test.
  virtual void prepare() = 0;

private:
  LocalizationTranslator translator_;
};

// The interface language `code`, with the string tables of the source tree, on an en-US system.
inline void useInterfaceLanguage(const QString &code) {
  AppLocalization::Environment environment;
  environment.storedAppLanguage = [code = code.toStdString()] { return code; };
  environment.currentLocale = [] { return std::string("en-US"); };
  environment.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
  environment.resourcesFolder = TALVORO_SOURCE_RESOURCES;
  AppLocalization::setEnvironment(environment);
}

// The setup of a program whose fixture reads the resources of the source tree, in English.
template <class Fixture> class SourceResourcesSetup : public QuickTestSetup {
  QObject &fixture() override { return fixture_; }
  void prepare() override {
    ApplicationResources::setFolder(TALVORO_SOURCE_RESOURCES);
    fixture_.useLanguage(QStringLiteral("en"));
  }

  Fixture fixture_;
};

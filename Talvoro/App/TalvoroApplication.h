#pragma once

#include <QStringList>

#include <memory>

class AppModel;
class ContentViewState;
class QQmlApplicationEngine;
class QQuickWindow;

// The whole program under a QGuiApplication: the settings, the application model, model delivery,
// the updater, the window shell's state and services, and the engine that shows the window. Each
// is made once and lives as long as this object. Main thread only.
class TalvoroApplication {
public:
  // Names the application (organisation, name, version, desktop entry); the settings and folders
  // follow these names, so it comes before anything reads them.
  static void nameApplication();

  // Reads the settings and builds the object graph; `arguments` are the program's (for the launch
  // arguments of the window shell). Nothing is shown until load().
  explicit TalvoroApplication(const QStringList &arguments);
  ~TalvoroApplication();
  TalvoroApplication(const TalvoroApplication &) = delete;
  TalvoroApplication &operator=(const TalvoroApplication &) = delete;

  // Opens the window; false when it could not be made.
  bool load();

  // How many problems QML and the font setup have reported so far.
  int problemCount() const;

  QQuickWindow *window() const;
  QQmlApplicationEngine &engine();
  AppModel &model();
  ContentViewState &shell();

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

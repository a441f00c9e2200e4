// The application entry: one window over the application model, the model delivery controller
// and the updater, each made once for the life of the process, and one process per profile.

#include "Talvoro/App/SingleInstance.h"
#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/AppModel/LeftoverFiles.h"
#include "Talvoro/Interface/ContentViewState.h"
#include "TalvoroCore/Foundation/ApplicationFolders.h"
#include "TalvoroCore/Localisation/AppLocalization.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace {

// With this argument the program quits once the launch task has finished, failing when QML or the
// font setup reported anything: the smoke test's way to prove that the window loads cleanly.
constexpr const char *quitAfterLaunchArgument = "--qa-quit-after-launch";

void bringForward(QQuickWindow *window) {
  if (window == nullptr) {
    return;
  }
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->requestActivate();
}

} // namespace

int main(int argc, char *argv[]) {
  QGuiApplication application(argc, argv);
  TalvoroApplication::nameApplication();
  // Before anything reads or writes a file of the profile.
  QQuickWindow *shown = nullptr;
  SingleInstance instance(ApplicationFolders::applicationFolderOrPrivate());
  switch (instance.claim([&shown] { bringForward(shown); })) {
  case SingleInstance::Claim::held:
    break;
  case SingleInstance::Claim::forwarded:
    return 0;
  case SingleInstance::Claim::refused:
    std::fprintf(stderr, "%s\n", tr("Talvoro is already open.").c_str());
    return 1;
  }
  LeftoverFiles::removeAtStart();
  TalvoroApplication talvoro(QGuiApplication::arguments());
  if (!talvoro.load()) {
    return 1;
  }
  shown = talvoro.window();
  if (QGuiApplication::arguments().contains(QString::fromUtf8(quitAfterLaunchArgument))) {
    const auto quitOnceLaunched = [&talvoro] {
      // One more turn, so that what the launch step brought up is built too.
      QTimer::singleShot(
          100, [&talvoro] { QGuiApplication::exit(talvoro.problemCount() == 0 ? 0 : 1); });
    };
    if (talvoro.shell().launchCompleted()) {
      quitOnceLaunched();
    }
    QObject::connect(&talvoro.shell(), &ContentViewState::launchCompletedChanged, quitOnceLaunched);
  }
  return QGuiApplication::exec();
}

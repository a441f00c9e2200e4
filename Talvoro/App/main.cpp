// The application entry: one window over the application model, the model delivery controller
// and the updater, each made once for the life of the process.

#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/Interface/ContentViewState.h"

#include <QGuiApplication>
#include <QTimer>

namespace {

// With this argument the program quits once the launch task has finished, failing when QML or the
// font setup reported anything: the smoke test's way to prove that the window loads cleanly.
constexpr const char *quitAfterLaunchArgument = "--qa-quit-after-launch";

} // namespace

int main(int argc, char *argv[]) {
  QGuiApplication application(argc, argv);
  TalvoroApplication::nameApplication();
  TalvoroApplication talvoro(QGuiApplication::arguments());
  if (!talvoro.load()) {
    return 1;
  }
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

// The main thread's work for a long script, at 5,000, 50,000 and 100,000 characters with the
// speech language on Automatic: per playback tick and per keystroke. First the application model
// alone, before the window is made (a tick is the playback timer's assignment of the position, a
// keystroke one assignment of the script); then the program's whole window, where a key goes
// through the script editor and its bindings to the model and the time runs until the frame is
// drawn, and a tick includes what the window draws for it (the take's row lies below the script,
// out of sight, as it does for a person with a long script).
//
// Usage: ScriptLengthBench [playback seconds per figure, 5 by default, at most 25]. It runs in a
// home of its own with the small model that speaks, under a display or -platform offscreen;
// playback needs a sink the media framework can open (docs/PERFORMANCE.md gives the command). Times
// are the main thread's processor time (CLOCK_THREAD_CPUTIME_ID); a keystroke's wall time, until
// its frame is drawn, is printed beside it. The machine may be shared: the load average is printed
// too.

#include "Array/Ops.h"
#include "Qwen3TTS/Core/AudioUtils.h"
#include "Talvoro/App/TalvoroApplication.h"
#include "Talvoro/AppModel/AppModel.h"
#include "TalvoroCore/Library/ProjectLibrary.h"
#include "bench/RunMeasures.h"
#include "tools/TestModels/SpeakingTestModel.h"
#include "tools/WindowDriver/PrivateHome.h"
#include "tools/WindowDriver/WindowDriver.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int scriptLengths[] = {5'000, 50'000, 100'000};
constexpr int keystrokes = 25;
// Long enough for every figure of a run of six at the longest playback.
constexpr double takeSeconds = 180;
constexpr double longestPlayback = 25;

double threadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A chapter of `length` characters: the story paragraph again and again, a blank line between.
QString chapter(int length) {
  QString text;
  while (text.size() < length) {
    text += QString::fromUtf8(bench::storyScript) + QStringLiteral("\n\n");
  }
  text.truncate(length);
  return text;
}

// What the program finds at start: the model folder chosen, the first launch and the diagnostics
// question behind it, no sound of its own, and one project whose take is three minutes of silence.
UUID prepareHome(const fs::path &home) {
  talvoro::testmodels::writeSpeakingTestModel(home / "speaking-model");
  QSettings settings(
      QString::fromStdString((home / "config" / "Talvoro" / "Talvoro.conf").string()),
      QSettings::IniFormat);
  settings.setValue(QStringLiteral("modelPath"),
                    QString::fromStdString((home / "speaking-model").string()));
  settings.setValue(QStringLiteral("didCompleteFirstLaunch"), true);
  settings.setValue(QStringLiteral("didChooseAnonymousDiagnostics"), true);
  settings.setValue(QStringLiteral("launchSound"), false);
  settings.setValue(QStringLiteral("autoPlay"), false);
  settings.sync();
  const fs::path take = home / "take.wav";
  const auto frames = static_cast<std::int64_t>(takeSeconds * 24000);
  qwen3tts::saveAudioArray(nd::zeros({frames}), 24000, take);
  const UUID id = UUID::random();
  ProjectLibrary::save({{id,
                         "Chapter",
                         "Chapter",
                         std::nullopt,
                         "Lenoria",
                         "auto",
                         Date(1000),
                         {{UUID::random(), "Take 1", take.string()}}}});
  return id;
}

class Measure {
public:
  Measure(TalvoroApplication &application, UUID project)
      : model_(application.model())
      , project_(QString::fromStdString(project.uuidString())) {}

  // The main thread's time per assignment of the script, one character longer each time.
  double modelKeystroke(const QString &script) {
    std::vector<double> times;
    for (int key = 0; key < keystrokes; ++key) {
      const QString typed = script + QString(keystrokes - key, QChar(u'a'));
      const double start = threadMilliseconds();
      model_.setTargetText(typed);
      times.push_back(threadMilliseconds() - start);
    }
    return median(times);
  }

  // The script's take played for `seconds`: the main thread's share of a core, and its time per
  // tick of the playback timer.
  std::pair<double, double> playback(double seconds) {
    model_.toggleOutput(0);
    if (!model_.isPlaying()) {
      throw std::runtime_error("the take does not play: no sink for the media framework");
    }
    int ticks = 0;
    const auto counter =
        QObject::connect(&model_, &AppModel::playbackCurrentTimeChanged, [&ticks] { ++ticks; });
    QTest::qWait(300); // the player starts
    ticks = 0;
    const double start = threadMilliseconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(static_cast<int>(seconds * 1000));
    const double used = threadMilliseconds() - start;
    const double elapsed = static_cast<double>(wall.elapsed());
    QObject::disconnect(counter);
    model_.toggleOutput(0);
    if (ticks == 0) {
      throw std::runtime_error("the take plays, but its position never moves");
    }
    return {100.0 * used / elapsed, used / ticks};
  }

  // The script opened in the Studio as a project, on Automatic.
  void open(const QString &script) {
    model_.useProject(project_);
    model_.setLanguage(QStringLiteral("auto"));
    model_.setTargetText(script);
  }

private:
  AppModel &model_;
  QString project_;
};

// Keys typed at the end of the script in the window: the main thread's time and the wall time per
// key, each until the frame that shows it is drawn.
std::pair<double, double> windowKeystroke(QQuickWindow &window, WindowDriver &driver,
                                          AppModel &model) {
  // A long script's editor is taller than the page: it is given the keys without a click.
  QQuickItem *editor = driver.find(QStringLiteral("scriptEditor"));
  if (editor == nullptr) {
    throw std::runtime_error("the script editor is not shown");
  }
  editor->forceActiveFocus();
  driver.press(Qt::Key_End, Qt::ControlModifier);
  const qsizetype before = model.targetText().size();
  bool drawn = false;
  const auto frames =
      QObject::connect(&window, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
  std::vector<double> processor;
  std::vector<double> walls;
  for (int key = 0; key < keystrokes; ++key) {
    QTest::qWait(50); // nothing left of the key before
    drawn = false;
    QElapsedTimer wall;
    wall.start();
    const double start = threadMilliseconds();
    driver.press(Qt::Key_A);
    while (!drawn && wall.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    processor.push_back(threadMilliseconds() - start);
    walls.push_back(static_cast<double>(wall.nsecsElapsed()) / 1e6);
  }
  QObject::disconnect(frames);
  if (model.targetText().size() != before + keystrokes) {
    throw std::runtime_error("the keys did not reach the script");
  }
  return {median(processor), median(walls)};
}

} // namespace

int main(int argc, char *argv[]) {
  QGuiApplication application(argc, argv);
  const QStringList arguments = QGuiApplication::arguments();
  const double seconds = arguments.size() > 1 ? arguments[1].toDouble() : 5.0;
  if (!(seconds > 0 && seconds <= longestPlayback)) {
    std::fprintf(stderr, "usage: ScriptLengthBench [playback seconds]\n");
    return 2;
  }
  try {
    PrivateHome home;
    TalvoroApplication::nameApplication();
    const UUID project = prepareHome(home.folder());
    TalvoroApplication talvoro(arguments);
    Measure measure(talvoro, project);
    std::printf("load average %.1f\n", bench::loadAverage());
    std::printf("%-10s %-7s %16s %16s %14s %16s\n", "where", "chars", "keystroke cpu ms",
                "keystroke wall ms", "playback % core", "ms per tick");
    for (const int length : scriptLengths) {
      const QString script = chapter(length);
      measure.open(script);
      const double key = measure.modelKeystroke(script);
      const auto [share, tick] = measure.playback(seconds);
      std::printf("%-10s %-7d %16.3f %16s %14.2f %16.4f\n", "model", length, key, "-", share, tick);
      std::fflush(stdout);
    }
    if (!talvoro.load()) {
      throw std::runtime_error("the window could not be made");
    }
    QQuickWindow &window = *talvoro.window();
    WindowDriver driver(window);
    window.requestActivate();
    QTest::qWaitForWindowExposed(&window);
    if (driver.waitForNamed(QStringLiteral("scriptEditor")) == nullptr) {
      throw std::runtime_error("the Studio does not show");
    }
    for (const int length : scriptLengths) {
      measure.open(chapter(length));
      driver.waitForLayout();
      const auto [key, wall] = windowKeystroke(window, driver, talvoro.model());
      const auto [share, tick] = measure.playback(seconds);
      std::printf("%-10s %-7d %16.3f %16.1f %14.2f %16.4f\n", "window", length, key, wall, share,
                  tick);
      std::fflush(stdout);
    }
    std::printf("load average %.1f\n", bench::loadAverage());
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "ScriptLengthBench: %s\n", failure.what());
    return 1;
  }
  return 0;
}

#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>

// Whether the desktop asks for reduced motion. GNOME keeps it as org.gnome.desktop.interface
// enable-animations; it is read by gsettings in a process of its own, bounded in time, so that a
// slow settings service never holds the interface. Until the answer arrives, and on desktops
// without the setting, motion is not reduced. Main thread only.
class ReducedMotionSetting : public QObject {
  Q_OBJECT

public:
  // "1" reduces motion and "0" does not, whatever the desktop says; tests and users set it.
  static constexpr const char *overrideVariable = "TALVORO_REDUCE_MOTION";

  // The process that prints the setting, and how long it may take.
  struct Reader {
    QString program;
    QStringList arguments;
    std::chrono::milliseconds timeout;

    static Reader gnome();
  };

  // Starts reading through Reader::gnome(), unless the override is set.
  explicit ReducedMotionSetting(QObject *parent = nullptr);
  ReducedMotionSetting(Reader reader, QObject *parent = nullptr);
  ~ReducedMotionSetting() override;

  bool reducesMotion() const { return reducesMotion_; }
  // The answer has arrived, or the reader failed or ran out of time.
  bool isKnown() const { return known_; }
  // Runs the event loop until the setting is known: at most the reader's timeout.
  void waitUntilKnown();

  // What gsettings printed for enable-animations: "false" asks for reduced motion, "true" does
  // not; none for anything else.
  static std::optional<bool> reducesMotion(const QByteArray &enableAnimations);

signals:
  // Once, when the setting becomes known.
  void known();

private:
  void finish(bool reducesMotion);
  void stopReader();

  QProcess process_;
  QTimer deadline_;
  bool known_ = false;
  bool reducesMotion_ = false;
};

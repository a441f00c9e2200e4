#pragma once

#include <QObject>
#include <QString>

#include <functional>

class UpdateController;
struct UpdateCheckResult;

// The desktop's services for the window's views: the clipboard, opening the local API
// documentation, the update check, the Studio's translation facility, the complete uninstall and
// the reduced-motion setting. Main thread only.
class ShellServices : public QObject {
  Q_OBJECT
  // What the Studio page translates its script with (see StudioView.translator).
  Q_PROPERTY(QObject *translator READ translator CONSTANT)
  // Whether the uninstall removes the program itself, not only what it stored.
  Q_PROPERTY(bool uninstallRemovesProgram READ uninstallRemovesProgram NOTIFY
                 uninstallRemovesProgramChanged)
  // The desktop asks for reduced motion.
  Q_PROPERTY(bool reducesMotion READ reducesMotion NOTIFY reducesMotionChanged)

public:
  // `uninstall` throws what the uninstall throws; the application's is
  // AppUninstaller::uninstallCompletely. `updates` and `translator` must outlive the services.
  ShellServices(UpdateController &updates, QObject &translator, std::function<void()> uninstall,
                QObject *parent = nullptr);

  QObject *translator() const { return &translator_; }

  // Replaces what the clipboard holds with `text` as plain text.
  Q_INVOKABLE void copyText(const QString &text);
  // Opens LOCAL_API.md with the desktop's application for it: "" once it is handed on or when it
  // is missing, else what went wrong, naming where the file is.
  Q_INVOKABLE QString openLocalAPIDocumentation();
  // A check the user asked for; its outcome arrives through updateCheckFinished.
  Q_INVOKABLE void checkForUpdates();
  // Whether the view `name` ("StudioView") is part of the interface's module.
  Q_INVOKABLE bool hasView(const QString &name) const;
  // "" once the uninstall has run (the application is then quitting), else the description of
  // the failure.
  Q_INVOKABLE QString uninstallCompletely();

  bool uninstallRemovesProgram() const { return uninstallRemovesProgram_; }
  void setUninstallRemovesProgram(bool removes);
  bool reducesMotion() const { return reducesMotion_; }
  void setReducesMotion(bool reduces);

signals:
  void updateCheckFinished(const QString &message);
  void uninstallRemovesProgramChanged();
  void reducesMotionChanged();

private:
  UpdateController &updates_;
  QObject &translator_;
  std::function<void()> uninstall_;
  bool uninstallRemovesProgram_ = false;
  bool reducesMotion_ = false;
};

#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class AppModel;
class Defaults;
class ModelDeliveryController;

// The window shell's state: the selected page, the first-launch overlay, the two sheets and the
// launch task that decides when the diagnostics question is asked. The three settings of the
// shell are read and written through the shared defaults. Main thread only.
class ContentViewState : public QObject {
  Q_OBJECT
  // Each page as {rawValue, title, symbol}, titles in English, in the sidebar's order.
  Q_PROPERTY(QVariantList pages READ pages CONSTANT)
  // The selected page's raw value; "" while none is selected, when the Studio page shows.
  Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
  Q_PROPERTY(QString shownPage READ shownPage NOTIFY pageChanged)
  Q_PROPERTY(bool didCompleteFirstLaunch READ didCompleteFirstLaunch WRITE setDidCompleteFirstLaunch
                 NOTIFY didCompleteFirstLaunchChanged)
  Q_PROPERTY(bool launchSound READ launchSound WRITE setLaunchSound NOTIFY launchSoundChanged)
  Q_PROPERTY(bool didChooseAnonymousDiagnostics READ didChooseAnonymousDiagnostics NOTIFY
                 didChooseAnonymousDiagnosticsChanged)
  Q_PROPERTY(bool showsVoiceCreator READ showsVoiceCreator WRITE setShowsVoiceCreator NOTIFY
                 showsVoiceCreatorChanged)
  Q_PROPERTY(bool showsFirstLaunch READ showsFirstLaunch NOTIFY showsFirstLaunchChanged)
  Q_PROPERTY(bool launchCompleted READ launchCompleted NOTIFY launchCompletedChanged)
  Q_PROPERTY(bool showsDiagnosticsConsent READ showsDiagnosticsConsent WRITE
                 setShowsDiagnosticsConsent NOTIFY showsDiagnosticsConsentChanged)

public:
  // What the launch task and the diagnostics answer do outside the shell.
  struct Operations {
    // Re-checks both models and calls its argument when done.
    std::function<void(std::function<void()>)> refreshModels;
    std::function<bool()> hasBaseModelFolder;
    std::function<void()> completeLaunch;
    std::function<void(bool)> updateDiagnosticsConsent;

    // The application model's and the delivery controller's; both must outlive the shell.
    static Operations of(AppModel &model, ModelDeliveryController &delivery);
  };

  // Reads the settings; the overlay starts up unless the first launch is recorded as complete.
  // The initial page follows "--qa-page" among `arguments`.
  ContentViewState(Defaults &defaults, Operations operations, const QStringList &arguments,
                   QObject *parent = nullptr);

  QVariantList pages() const;
  QString page() const { return page_; }
  // A page's raw value or "" for none; any other text is ignored.
  void setPage(const QString &page);
  QString shownPage() const;
  bool didCompleteFirstLaunch() const;
  // Stores the setting; a change to false brings the overlay back ("Replay").
  void setDidCompleteFirstLaunch(bool complete);
  bool launchSound() const;
  void setLaunchSound(bool on);
  bool didChooseAnonymousDiagnostics() const;
  bool showsVoiceCreator() const { return showsVoiceCreator_; }
  void setShowsVoiceCreator(bool shows);
  bool showsFirstLaunch() const { return showsFirstLaunch_; }
  bool launchCompleted() const { return launchCompleted_; }
  bool showsDiagnosticsConsent() const { return showsDiagnosticsConsent_; }
  // The interface closes the sheet with false.
  void setShowsDiagnosticsConsent(bool shows);

  // The launch task, once per window: refresh the models, bring the overlay up when no base
  // model folder is known, run the launch step, then offer the diagnostics question.
  Q_INVOKABLE void launch();
  Q_INVOKABLE void requestVoiceCreator() { setShowsVoiceCreator(true); }
  // Offers the diagnostics question once the launch step is done, the overlay is gone and the
  // question has not been answered.
  Q_INVOKABLE void presentPostLaunchSheetIfNeeded();
  // The overlay's completion.
  Q_INVOKABLE void completeFirstLaunch();
  // The consent sheet's completion.
  Q_INVOKABLE void answerDiagnostics(bool share);

signals:
  void pageChanged();
  void didCompleteFirstLaunchChanged();
  void launchSoundChanged();
  void didChooseAnonymousDiagnosticsChanged();
  void showsVoiceCreatorChanged();
  void showsFirstLaunchChanged();
  void launchCompletedChanged();
  void showsDiagnosticsConsentChanged();

private:
  void finishLaunch();
  void setShowsFirstLaunch(bool shows);
  void setFlag(bool &flag, bool value, void (ContentViewState::*changed)());

  Defaults &defaults_;
  Operations operations_;
  QString page_;
  bool showsVoiceCreator_ = false;
  bool showsFirstLaunch_ = false;
  bool launchCompleted_ = false;
  bool showsDiagnosticsConsent_ = false;
  bool launchStarted_ = false;
};

/*
 * Runs the start of the window and keeps its flags in step. launch refreshes the models, the
 * callback enters finishLaunch, and completeFirstLaunch follows when the overlay is done. These
 * last two may come in either order, so both end in presentPostLaunchSheetIfNeeded, and whichever
 * finds the conditions met opens the sheet. Settings are read from the defaults at each call,
 * while the flags are members changed through setFlag, which signals real changes only.
 */
#include "Talvoro/Interface/ContentViewState.h"

#include "Talvoro/AppModel/AppModel.h"
#include "Talvoro/Delivery/ModelDeliveryController.h"
#include "Talvoro/Foundation/QtText.h"
#include "Talvoro/Interface/AppPage.h"
#include "Talvoro/Interface/LaunchChime.h"
#include "TalvoroCore/Foundation/Defaults.h"
#include "TalvoroCore/Foundation/DefaultsValues.h"

#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include <utility>

namespace {

constexpr const char *didCompleteFirstLaunchKey = "didCompleteFirstLaunch";
constexpr const char *didChooseAnonymousDiagnosticsKey = "didChooseAnonymousDiagnostics";

// Calls the model's invokable `signature` when it has one: the operations of the launch step
// and of the consent answer belong to the model.
template <typename... Arguments>
void invokeIfPresent(QObject &object, const char *name, const char *signature,
                     Arguments &&...arguments) {
  // The lookup compares text exactly, so `signature` must be in Qt's normalised form, without
  // spaces or parameter names. A model without the method makes the call a no-op.
  if (object.metaObject()->indexOfMethod(signature) >= 0) {
    QMetaObject::invokeMethod(&object, name, std::forward<Arguments>(arguments)...);
  }
}

} // namespace

ContentViewState::Operations ContentViewState::Operations::of(AppModel &model,
                                                              ModelDeliveryController &delivery) {
  Operations operations;
  operations.refreshModels = [&model, &delivery](std::function<void()> done) {
    delivery.refresh(model, std::move(done));
  };
  // Asked at call time, so finishLaunch sees the folder as it stands after the refresh.
  operations.hasBaseModelFolder = [&model] { return model.modelURL().has_value(); };
  operations.completeLaunch = [&model] {
    invokeIfPresent(model, "completeLaunch", "completeLaunch()");
  };
  operations.updateDiagnosticsConsent = [&model](bool share) {
    invokeIfPresent(model, "updateDiagnosticsConsent", "updateDiagnosticsConsent(bool)",
                    Q_ARG(bool, share));
  };
  return operations;
}

// The last initialiser reads the settings through defaults_, so defaults_ must stay declared ahead
// of showsFirstLaunch_.
ContentViewState::ContentViewState(Defaults &defaults, Operations operations,
                                   const QStringList &arguments, QObject *parent)
    : QObject(parent)
    , defaults_(defaults)
    , operations_(std::move(operations))
    , showsFirstLaunch_(!didCompleteFirstLaunch()) {
  // Set without a signal, since nothing can be connected yet. Without a launch page page_ stays
  // empty and shownPage falls back to Studio.
  if (const auto page = AppPage::launchPage(arguments)) {
    page_ = qText(page->rawValue());
  }
}

QVariantList ContentViewState::pages() const {
  QVariantList pages;
  for (const AppPage page : AppPage::allCases) {
    pages.append(QVariantMap{{QStringLiteral("rawValue"), qText(page.rawValue())},
                             {QStringLiteral("title"), qText(page.title())},
                             {QStringLiteral("symbol"), qText(page.symbol())}});
  }
  return pages;
}

void ContentViewState::setPage(const QString &page) {
  if (page == page_ || (!page.isEmpty() && !AppPage::fromRawValue(page.toStdString()))) {
    return;
  }
  page_ = page;
  emit pageChanged();
}

QString ContentViewState::shownPage() const {
  return page_.isEmpty() ? qText(AppPage(AppPage::studio).rawValue()) : page_;
}

bool ContentViewState::didCompleteFirstLaunch() const {
  return DefaultsValues::boolean(defaults_, didCompleteFirstLaunchKey).value_or(false);
}

void ContentViewState::setDidCompleteFirstLaunch(bool complete) {
  // A missing setting reads as false, so storing false on fresh settings writes nothing and leaves
  // the overlay alone.
  if (complete == didCompleteFirstLaunch()) {
    return;
  }
  DefaultsValues::setBoolean(defaults_, didCompleteFirstLaunchKey, complete);
  emit didCompleteFirstLaunchChanged();
  // True does not close the overlay; completeFirstLaunch does that itself.
  if (!complete) {
    setShowsFirstLaunch(true);
  }
}

bool ContentViewState::launchSound() const {
  return LaunchChime::isEnabled(defaults_);
}

void ContentViewState::setLaunchSound(bool on) {
  // A missing setting counts as on, so switching on with nothing stored writes nothing.
  if (on == launchSound()) {
    return;
  }
  DefaultsValues::setBoolean(defaults_, LaunchChime::settingKey, on);
  emit launchSoundChanged();
}

bool ContentViewState::didChooseAnonymousDiagnostics() const {
  return DefaultsValues::boolean(defaults_, didChooseAnonymousDiagnosticsKey).value_or(false);
}

void ContentViewState::setShowsVoiceCreator(bool shows) {
  setFlag(showsVoiceCreator_, shows, &ContentViewState::showsVoiceCreatorChanged);
}

void ContentViewState::setShowsDiagnosticsConsent(bool shows) {
  setFlag(showsDiagnosticsConsent_, shows, &ContentViewState::showsDiagnosticsConsentChanged);
}

void ContentViewState::setShowsFirstLaunch(bool shows) {
  setFlag(showsFirstLaunch_, shows, &ContentViewState::showsFirstLaunchChanged);
}

void ContentViewState::launch() {
  // Set before the refresh starts and not reset, so a second call during or after it does nothing.
  if (launchStarted_) {
    return;
  }
  launchStarted_ = true;
  // The refresh may outlast the window; the guarded pointer is then null and the callback does
  // nothing.
  operations_.refreshModels([self = QPointer(this)] {
    if (self) {
      self->finishLaunch();
    }
  });
}

void ContentViewState::finishLaunch() {
  // Can raise the overlay even when the first launch is recorded as complete. It has to precede
  // the offer below, or the sheet would open together with the overlay.
  if (!operations_.hasBaseModelFolder()) {
    setShowsFirstLaunch(true);
  }
  operations_.completeLaunch();
  // Must be true before the offer, which declines until the launch step is done.
  setFlag(launchCompleted_, true, &ContentViewState::launchCompletedChanged);
  presentPostLaunchSheetIfNeeded();
}

void ContentViewState::presentPostLaunchSheetIfNeeded() {
  if (launchCompleted_ && !showsFirstLaunch_ && !didChooseAnonymousDiagnostics()) {
    setShowsDiagnosticsConsent(true);
  }
}

void ContentViewState::completeFirstLaunch() {
  setDidCompleteFirstLaunch(true);
  // The overlay flag has to fall first, because the offer is refused while it is up.
  setShowsFirstLaunch(false);
  presentPostLaunchSheetIfNeeded();
}

void ContentViewState::answerDiagnostics(bool share) {
  // Each answer reaches the model, but the choice is recorded and signalled only the first time.
  // Closing the sheet without an answer records nothing, so the question can come up again.
  operations_.updateDiagnosticsConsent(share);
  if (!didChooseAnonymousDiagnostics()) {
    DefaultsValues::setBoolean(defaults_, didChooseAnonymousDiagnosticsKey, true);
    emit didChooseAnonymousDiagnosticsChanged();
  }
  setShowsDiagnosticsConsent(false);
}

void ContentViewState::setFlag(bool &flag, bool value, void (ContentViewState::*changed)()) {
  if (flag == value) {
    return;
  }
  // Assigned before the signal, so that slots reading the property see the new value.
  flag = value;
  emit(this->*changed)();
}

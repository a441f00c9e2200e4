/*
 * Puts desktop services behind calls that views can make, turning failures into text for the user.
 * Update results come back later as a signal, whereas opening the documentation and uninstalling
 * report through their return value.
 */
#include "Talvoro/Interface/ShellServices.h"

#include "Platform/UpdateController.h"
#include "Talvoro/AppModel/AppResources.h"
#include "Talvoro/AppModel/ErrorDescription.h"
#include "Talvoro/Foundation/QtText.h"
#include "TalvoroCore/Localisation/AppLocalization.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>

#include <exception>
#include <utility>

ShellServices::ShellServices(UpdateController &updates, QObject &translator,
                             std::function<void()> uninstall, QObject *parent)
    : QObject(parent)
    , updates_(updates)
    , translator_(translator)
    , uninstall_(std::move(uninstall)) {
  // With this object as context, the connection ends when the services are destroyed.
  connect(&updates_, &UpdateController::checkFinished, this,
          [this](const UpdateCheckResult &result) { emit updateCheckFinished(result.message()); });
}

void ShellServices::copyText(const QString &text) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

QString ShellServices::openLocalAPIDocumentation() {
  const auto url = AppResources::localAPIDocumentationURL();
  // A missing file and a successful hand-over both return the empty string, so the caller cannot
  // tell them apart.
  if (!url || QDesktopServices::openUrl(*url)) {
    return {};
  }
  return qText(::tr("No application could open the documentation. It is at %@.",
                    url->toLocalFile().toStdString()));
}

void ShellServices::checkForUpdates() {
  updates_.checkForUpdates();
}

bool ShellServices::hasView(const QString &name) const {
  // Looks in the Qt resources, not on disk: "StudioView" becomes ":/Talvoro/Views/StudioView.qml".
  return QFile::exists(QStringLiteral(":/Talvoro/Views/%1.qml").arg(name));
}

QString ShellServices::uninstallCompletely() {
  try {
    uninstall_();
    return {};
  } catch (...) {
    logFailureDetail(std::current_exception());
    return QString::fromStdString(localizedDescription(std::current_exception()));
  }
}

void ShellServices::setUninstallRemovesProgram(bool removes) {
  if (removes != uninstallRemovesProgram_) {
    uninstallRemovesProgram_ = removes;
    emit uninstallRemovesProgramChanged();
  }
}

void ShellServices::setReducesMotion(bool reduces) {
  if (reduces != reducesMotion_) {
    reducesMotion_ = reduces;
    emit reducesMotionChanged();
  }
}

#include "QuickTestSetup.h"

#include "Talvoro/Interface/ContentViewState.h"
#include "TalvoroCore/Foundation/InMemoryDefaults.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <list>
#include <memory>

Q_IMPORT_QML_PLUGIN(Talvoro_ViewsPlugin)

// What the shell's QML tests arrange outside QML: window shells over in-memory settings, the
// interface language, and the clipboard.
class Fixture : public QObject {
  Q_OBJECT

public:
  // A shell made with `arguments` whose model check ends at once, with a base model folder
  // known when `hasModel`; the settings start empty unless the first launch is `completed`.
  Q_INVOKABLE QObject *makeShell(const QStringList &arguments, bool completed, bool hasModel) {
    auto &defaults = defaults_.emplace_back();
    if (completed) {
      defaults.setString("didCompleteFirstLaunch", "true");
    }
    ContentViewState::Operations operations;
    operations.refreshModels = [](std::function<void()> done) { done(); };
    operations.hasBaseModelFolder = [hasModel] { return hasModel; };
    operations.completeLaunch = [] {};
    operations.updateDiagnosticsConsent = [](bool) {};
    auto *shell = new ContentViewState(defaults, std::move(operations), arguments, this);
    return shell;
  }

  Q_INVOKABLE void useLanguage(const QString &code) { useInterfaceLanguage(code); }

  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }

private:
  std::list<InMemoryDefaults> defaults_;
};

using Setup = SourceResourcesSetup<Fixture>;

QUICK_TEST_MAIN_WITH_SETUP(ShellViewsQuickTests, Setup)

#include "ShellViewsQuickTests.moc"

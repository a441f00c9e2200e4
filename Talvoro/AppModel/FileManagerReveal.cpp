/*
 * Asks the desktop's file manager over the session bus to select an item, and falls back to
 * opening the parent folder through the desktop's URL handler. Both ways pass paths as file URLs.
 */
#include "Talvoro/AppModel/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace {

// A file manager answers at once; a bus that hangs must not hold the window for long.
constexpr int busTimeoutMilliseconds = 3000;

QUrl fileURL(const std::filesystem::path &path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

} // namespace

namespace FileManagerReveal {

void showItem(const std::filesystem::path &item) {
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id; the id is left empty.
    call << QStringList{fileURL(item).toString()} << QString();
    // The call blocks the calling thread. An error reply, including the one made on timeout, is
    // not a ReplyMessage and leads to the fallback below.
    if (bus.call(call, QDBus::Block, busTimeoutMilliseconds).type() == QDBusMessage::ReplyMessage) {
      return;
    }
  }
  openFolder(item.parent_path());
}

bool openFolder(const std::filesystem::path &folder) {
  return QDesktopServices::openUrl(fileURL(folder));
}

} // namespace FileManagerReveal

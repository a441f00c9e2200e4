#include "Platform/UpdateCheckResult.h"

#include <QObject>
#include <QStringList>

namespace {

// Fills a translated format in one pass: "%@" takes the next argument, "%1$@" the numbered one.
// An argument is inserted as it is and never read as a format.
QString filled(const QString &format, const QStringList &arguments) {
  QString result;
  qsizetype next = 0;
  for (qsizetype at = 0; at < format.size(); ++at) {
    const QStringView rest = QStringView(format).mid(at);
    if (rest.startsWith(u"%@")) {
      result += arguments.value(next++);
      at += 1;
    } else if (rest.size() >= 4 && rest[0] == u'%' && rest[1] >= u'1' && rest[1] <= u'9' &&
               rest.mid(2, 2) == u"$@") {
      result += arguments.value(rest[1].digitValue() - 1);
      at += 3;
    } else {
      result += format[at];
    }
  }
  return result;
}

} // namespace

QString UpdateCheckResult::message() const {
  switch (kind) {
  case Kind::notStarted:
    return QObject::tr("The updater has not been started.");
  case Kind::notConfigured:
    return QObject::tr("Updates are not configured in this build.");
  case Kind::upToDate:
    return filled(QObject::tr("Talvoro %@ is the latest version."), {version});
  case Kind::updateAvailable:
    return filled(QObject::tr("Talvoro %@ is available at %@"),
                  {version, downloadURL.toString(QUrl::FullyEncoded)});
  case Kind::failed:
    return filled(QObject::tr("Could not check for updates: %@"), {reason});
  }
  return {};
}

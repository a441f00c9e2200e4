/*
 * Loads the font files first, then builds the application font from the wanted families that
 * really arrived, collecting problems instead of stopping at one.
 */
#include "Talvoro/Interface/InterfaceFonts.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QString>

namespace InterfaceFonts {

QStringList install(const std::filesystem::path &folder) {
  QStringList problems;
  QStringList loaded;
  const QDir fonts(QString::fromStdString(folder.string()));
  const QStringList files =
      fonts.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf"), QStringLiteral("*.ttc")},
                      QDir::Files, QDir::Name);
  for (const QString &name : files) {
    const int id = QFontDatabase::addApplicationFont(fonts.filePath(name));
    if (id < 0) {
      problems << QStringLiteral("cannot load the font file %1").arg(fonts.filePath(name));
      continue;
    }
    // One file can add several families, as a .ttc collection may.
    loaded << QFontDatabase::applicationFontFamilies(id);
  }

  QStringList families;
  // The order matters: Qt tries the families in turn, so Latin must come before Japanese.
  for (const char *family : {latinFamily, japaneseFamily}) {
    if (loaded.contains(QString::fromUtf8(family))) {
      families << QString::fromUtf8(family);
    } else {
      problems << QStringLiteral("no font of the family %1 in %2")
                      .arg(QString::fromUtf8(family), fonts.absolutePath());
    }
  }
  if (!families.isEmpty()) {
    // Starting from the current font keeps its size and other attributes.
    QFont font = QGuiApplication::font();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
  }
  return problems;
}

} // namespace InterfaceFonts

#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// The text of a localisation key in Simplified Chinese (isChinese) or English,
// whatever the system language is. Reads <resource folder>/<code>.lproj/
// Localizable.qm; without that folder, the table of the system's preferred
// language among those present, then English. A key that the table does not
// hold comes back unchanged. Thread-safe; tables are loaded once.
QString localized(const QString &key, bool isChinese);

// Every key the screens and alerts use.
const QStringList &localizationKeys();

} // namespace korvane

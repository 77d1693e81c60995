#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace korvane {

// The one-colour picture at `path` painted in `colour` (its shape kept), so
// that a glyph drawn black stays visible on a dark palette. An invalid
// colour means the application palette's text colour.
QIcon tintedIcon(const QString &path, const QColor &colour = QColor());

} // namespace korvane

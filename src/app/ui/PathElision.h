#pragma once

#include <QString>

class QFontMetrics;

namespace korvane {

// A path cut to `width` pixels so that what tells files apart stays in view:
// the leading folders go first ("…/course/week 3/clip.mp4"), then the
// sub-folder is shortened in its middle, and only when the file's own name
// does not fit either is that shortened in its middle (keeping its
// extension). A path that fits is returned as it is.
QString elidePath(const QString &path, const QFontMetrics &metrics, int width);

} // namespace korvane

/*
 * Recolours an image to a single colour, keeping each pixel's alpha, and returns it as an icon.
 */
#include "TintedIcon.h"

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>

namespace korvane {

QIcon tintedIcon(const QString &path, const QColor &colour)
{
    QImage image(path);
    if (image.isNull())
        return QIcon(path);
    // An invalid colour means the palette's text colour at the time of the call; a later palette
    // change needs a new icon.
    const QColor ink = colour.isValid() ? colour : QGuiApplication::palette().color(QPalette::WindowText);
    // The loop reads each scan line as QRgb values, which needs this 32-bit format with
    // unmultiplied colours.
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgba(ink.red(), ink.green(), ink.blue(), qAlpha(line[x]));
    }
    return QIcon(QPixmap::fromImage(image));
}

} // namespace korvane

#pragma once

#include <QColor>
#include <QList>

namespace korvane {

// The contrast ratio of two colours as WCAG 2 defines it, from 1 (the same
// luminance) to 21 (black on white); alpha is not looked at.
double contrastRatio(const QColor &a, const QColor &b);

// `top` laid over `bottom` at its own alpha.
QColor blended(const QColor &bottom, const QColor &top);

// The text contrast the tables keep against their rows.
inline constexpr double kReadableContrast = 4.5;

// `preferred` itself when it reaches `ratio` against every one of
// `backgrounds`; otherwise the same hue made lighter (on dark backgrounds)
// or darker (on light ones) until it does, or as far as it goes.
QColor readableColour(const QColor &preferred, const QList<QColor> &backgrounds, double ratio = kReadableContrast);

} // namespace korvane

/*
 * Measures the contrast between colours and shifts a text colour's lightness until it stands out
 * enough. readableColour() judges each candidate by its lowest contrast over all the backgrounds,
 * so one colour serves every row. A translucent background counts as opaque here unless blended()
 * has mixed it first.
 */
#include "ColourContrast.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

double relativeLuminance(const QColor &colour)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double worstContrast(const QColor &colour, const QList<QColor> &backgrounds)
{
    double worst = 21.0;
    for (const QColor &background : backgrounds)
        worst = std::min(worst, contrastRatio(colour, background));
    return worst;
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double x = relativeLuminance(a);
    const double y = relativeLuminance(b);
    // The larger luminance goes on top, so the order of the arguments does not matter. White and
    // black give 1.05 / 0.05 = 21.
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor blended(const QColor &bottom, const QColor &top)
{
    const QColor under = bottom.toRgb();
    const QColor over = top.toRgb();
    const double a = over.alphaF();
    const auto mix = [a](double lower, double upper) { return lower * (1 - a) + upper * a; };
    return QColor::fromRgbF(float(mix(under.redF(), over.redF())), float(mix(under.greenF(), over.greenF())),
                            float(mix(under.blueF(), over.blueF())));
}

QColor readableColour(const QColor &preferred, const QList<QColor> &backgrounds, double ratio)
{
    if (backgrounds.isEmpty() || worstContrast(preferred, backgrounds) >= ratio)
        return preferred;
    // The darkest background alone picks the direction. At the limit of 0.18 white reaches 1.05 /
    // 0.23, about 4.57, and black 0.23 / 0.05 = 4.6, so both do about equally well there.
    double darkest = 1.0;
    for (const QColor &background : backgrounds)
        darkest = std::min(darkest, relativeLuminance(background));
    // Text on a dark row gets lighter, on a light row darker; the hue stays.
    const bool lighten = darkest < 0.18;
    const QColor hsl = preferred.toHsl();
    const float hue = hsl.hslHueF();
    const float saturation = hsl.hslSaturationF();
    QColor best = preferred;
    // Small steps from the preferred lightness make the first hit a colour close to the wanted
    // one. If the walk leaves the range 0 to 1 without a hit, plain white or black is returned,
    // whether or not it reaches the ratio.
    for (float lightness = hsl.lightnessF(); lightness >= 0.0F && lightness <= 1.0F;
         lightness += lighten ? 0.01F : -0.01F) {
        best = QColor::fromHslF(hue, saturation, lightness).toRgb();
        if (worstContrast(best, backgrounds) >= ratio)
            return best;
    }
    return lighten ? QColor(Qt::white) : QColor(Qt::black);
}

} // namespace korvane

/*
 * Paints a ring of dots that stay in place while their fade moves on by one dot at each timer
 * tick. The timer is started by the show event and stopped by the hide event, so a hidden
 * indicator asks for no repaints.
 */
#include "BusyIndicator.h"

#include <QPainter>

namespace korvane {

namespace {
constexpr int kDots = 8;
}

BusyIndicator::BusyIndicator(int diameter, QWidget *parent)
    : QWidget(parent)
    , m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(90);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kDots;
        update();
    });
}

QSize BusyIndicator::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = m_diameter / 2.0;
    const double dot = qMax(1.5, radius / 4.0);
    QColor colour = palette().color(QPalette::WindowText);
    for (int i = 0; i < kDots; ++i) {
        // Alpha runs from 0.15 to 1 round the ring. At step 0 dot 7 is opaque; at step 1 dot 0 is,
        // as (0 + 8 - 1) % 8 = 7. Adding kDots keeps the remainder from going negative.
        colour.setAlphaF(0.15 + 0.85 * double((i + kDots - m_step) % kDots) / (kDots - 1));
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(0, -(radius - dot)), dot, dot);
        painter.rotate(360.0 / kDots);
    }
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}

} // namespace korvane

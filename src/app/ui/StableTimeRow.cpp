/*
 * Pairs a label with a spin box for seconds and reports changes as secondsChosen, except those
 * made through setSeconds().
 */
#include "StableTimeRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>

namespace korvane {

StableTimeRow::StableTimeRow(const QString &label, const QString &suffix, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(label, this))
    , m_spin(new QSpinBox(this))
{
    // As wide as the labels of the rows above it.
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_label->setBuddy(m_spin);
    m_spin->setObjectName(QStringLiteral("stableSecondsSpinBox"));
    // One second up to a day (24 * 60 * 60 = 86400). Values outside are clamped, so setSeconds(0)
    // shows 1.
    m_spin->setRange(1, kLongestSeconds);
    m_spin->setSuffix(suffix);
    m_spin->setAccelerated(true);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_spin);
    row->addStretch(1);
    connect(m_spin, &QSpinBox::valueChanged, this, &StableTimeRow::secondsChosen);
}

int StableTimeRow::seconds() const
{
    return m_spin->value();
}

void StableTimeRow::setSeconds(int seconds)
{
    // Showing a value must not look like a choice by the user: with the spin box silenced,
    // secondsChosen is not emitted.
    const QSignalBlocker quiet(m_spin);
    m_spin->setValue(seconds);
}

} // namespace korvane

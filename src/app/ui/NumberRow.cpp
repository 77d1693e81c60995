/*
 * Pairs a label with a spin box and passes the box's value changes on as valueChosen, except those
 * made through setValue().
 */
#include "NumberRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>

namespace korvane {

NumberRow::NumberRow(const QString &spinBoxName, const QString &label, int least, int most, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(label, this))
    , m_spin(new QSpinBox(this))
{
    // As wide as the labels of the rows above it.
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_label->setBuddy(m_spin);
    m_spin->setObjectName(spinBoxName);
    m_spin->setAccessibleName(label);
    // The spin box clamps to this range: with 1 to 8, setValue(0) shows 1.
    m_spin->setRange(least, most);
    m_spin->setAccelerated(true);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_spin);
    row->addStretch(1);
    connect(m_spin, &QSpinBox::valueChanged, this, &NumberRow::valueChosen);
}

void NumberRow::setSuffix(const QString &suffix)
{
    m_spin->setSuffix(suffix);
}

int NumberRow::value() const
{
    return m_spin->value();
}

void NumberRow::setValue(int value)
{
    // Silences the spin box's valueChanged, the source of valueChosen, until the function returns;
    // the number shown still changes.
    const QSignalBlocker quiet(m_spin);
    m_spin->setValue(value);
}

} // namespace korvane

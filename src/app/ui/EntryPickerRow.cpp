/*
 * Puts a label beside a stack of two pages, the picker at index 0 and the spinner at index 1; that
 * index is also the row's only record of whether it is loading. The user's choices leave through
 * entryChosen(), while setEntries() works silently, so a screen can update the row from its state
 * without setting off a new choice.
 */
#include "EntryPickerRow.h"

#include "BusyIndicator.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QStackedWidget>

#include <algorithm>

namespace korvane {

EntryPickerRow::EntryPickerRow(const QString &name, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_stack(new QStackedWidget(this))
    , m_picker(new QComboBox)
    , m_spinner(new BusyIndicator(16))
{
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_picker->setObjectName(name + QStringLiteral("Picker"));
    // The width follows the minimum length set below and not the longest entry, so a long name
    // cannot stretch the row.
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_picker->setMinimumContentsLength(20);
    m_spinner->setObjectName(name + QStringLiteral("Spinner"));
    auto *spinnerPage = new QWidget;
    auto *spinnerLayout = new QHBoxLayout(spinnerPage);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_spinner);
    spinnerLayout->addStretch();
    m_stack->addWidget(m_picker);
    m_stack->addWidget(spinnerPage);
    m_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_stack->setFixedHeight(m_picker->sizeHint().height());

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_stack, 1);
    // Unlike currentIndexChanged, activated comes only from the user, and also when the current
    // entry is picked again.
    connect(m_picker, &QComboBox::activated, this, &EntryPickerRow::entryChosen);
}

void EntryPickerRow::setLabel(const QString &label)
{
    m_label->setText(label);
    m_picker->setAccessibleName(label);
    // As wide as the folder rows' labels, or as the text needs: never cut.
    m_label->setFixedWidth(std::max(110, m_label->sizeHint().width()));
}

void EntryPickerRow::setLoading(bool loading)
{
    m_stack->setCurrentIndex(loading ? 1 : 0);
}

bool EntryPickerRow::isLoading() const
{
    return m_stack->currentIndex() == 1;
}

void EntryPickerRow::setEntries(const QStringList &entries, int current)
{
    const QSignalBlocker quiet(m_picker);
    QStringList shown;
    for (int i = 0; i < m_picker->count(); ++i)
        shown.append(m_picker->itemText(i));
    // An unchanged list is not rebuilt; only its current entry is set.
    if (shown != entries) {
        m_picker->clear();
        m_picker->addItems(entries);
    }
    // Needed after a rebuild too: filling an empty combo box makes its first entry current, even
    // where `current` is -1.
    m_picker->setCurrentIndex(current);
}

} // namespace korvane

/*
 * Lets the user type a program path and reports each change once. takeTypedPath() compares the
 * trimmed text with m_chosen, the path last reported or set, and emits only when they differ.
 */
#include "PackagerRow.h"

#include "PackagerProgram.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace korvane {

PackagerRow::PackagerRow(const QString &label, const QString &placeholder, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(label, this))
    , m_field(new QLineEdit(this))
{
    // As wide as the labels of the rows above it.
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_label->setBuddy(m_field);
    m_field->setObjectName(QStringLiteral("packagerField"));
    m_field->setAccessibleName(label);
    m_field->setClearButtonEnabled(true);
    // Without a path to show, the bare program name fills the placeholder's %1.
    const std::optional<QString> unnamed = unnamedPackagerProgram(QStringLiteral("mp4encrypt")).path;
    m_field->setPlaceholderText(placeholder.arg(unnamed.value_or(QStringLiteral("mp4encrypt"))));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_field, 1);
    connect(m_field, &QLineEdit::editingFinished, this, &PackagerRow::takeTypedPath);
}

void PackagerRow::takeTypedPath()
{
    // Return and then leaving the field both finish an edit; the second finds the path already in
    // m_chosen and stays silent.
    const QString path = m_field->text().trimmed();
    if (path == m_chosen)
        return;
    m_chosen = path;
    Q_EMIT pathChosen(path);
}

QString PackagerRow::path() const
{
    return m_field->text().trimmed();
}

void PackagerRow::setPath(const QString &path)
{
    // Updating m_chosen too keeps a later visit to the field without an edit from being reported
    // as a change.
    m_chosen = path.trimmed();
    m_field->setText(m_chosen);
}

} // namespace korvane

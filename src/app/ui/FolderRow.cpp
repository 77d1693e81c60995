#include "FolderRow.h"

#include <QTextDocument>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace korvane {

FolderRow::FolderRow(const QString &name, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_field(new QLineEdit(this))
    , m_browse(new QPushButton(this))
{
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_field->setReadOnly(true);
    m_field->setFocusPolicy(Qt::NoFocus); // shows the path, never takes input
    m_field->setObjectName(name + QStringLiteral("PathField"));
    m_browse->setObjectName(name + QStringLiteral("BrowseButton"));
    m_browse->setAutoDefault(false);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_field, 1);
    row->addWidget(m_browse);
    connect(m_browse, &QPushButton::clicked, this, &FolderRow::browseClicked);
}

void FolderRow::setTexts(const QString &label, const QString &placeholder, const QString &browse)
{
    m_label->setText(label);
    m_field->setPlaceholderText(placeholder);
    m_browse->setText(browse);
}

void FolderRow::setPath(const std::optional<QString> &path)
{
    m_field->setText(path.value_or(QString()));
    // A folder name is shown as it is, never as markup.
    const QString text = path.value_or(QString());
    m_field->setToolTip(Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text);
}

} // namespace korvane

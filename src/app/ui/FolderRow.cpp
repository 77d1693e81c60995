/*
 * Builds the row's widgets and turns both typing and dropping into the one signal pathEntered; a
 * browse click is passed on as a signal of its own. Sending pathEntered changes nothing in the row
 * by itself. Only setPath records a path as shown, and takeTypedPath compares the field with that
 * record to tell an edit from a mere change of focus.
 */
#include "FolderRow.h"

#include <QTextDocument>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

namespace korvane {

FolderRow::FolderRow(const QString &name, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_field(new QLineEdit(this))
    , m_browse(new QPushButton(this))
{
    m_label->setFixedWidth(110);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_label->setBuddy(m_field);
    m_field->setObjectName(name + QStringLiteral("PathField"));
    // Drops go to the row, which takes folders; the field would insert a
    // dropped item's address as text.
    m_field->setAcceptDrops(false);
    setAcceptDrops(true);
    m_browse->setObjectName(name + QStringLiteral("BrowseButton"));
    // In a dialog a push button is auto-default, and Return in the field could then press Browse
    // as well as finish the edit.
    m_browse->setAutoDefault(false);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    row->addWidget(m_field, 1);
    row->addWidget(m_browse);
    connect(m_browse, &QPushButton::clicked, this, &FolderRow::browseClicked);
    connect(m_field, &QLineEdit::editingFinished, this, &FolderRow::takeTypedPath);
}

void FolderRow::setTexts(const QString &label, const QString &placeholder, const QString &browse,
                         const QString &browseName)
{
    m_label->setText(label);
    m_field->setPlaceholderText(placeholder);
    m_field->setAccessibleName(label);
    m_browse->setText(browse);
    m_browse->setAccessibleName(browseName);
}

void FolderRow::setPath(const std::optional<QString> &path)
{
    // No folder is kept as an empty string, so an untouched empty field equals it and
    // takeTypedPath sends nothing.
    m_shownPath = path.value_or(QString());
    m_field->setText(m_shownPath);
    // A folder name is shown as it is, never as markup.
    const QString &text = m_shownPath;
    m_field->setToolTip(Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text);
}

void FolderRow::takeTypedPath()
{
    const QString typed = m_field->text();
    // The field also reports an edit as finished when it is merely tabbed through; the text is
    // then still the one shown.
    if (typed == m_shownPath)
        return;
    if (typed.trimmed().isEmpty()) {
        // An emptied field chooses nothing: the folder stays.
        m_field->setText(m_shownPath);
        return;
    }
    Q_EMIT pathEntered(typed);
}

std::optional<QString> FolderRow::droppedFolder(const QMimeData *data)
{
    // The count is checked before first() is called, which needs a list that is not empty.
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().first().isLocalFile())
        return std::nullopt;
    const QFileInfo item(data->urls().first().toLocalFile());
    if (item.isDir())
        return item.absoluteFilePath();
    // An existing item that is no folder stands for the folder around it: /home/u/a.pdf gives
    // /home/u.
    if (item.exists())
        return item.absolutePath();
    return std::nullopt;
}

void FolderRow::dragEnterEvent(QDragEnterEvent *event)
{
    // A drop is delivered only if the drag was accepted on entry, so both handlers apply the same
    // test.
    if (droppedFolder(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FolderRow::dropEvent(QDropEvent *event)
{
    const std::optional<QString> folder = droppedFolder(event->mimeData());
    if (!folder) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    Q_EMIT pathEntered(*folder);
}

} // namespace korvane

#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;

namespace korvane {

// One folder row of the encryption screens: a label 110 wide, a field with
// the folder's path (or a placeholder) and a browse button. A path may be
// typed or pasted into the field, or a folder dropped on the row from a file
// manager; the row only says so, whoever keeps the folder decides.
class FolderRow : public QWidget
{
    Q_OBJECT
public:
    explicit FolderRow(const QString &name, QWidget *parent = nullptr);

    // `browseName` is what a screen reader says for the browse button: which
    // folder it chooses.
    void setTexts(const QString &label, const QString &placeholder, const QString &browse,
                  const QString &browseName = QString());
    void setPath(const std::optional<QString> &path);

    QLineEdit *field() const { return m_field; }
    QPushButton *browseButton() const { return m_browse; }

    // The folder a drop of `data` names: the one folder dropped, or the
    // folder of the one file dropped; nothing for anything else (no local
    // item, several items, an item that does not exist).
    static std::optional<QString> droppedFolder(const QMimeData *data);

Q_SIGNALS:
    void browseClicked();
    // The field was left (or Return pressed) with a text other than the path
    // shown, as typed; or a folder was dropped.
    void pathEntered(const QString &path);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void takeTypedPath();

    QLabel *m_label;
    QLineEdit *m_field;
    QPushButton *m_browse;
    QString m_shownPath;
};

} // namespace korvane

#pragma once

#include <QTableView>
#include <QUuid>

#include <functional>
#include <optional>

class QMenu;

namespace korvane {

class FileTableModel;

// The file table of both screens: the path and reason columns share the
// width the others leave, single row selection by item id, the copy key
// (the selected row's reason, or its path), double click and the row menu
// handed to the screen.
class FileTableView : public QTableView
{
    Q_OBJECT
public:
    explicit FileTableView(FileTableModel *model, QWidget *parent = nullptr);

    FileTableModel *fileModel() const { return m_model; }

    std::optional<QUuid> selectedFileId() const;
    // Selects the row of `id`, or clears the selection when it is absent or
    // not in the table.
    void selectFile(const std::optional<QUuid> &id);
    // Scrolls so that the row of `id` is in the middle of the view.
    void centreOnFile(const QUuid &id);
    // What both screens do with their table: a chosen row goes to `choose`
    // (a row that went away with a reload does not clear the choice), a
    // double click opens the file, and the row menu is `rowMenu(row)`.
    void serveScreen(std::function<void(const QUuid &)> choose, std::function<QMenu *(int row)> rowMenu);
    // Puts the selected row's copy text (FileTableModel::copyText) on the
    // clipboard; false when no row is selected.
    bool copySelectedRow();

Q_SIGNALS:
    void selectedFileChanged(const std::optional<QUuid> &id);
    void rowDoubleClicked(int row);
    void rowMenuRequested(int row, const QPoint &globalPosition);

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    FileTableModel *const m_model;
};

} // namespace korvane

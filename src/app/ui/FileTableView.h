#pragma once

#include <QTableView>
#include <QUuid>

#include <optional>

namespace korvane {

class FileTableModel;

// The file table of both screens: fixed column widths, single row selection
// by item id, double click and the row menu handed to the screen.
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

Q_SIGNALS:
    void selectedFileChanged(const std::optional<QUuid> &id);
    void rowDoubleClicked(int row);
    void rowMenuRequested(int row, const QPoint &globalPosition);

private:
    FileTableModel *const m_model;
};

} // namespace korvane

// Interface-thread time of the file table with many rows: what a watch
// pass's publish and a status change cost the window, including the view's
// handling and one repaint. Each figure is the median of R rounds and is
// printed against a baseline measured in the same run: a full model reset of
// the same list (what a table that redraws from scratch would pay).
// Goal: every case at 100,000 rows within one frame, 16 ms of interface-thread
// time.
//
// Usage: bench_filetable [--rows N] [--rounds R]

#include "BenchSupport.h"
#include "FileTableModel.h"
#include "FileTableView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <vector>

using namespace korvane;
using namespace korvane::bench;

namespace {

QList<FileItem> makeItems(int count, int offset = 0)
{
    QList<FileItem> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        FileItem item;
        item.name = QStringLiteral("lesson%1.mp4").arg(offset + i);
        item.inputPath = QStringLiteral("/srv/watched/course%1/").arg((offset + i) / 500) + item.name;
        item.size = 1000 + (offset + i) * 37;
        list.append(item);
    }
    return list;
}

// A model that only resets: the baseline.
class ResetModel : public QAbstractTableModel
{
public:
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_files.size()); }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 5; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        const FileItem &item = m_files.at(index.row());
        return index.column() == 0 ? item.name : item.inputPath;
    }
    void setFiles(const QList<FileItem> &files)
    {
        beginResetModel();
        m_files = files;
        endResetModel();
    }

private:
    QList<FileItem> m_files;
};

// Milliseconds of interface-thread work: the change, the view's reaction
// and a repaint of what is visible.
double timed(QTableView &view, const std::function<void()> &change)
{
    QElapsedTimer timer;
    timer.start();
    change();
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rows = 100000;
    int rounds = 7;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[i + 1].toInt();
    }

    const QList<FileItem> base = makeItems(rows);

    // Baseline: a reset of the whole list.
    ResetModel resetModel;
    QTableView resetView;
    resetView.setModel(&resetModel);
    resetView.resize(800, 500);
    resetView.show();
    std::vector<double> resets;
    for (int r = 0; r < rounds; ++r) {
        resetModel.setFiles({});
        QCoreApplication::processEvents();
        resets.push_back(timed(resetView, [&] { resetModel.setFiles(base); }));
    }
    const double baseline = median(resets);

    FileTableModel model(FileTableModel::Variant::automatic, false);
    FileTableView view(&model);
    view.resize(800, 500);
    view.show();

    struct Case
    {
        const char *name;
        std::function<void()> prepare; // not timed
        std::function<void()> change;  // timed
    };
    QList<FileItem> next;
    int changedRow = 0;
    const std::vector<Case> cases = {
        {"first publish (all rows new)", [&] { model.setFiles({}); }, [&] { model.setFiles(base); }},
        {"publish, nothing changed",
         [&] {
             model.setFiles(base);
             next = base;
         },
         [&] { model.setFiles(next); }},
        {"publish, 100 scattered status changes",
         [&] {
             model.setFiles(base);
             next = base;
             for (int i = 0; i < 100; ++i)
                 next[(i * 7919) % rows].status = FileStatus::completed;
         },
         [&] { model.setFiles(next); }},
        {"publish, 1,000 new rows at the end",
         [&] {
             model.setFiles(base);
             next = base + makeItems(1000, rows);
         },
         [&] { model.setFiles(next); }},
        {"publish, 1,000 rows gone from the middle",
         [&] {
             model.setFiles(base);
             next = base;
             next.remove(rows / 2, 1000);
         },
         [&] { model.setFiles(next); }},
        {"status change of one row",
         [&] {
             model.setFiles(base);
             changedRow = (changedRow + 4099) % rows;
             next = base;
             next[changedRow].status = FileStatus::processing;
         },
         [&] {
             model.updateRow(changedRow, next[changedRow]);
             view.centreOnFile(next[changedRow].id);
         }},
        {"clear list", [&] { model.setFiles(base); }, [&] { model.setFiles({}); }},
    };

    out() << "File table, " << rows << " rows, median of " << rounds << " rounds\n";
    out() << QStringLiteral("baseline (model reset of the list): %1 ms\n").arg(baseline, 0, 'f', 2);
    double worstPublish = 0;
    for (const Case &c : cases) {
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            c.prepare();
            QCoreApplication::processEvents();
            times.push_back(timed(view, c.change));
        }
        const double ms = median(times);
        worstPublish = std::max(worstPublish, ms);
        out() << QStringLiteral("%1: %2 ms, ratio to baseline %3\n")
                     .arg(QString::fromLatin1(c.name), -42)
                     .arg(ms, 0, 'f', 2)
                     .arg(ms / baseline, 0, 'f', 2);
    }
    out() << QStringLiteral("slowest case %1 ms against the goal of 16 ms (one frame): %2\n")
                 .arg(worstPublish, 0, 'f', 2)
                 .arg(worstPublish <= 16.0 ? QStringLiteral("met") : QStringLiteral("NOT met"));
    out().flush();
    return 0;
}

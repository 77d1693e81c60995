// The file table shared by both screens: cells, colours and their contrast
// on light and dark palettes, byte counts, columns that fill the width, paths
// cut so that file and sub-folder stay, the failed reason shown and copied,
// and how a published list is applied (only the difference, selection kept).

#include "ByteCountFormat.h"
#include "ColourContrast.h"
#include "FileTableDelegate.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "Localization.h"
#include "PathElision.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleFactory>

#include <memory>
#include <QTest>
#include <QTextDocument>

using namespace korvane;

// Hands prepared FileItem lists to the table's model and reads back cells, signals, colours and
// geometry, partly through a real view. Most of it goes through setFiles, which takes the complete
// new list and works out the difference itself. Rows, persistent indexes and the selection are
// matched by the id in each item: a copy of an item is the same file with new values, while an
// item built anew is another file even under the same name. Colours depend on the palette, so they
// are checked by hue and contrast and not by exact value. Tests that measure a view wait until it
// is exposed, because column widths and scroll ranges are not settled before. The declarations
// from here on let the types be data columns.
Q_DECLARE_METATYPE(korvane::FileStatus)
Q_DECLARE_METATYPE(korvane::FileTableModel::Variant)

namespace {

FileItem item(const QString &name, FileStatus status = FileStatus::pending, qint64 size = 1000)
{
    FileItem file;
    file.name = name;
    file.inputPath = QStringLiteral("/in/") + name;
    file.size = size;
    file.status = status;
    return file;
}

// Each call starts again at clip0.mp4, so two lists from here share their names and differ only by
// id.
QList<FileItem> items(int count)
{
    QList<FileItem> list;
    for (int i = 0; i < count; ++i)
        list.append(item(QStringLiteral("clip%1.mp4").arg(i)));
    return list;
}

// An invalid colour means that the model gives none and the cell is drawn in the palette's normal
// text colour. Callers test isValid() for exactly this.
QColor foreground(const QModelIndex &index)
{
    const QVariant v = index.data(Qt::ForegroundRole);
    return v.isValid() ? v.value<QBrush>().color() : QColor();
}

// Reads through data() as a view would, so it checks what is displayed and not just the stored
// list.
QStringList names(const FileTableModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.index(row, FileTableModel::nameColumn).data().toString());
    return out;
}

// Fusion's own light palette, and a dark one as a desktop's dark theme sets it.
QPalette lightPalette()
{
    // The factory hands ownership to the caller. The palette is returned by value, so it may
    // outlive the style deleted here.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// Only the roles set here are dark; the others keep the defaults of QPalette. The contrast test
// reads Base, the background of the rows.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Link, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    return dark;
}

} // namespace

// Has to stand outside the unnamed namespace, because the macro specialises a Qt template at
// global scope.
Q_DECLARE_METATYPE(QPalette)

class TestFileTableModel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void byteCount_data();
    void byteCount();
    void headers_data();
    void headers();
    void statusCell_data();
    void statusCell();
    void failedRowWaitingSaysItsNextTry_data();
    void failedRowWaitingSaysItsNextTry();
    void outputPathCell_data();
    void outputPathCell();
    void publish_data();
    void publish();
    void statusChangeUpdatesOneRow();
    void selectionAndScrollSurviveAPublish();
    void largeScatteredChangeStillConsistent();
    void tooltipsShowTextFromOutsideAsItIs_data();
    void tooltipsShowTextFromOutsideAsItIs();
    void columnsFillTheWidth_data();
    void columnsFillTheWidth();
    void statusColoursKeepTheirContrast_data();
    void statusColoursKeepTheirContrast();
    void pathIsCutKeepingFileAndSubFolder_data();
    void pathIsCutKeepingFileAndSubFolder();
    void failedReasonIsShownAndCopied_data();
    void failedReasonIsShownAndCopied();
};

// Units are decimal and a size is rounded before its unit is settled. KB has no decimals, MB one
// and GB two.
void TestFileTableModel::byteCount_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty file") << qint64(0) << "0 KB";
    // Plain rounding would give 0 KB here, so a size that is not zero shows at least 1 KB and only
    // an empty file reads as 0.
    QTest::newRow("one byte is not plain bytes") << qint64(1) << "1 KB";
    QTest::newRow("500 bytes in KB") << qint64(500) << "1 KB";
    QTest::newRow("decimal kilo") << qint64(1000) << "1 KB";
    QTest::newRow("rounded KB") << qint64(1499) << "1 KB";
    QTest::newRow("KB just under a MB") << qint64(999499) << "999 KB";
    // 999500 / 1000 is 999.5, which rounds to 1000 KB, so the next unit takes over as 1.0 MB. One
    // byte less still rounds down to 999 KB.
    QTest::newRow("rounds up into MB") << qint64(999500) << "1.0 MB";
    QTest::newRow("1 500 000 bytes in MB") << qint64(1500000) << "1.5 MB";
    // 999950000 bytes are 999.95 MB, which one decimal would turn into 1000.0, so the size moves
    // on to GB and is shown with two decimals.
    QTest::newRow("MB rounds up into GB") << qint64(999950000) << "1.00 GB";
    QTest::newRow("GB") << qint64(2345678901) << "2.35 GB";
    // GB is the last unit, so larger sizes just get more digits: 5000000000000 / 1000000000 is
    // 5000.00.
    QTest::newRow("nothing above GB") << qint64(5000000000000) << "5000.00 GB";
    QTest::newRow("negative size reads as empty") << qint64(-5) << "0 KB";
}

void TestFileTableModel::byteCount()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(formatByteCount(bytes), text);
}

void TestFileTableModel::headers_data()
{
    QTest::addColumn<bool>("isChinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese") << true;
}

void TestFileTableModel::headers()
{
    QFETCH(bool, isChinese);
    FileTableModel model(FileTableModel::Variant::manual, isChinese);
    // Listed in column order: the position in this list and in the widths below is the column
    // number.
    const QStringList keys = {"file_name", "input_path", "output_path", "file_size", "status", "failure_reason"};
    // 0: the column shares the width the others leave.
    const QList<int> widths = {180, 0, 0, 80, 120, 0};
    QCOMPARE(model.columnCount(), 6);
    for (int column = 0; column < 6; ++column) {
        QCOMPARE(model.headerData(column, Qt::Horizontal).toString(), localized(keys[column], isChinese));
        // The line before compares two results of the same kind of lookup. This one makes sure
        // that a real text was found and not the key itself.
        QVERIFY(model.headerData(column, Qt::Horizontal).toString() != keys[column]);
        QVERIFY(model.headerData(column, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
        QCOMPARE(FileTableModel::columnWidth(column), widths[column]);
        // A width of 0 and stretching always go together, so a column given a fixed width has to
        // stop stretching as well.
        QCOMPARE(FileTableModel::stretchesColumn(column), widths[column] == 0);
    }
    FileTableView view(&model);
    view.resize(900, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int column = 0; column < 6; ++column) {
        // Stretched columns have no width of their own to compare, as it depends on the window, so
        // only their resize mode is checked.
        if (widths[column] > 0)
            QCOMPARE(view.columnWidth(column), widths[column]);
        else
            QCOMPARE(view.horizontalHeader()->sectionResizeMode(column), QHeaderView::Stretch);
    }
}

void TestFileTableModel::statusCell_data()
{
    QTest::addColumn<FileStatus>("status");
    QTest::addColumn<bool>("isChinese");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QColor>("colour"); // the hue; invalid: the primary text colour

    // Four statuses in two languages make eight rows. The colours do not depend on the language.
    for (const bool chinese : {false, true}) {
        const char *lang = chinese ? ", Chinese" : "";
        QTest::addRow("pending%s", lang) << FileStatus::pending << chinese << "STATUS_PENDING" << QColor();
        QTest::addRow("processing%s", lang)
            << FileStatus::processing << chinese << "STATUS_PROCESSING" << QColor(0x00, 0x6a, 0xdc);
        QTest::addRow("completed%s", lang)
            << FileStatus::completed << chinese << "STATUS_COMPLETED" << QColor(0x1e, 0x8e, 0x3e);
        QTest::addRow("failed%s", lang) << FileStatus::failed << chinese << "STATUS_FAILED" << QColor(0xd7, 0x26, 0x26);
    }
}

void TestFileTableModel::statusCell()
{
    QFETCH(FileStatus, status);
    QFETCH(bool, isChinese);
    QFETCH(QString, key);
    QFETCH(QColor, colour);

    FileTableModel model(FileTableModel::Variant::automatic, isChinese);
    FileItem file = item(QStringLiteral("a.mp4"), status, 1500000);
    // Set for every status on purpose: the tooltip check below shows that the message appears for
    // a failed file and stays hidden for the others.
    file.errorMessage = QStringLiteral("Encryption failed");
    model.setFiles({file});
    const QModelIndex cell = model.index(0, FileTableModel::statusColumn);
    QCOMPARE(cell.data().toString(), localized(key, isChinese));
    QVERIFY(cell.data().toString() != key);
    // The status's hue, as dark as the rows of the palette need.
    QCOMPARE(foreground(cell).isValid(), colour.isValid());
    if (colour.isValid()) {
        // Only the hue is fixed. The model adapts the colour to the palette, and rounding to 8-bit
        // channels can shift the hue slightly, hence the tolerance of 3 degrees.
        QVERIFY(qAbs(foreground(cell).hslHue() - colour.hslHue()) <= 3);
        QCOMPARE(foreground(cell), model.statusColour(status));
        // 4.5:1 is the WCAG minimum for text of normal size.
        QVERIFY(contrastRatio(foreground(cell), QApplication::palette().color(QPalette::Base)) >= 4.5);
    }
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(),
             status == FileStatus::failed ? QStringLiteral("Encryption failed") : QString());
    QCOMPARE(model.index(0, FileTableModel::sizeColumn).data().toString(), QStringLiteral("1.5 MB"));
    QCOMPARE(model.index(0, FileTableModel::nameColumn).data(Qt::ToolTipRole).toString(), QStringLiteral("a.mp4"));
    QCOMPARE(model.index(0, FileTableModel::inputPathColumn).data(Qt::ToolTipRole).toString(),
             QStringLiteral("/in/a.mp4"));
    // The id is available through its own role, which lets a view get from an index back to the
    // file without relying on row numbers.
    QCOMPARE(model.index(0, 0).data(FileTableModel::fileIdRole).toUuid(), file.id);
}

void TestFileTableModel::failedRowWaitingSaysItsNextTry_data()
{
    QTest::addColumn<bool>("isChinese");
    QTest::addColumn<QString>("shown");
    QTest::newRow("English") << false << "Failed, next try at 15:04";
    QTest::newRow("Chinese") << true << "失败，将于 15:04 重试";
}

// A failed file that watching holds back: the status says when it is tried
// again, and a new time alone is enough to show it.
void TestFileTableModel::failedRowWaitingSaysItsNextTry()
{
    QFETCH(bool, isChinese);
    QFETCH(QString, shown);
    FileTableModel model(FileTableModel::Variant::automatic, isChinese);
    FileItem file = item(QStringLiteral("a.mp4"), FileStatus::failed, 1500000);
    file.errorMessage = QStringLiteral("Encryption failed");
    model.setFiles({file});
    const QModelIndex cell = model.index(0, FileTableModel::statusColumn);
    // Without a next try the failed text stands alone; the time is added only once nextTryAt is
    // set.
    QCOMPARE(cell.data().toString(), localized(QStringLiteral("STATUS_FAILED"), isChinese));
    // Built in local time and stored as UTC, so the model has to convert it back, and the row
    // holds in every time zone. The 30 seconds are dropped: 15:04:30 shows as 15:04.
    file.nextTryAt = QDateTime(QDate(2026, 3, 1), QTime(15, 4, 30)).toUTC();
    // Created after the first list was set, so it counts only the signals of the second one.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setFiles({file});
    // nextTryAt is the only field that differs, so the comparison of old and new items has to
    // include it or the cell would keep its old text.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(cell.data().toString(), shown);
    QCOMPARE(foreground(cell), model.statusColour(FileStatus::failed));
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), QStringLiteral("Encryption failed"));
}

void TestFileTableModel::outputPathCell_data()
{
    QTest::addColumn<FileTableModel::Variant>("variant");
    QTest::addColumn<bool>("isChinese");
    QTest::addColumn<QString>("outputPath");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("grey");

    const auto manual = FileTableModel::Variant::manual;
    const auto automatic = FileTableModel::Variant::automatic;
    // With no path yet, the manual table shows a localised placeholder with a longer hint as its
    // tooltip. The automatic one shows three dots in either language.
    QTest::newRow("manual, empty") << manual << false << "" << localized("auto_generated", false)
                                   << localized("tooltip_auto_generate", false) << true;
    QTest::newRow("manual, empty, Chinese") << manual << true << "" << localized("auto_generated", true)
                                            << localized("tooltip_auto_generate", true) << true;
    QTest::newRow("automatic, empty") << automatic << false << ""
                                      << "..."
                                      << "..." << true;
    QTest::newRow("automatic, empty, Chinese is not localised") << automatic << true << ""
                                                                << "..."
                                                                << "..." << true;
    QTest::newRow("manual, written") << manual << false << "/out/a_P.mp4"
                                     << "/out/a_P.mp4"
                                     << "/out/a_P.mp4" << false;
    QTest::newRow("automatic, written") << automatic << true << "/out/a_P.mp4"
                                        << "/out/a_P.mp4"
                                        << "/out/a_P.mp4" << false;
}

void TestFileTableModel::outputPathCell()
{
    QFETCH(FileTableModel::Variant, variant);
    QFETCH(bool, isChinese);
    QFETCH(QString, outputPath);
    QFETCH(QString, text);
    QFETCH(QString, tooltip);
    QFETCH(bool, grey);

    FileTableModel model(variant, isChinese);
    FileItem file = item(QStringLiteral("a.mp4"));
    file.outputPath = outputPath;
    model.setFiles({file});
    const QModelIndex cell = model.index(0, FileTableModel::outputPathColumn);
    QCOMPARE(cell.data().toString(), text);
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), tooltip);
    // Only a placeholder gets a colour of its own; a written path is drawn as normal text.
    QCOMPARE(foreground(cell).isValid(), grey);
    // Saturation runs from 0 to 255, so a value below 16 is close to a pure grey, whatever its
    // lightness.
    if (grey)
        QVERIFY(foreground(cell).hsvSaturation() < 16); // a grey
}

// Each row: the list before, how to make the list after (as indexes into
// `before` or new items, -1 = new), and which signals the change may use.
void TestFileTableModel::publish_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<QList<int>>("after");   // index into before, -1 for a new item
    QTest::addColumn<QList<int>>("changed"); // indexes into before whose status changes
    QTest::addColumn<int>("inserted");       // rowsInserted signals expected
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("dataChanged");
    QTest::addColumn<bool>("layoutChange");

    QTest::newRow("same list: nothing") << 4 << QList<int>{0, 1, 2, 3} << QList<int>{} << 0 << 0 << 0 << false;
    QTest::newRow("one status changed: one row")
        << 4 << QList<int>{0, 1, 2, 3} << QList<int>{2} << 0 << 0 << 1 << false;
    // Rows 1 and 2 are adjacent, so one dataChanged signal has to cover both.
    QTest::newRow("two neighbours changed: one range")
        << 4 << QList<int>{0, 1, 2, 3} << QList<int>{1, 2} << 0 << 0 << 1 << false;
    QTest::newRow("appended at the end") << 3 << QList<int>{0, 1, 2, -1, -1} << QList<int>{} << 1 << 0 << 0 << false;
    QTest::newRow("appended and changed") << 3 << QList<int>{0, 1, 2, -1} << QList<int>{0} << 1 << 0 << 1 << false;
    QTest::newRow("first from empty") << 0 << QList<int>{-1, -1} << QList<int>{} << 1 << 0 << 0 << false;
    // The two new items stand next to each other and have to arrive as one insertion, not as two.
    QTest::newRow("inserted in the middle")
        << 4 << QList<int>{0, 1, -1, -1, 2, 3} << QList<int>{} << 1 << 0 << 0 << false;
    QTest::newRow("removed from the middle") << 5 << QList<int>{0, 3, 4} << QList<int>{} << 0 << 1 << 0 << false;
    QTest::newRow("removed from the start") << 4 << QList<int>{2, 3} << QList<int>{} << 0 << 1 << 0 << false;
    QTest::newRow("inserted at the start") << 2 << QList<int>{-1, 0, 1} << QList<int>{} << 1 << 0 << 0 << false;
    // Old row 4 ends up at row 2 after two removals, and its change has to be reported at the new
    // position.
    QTest::newRow("removed from the middle, a later row changed")
        << 5 << QList<int>{0, 3, 4} << QList<int>{4} << 0 << 1 << 1 << false;
    QTest::newRow("inserted in the middle, an earlier row changed")
        << 3 << QList<int>{0, -1, 1, 2} << QList<int>{0} << 1 << 0 << 1 << false;
    // Of the rows 0 to 5 only 1, 2 and 4 stay. The missing rows 0, 3 and 5 do not touch, so each
    // needs a removal signal of its own, three in all.
    QTest::newRow("removed in two places") << 6 << QList<int>{1, 2, 4} << QList<int>{} << 0 << 3 << 0 << false;
    QTest::newRow("cleared") << 5 << QList<int>{} << QList<int>{} << 0 << 1 << 0 << false;
    // No id survives, so all three old rows leave in one removal and the four new ones arrive in
    // one insertion.
    QTest::newRow("replaced by new items (reload)")
        << 3 << QList<int>{-1, -1, -1, -1} << QList<int>{} << 1 << 1 << 0 << false;
    // The ids are the same in another order, which shows as a layout change only, with no row
    // removed or inserted.
    QTest::newRow("rows moved") << 4 << QList<int>{3, 0, 1, 2} << QList<int>{} << 0 << 0 << 0 << true;
    // Rows 1 and 3 go in two separate removals, which leaves 0 and 2. These swap places in one
    // layout change, and the new item between them is one insertion.
    QTest::newRow("moved, removed and added") << 4 << QList<int>{2, -1, 0} << QList<int>{} << 1 << 2 << 0 << true;
}

void TestFileTableModel::publish()
{
    QFETCH(int, before);
    QFETCH(QList<int>, after);
    QFETCH(QList<int>, changed);
    QFETCH(int, inserted);
    QFETCH(int, removed);
    QFETCH(int, dataChanged);
    QFETCH(bool, layoutChange);

    FileTableModel model(FileTableModel::Variant::manual, false);
    // Checks the model's consistency on every signal it sends and reports a breach as a test
    // failure, which catches wrong row ranges that the counts below would miss.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QList<FileItem> old = items(before);
    model.setFiles(old);

    // Persistent indexes on every old row, to see that each follows its item.
    QList<QPersistentModelIndex> persistent;
    // Any column would do, as only the row of these indexes is compared later.
    for (int row = 0; row < before; ++row)
        persistent.append(QPersistentModelIndex(model.index(row, 1)));

    QList<FileItem> next;
    for (const int i : after) {
        if (i < 0) {
            // Named after its position in the new list, so the names are unique: {0, 1, 2, -1, -1}
            // gives new3.mp4 and new4.mp4.
            next.append(item(QStringLiteral("new%1.mp4").arg(next.size())));
            continue;
        }
        // A copy keeps the id, so the model has to treat it as the same file. The status is the
        // only field that may differ.
        FileItem file = old.at(i);
        if (changed.contains(i))
            file.status = FileStatus::completed;
        next.append(file);
    }

    // The spies start after the first fill, so its insertion is not counted.
    QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removedSpy(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy layoutSpy(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
    model.setFiles(next);

    QCOMPARE(insertedSpy.size(), inserted);
    QCOMPARE(removedSpy.size(), removed);
    QCOMPARE(changedSpy.size(), dataChanged);
    QCOMPARE(layoutSpy.size(), layoutChange ? 1 : 0);
    // Differences this small must not fall back to a reset, which would drop the selection and the
    // persistent indexes.
    QCOMPARE(resetSpy.size(), 0);

    QStringList expected;
    for (const FileItem &file : next)
        expected.append(file.name);
    QCOMPARE(names(model), expected);
    for (int row = 0; row < next.size(); ++row) {
        // The lookup by id has to be up to date after inserting, removing and moving, not only
        // after a full load.
        QCOMPARE(model.rowOf(next.at(row).id), row);
        QCOMPARE(model.files().at(row).status, next.at(row).status);
    }
    for (int i = 0; i < before; ++i) {
        // -1 means that the item is gone, and then its persistent index has to be invalid.
        // Otherwise the index has to stand at the item's new row.
        const int stays = int(after.indexOf(i));
        QCOMPARE(persistent.at(i).isValid(), stays >= 0);
        if (stays >= 0)
            QCOMPARE(persistent.at(i).row(), stays);
    }
    // A single signal has to span exactly from the first to the last changed row. This works
    // because the rows above list their changed indexes in ascending order.
    if (dataChanged == 1 && !changed.isEmpty()) {
        const int first = int(after.indexOf(changed.first()));
        const int last = int(after.indexOf(changed.last()));
        QCOMPARE(changedSpy.first().at(0).toModelIndex().row(), first);
        QCOMPARE(changedSpy.first().at(1).toModelIndex().row(), last);
    }
}

void TestFileTableModel::statusChangeUpdatesOneRow()
{
    FileTableModel model(FileTableModel::Variant::automatic, false);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QList<FileItem> list = items(5);
    model.setFiles(list);
    QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
    list[3].status = FileStatus::processing;
    // Goes straight to one row without comparing lists. The item passed in has the same id as the
    // one already in that row.
    model.updateRow(3, list[3]);
    QCOMPARE(changedSpy.size(), 1);
    const QModelIndex topLeft = changedSpy.first().at(0).toModelIndex();
    const QModelIndex bottomRight = changedSpy.first().at(1).toModelIndex();
    QCOMPARE(topLeft, model.index(3, 0));
    // The signal covers every column of the row, since a new status can change more than the
    // status cell, the failure reason for example.
    QCOMPARE(bottomRight, model.index(3, FileTableModel::columnTotal - 1));
    QCOMPARE(model.index(3, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_PROCESSING"), false));
}

void TestFileTableModel::selectionAndScrollSurviveAPublish()
{
    FileTableModel model(FileTableModel::Variant::automatic, false);
    FileTableView view(&model);
    view.resize(800, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Far more rows than 300 pixels can show, so there is something to scroll.
    QList<FileItem> list = items(400);
    model.setFiles(list);
    // Lets the view lay out its rows first; until then the scroll bar has no range to centre the
    // file in.
    QCoreApplication::processEvents();
    const QUuid chosen = list.at(200).id;
    view.selectFile(chosen);
    view.centreOnFile(chosen);
    QCoreApplication::processEvents();
    const int scroll = view.verticalScrollBar()->value();
    // Guards the comparison below: at 0 an unwanted jump to the top would go unnoticed.
    QVERIFY(scroll > 0);

    // A pass publishes: rows before and after change status, new files come
    // at the end.
    for (int i = 0; i < 400; i += 7)
        list[i].status = FileStatus::completed;
    // These repeat the names clip0.mp4 to clip49.mp4 of rows already present, so a model that
    // matched by name would mix them up. They come after every existing row and so must not move
    // the scroll position.
    list.append(items(50));
    model.setFiles(list);
    QCoreApplication::processEvents();
    QCOMPARE(view.selectedFileId(), std::optional<QUuid>(chosen));
    QCOMPARE(view.verticalScrollBar()->value(), scroll);

    // A row far above goes away: the selection still follows its item.
    list.removeAt(10);
    model.setFiles(list);
    QCOMPARE(view.selectedFileId(), std::optional<QUuid>(chosen));
    // The chosen file was at row 200, and the one removed row above it moves it to 199.
    QCOMPARE(view.selectionModel()->selectedRows().first().row(), 199);
}

void TestFileTableModel::largeScatteredChangeStillConsistent()
{
    // So many scattered insertions that the model resets instead; it must
    // still end up equal to the list.
    FileTableModel model(FileTableModel::Variant::manual, false);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const QList<FileItem> old = items(1000);
    model.setFiles(old);
    QList<FileItem> next;
    for (int i = 0; i < old.size(); ++i) {
        next.append(old.at(i));
        // A new item after each even row gives 500 separate insertions, and the list grows from
        // 1000 to 1500 rows.
        if (i % 2 == 0)
            next.append(item(QStringLiteral("between%1.mp4").arg(i)));
    }
    model.setFiles(next);
    QCOMPARE(model.rowCount(), next.size());
    // Looks at every 97th row only. The row count is compared in full just above.
    for (int row = 0; row < next.size(); row += 97)
        QCOMPARE(model.files().at(row).id, next.at(row).id);
}

void TestFileTableModel::tooltipsShowTextFromOutsideAsItIs_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text"); // the name, a path or the error message of the row

    QTest::newRow("error message with <b>")
        << int(FileTableModel::statusColumn) << "<b>licence refused</b> by the packager";
    // The line break has to survive as well: whatever is done to keep the markup visible must not
    // merge the two lines.
    QTest::newRow("error message over two lines, markup first")
        << int(FileTableModel::statusColumn) << "<font color=red>licence refused</font>\nsee the log";
    QTest::newRow("file name with <i>") << int(FileTableModel::nameColumn) << "<i>clip</i> 1.mp4";
    QTest::newRow("input path with a link")
        << int(FileTableModel::inputPathColumn) << "/in/<a href=\"https://example.com\">clip</a>.mp4";
    QTest::newRow("output path with an image")
        << int(FileTableModel::outputPathColumn) << "<img src=\"/tmp/x.png\">_P.mp4";
}

// Names and packager output come from outside: a tooltip shows them as they
// are, never as markup (which a tooltip applies to text that looks like it).
void TestFileTableModel::tooltipsShowTextFromOutsideAsItIs()
{
    QFETCH(int, column);
    QFETCH(QString, text);

    // Failed, because the status cell has a tooltip only for a failed file.
    FileItem file = item(QStringLiteral("a.mp4"), FileStatus::failed);
    // Puts the text into the field behind the column under test and leaves the other fields
    // harmless.
    switch (column) {
    case FileTableModel::statusColumn:
        file.errorMessage = text;
        break;
    case FileTableModel::nameColumn:
        file.name = text;
        break;
    case FileTableModel::inputPathColumn:
        file.inputPath = text;
        break;
    case FileTableModel::outputPathColumn:
        file.outputPath = text;
        break;
    }
    FileTableModel model(FileTableModel::Variant::manual, false);
    model.setFiles({file});
    const QString tooltip = model.index(0, column).data(Qt::ToolTipRole).toString();
    // What a tooltip's label shows: text that looks like markup is taken for it.
    QTextDocument shown;
    // Decides the way a label with automatic text format does, so both forms are accepted: a
    // tooltip left plain and one with its markup escaped come out as the same visible text.
    if (Qt::mightBeRichText(tooltip))
        shown.setHtml(tooltip);
    else
        shown.setPlainText(tooltip);
    // toPlainText() turns line and paragraph separators into newlines, so the message over two
    // lines can be compared directly.
    QCOMPARE(shown.toPlainText(), text);
    // The cell shows the text as it is, too.
    if (column != FileTableModel::statusColumn)
        QCOMPARE(model.index(0, column).data().toString(), text);
}

void TestFileTableModel::columnsFillTheWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("the window's minimum") << 760;
    QTest::newRow("a comfortable window") << 1100;
    QTest::newRow("a wide window") << 1900;
}

// No empty band after the last column, and the paths get the width.
void TestFileTableModel::columnsFillTheWidth()
{
    QFETCH(int, width);
    FileTableModel model(FileTableModel::Variant::manual, false);
    model.setFiles(items(3));
    FileTableView view(&model);
    view.resize(width, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    int total = 0;
    for (int column = 0; column < model.columnCount(); ++column)
        total += view.columnWidth(column);
    // The remaining width rarely divides evenly among the stretched columns, so a difference of up
    // to one pixel per column is accepted.
    QVERIFY2(qAbs(total - view.viewport()->width()) <= model.columnCount(),
             qPrintable(QStringLiteral("%1 of %2").arg(total).arg(view.viewport()->width())));
    const int path = view.columnWidth(FileTableModel::inputPathColumn);
    // The two path columns share alike, apart from a pixel left over from the division.
    QVERIFY(qAbs(view.columnWidth(FileTableModel::outputPathColumn) - path) <= 1); // shared to the pixel
    // Tightest at 760: the fixed columns take 180 + 80 + 120 = 380, and three stretched columns
    // share the other 380 or so, about 126 each.
    QVERIFY(path >= 100);
}

void TestFileTableModel::statusColoursKeepTheirContrast_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<FileStatus>("status");
    // Two palettes with three statuses each make six rows. Pending is left out because it has no
    // hue of its own.
    for (const auto &[name, palette] : {std::pair{"light Fusion", lightPalette()}, {"dark Fusion", darkPalette()}}) {
        QTest::addRow("%s, processing", name) << palette << FileStatus::processing;
        QTest::addRow("%s, completed", name) << palette << FileStatus::completed;
        QTest::addRow("%s, failed", name) << palette << FileStatus::failed;
    }
}

// At least 4.5:1 against the row, plain and selected, whichever the palette;
// the view follows a palette that changes while it is shown.
void TestFileTableModel::statusColoursKeepTheirContrast()
{
    QFETCH(QPalette, palette);
    QFETCH(FileStatus, status);
    FileTableModel model(FileTableModel::Variant::manual, false);
    model.setFiles({item(QStringLiteral("a.mp4"), status)});
    // A widget does not own the style it is given: this one outlives the view.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    FileTableView view(&model);
    view.setStyle(fusion.get());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Started before the palette changes, so that the signals they cause are caught.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    view.setPalette(palette);
    const QColor row = view.palette().color(QPalette::Active, QPalette::Base);
    // Makes sure that the palette really arrived in the view; otherwise the ratios below would be
    // measured against the wrong background.
    QCOMPARE(row, palette.color(QPalette::Active, QPalette::Base));
    // A selected row shows the selection colour blended over the row's background, so that mixture
    // is what the text has to stand out from.
    const QColor selected = blended(row, FileTableDelegate::selectionColour());
    // Asked from the model after the view got its palette, so the view has to pass its colours on
    // to the model. The same text colour has to serve both the plain and the selected row.
    const QColor text = foreground(model.index(0, FileTableModel::statusColumn));
    QVERIFY2(contrastRatio(text, row) >= 4.5,
             qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), row.name()).arg(contrastRatio(text, row))));
    QVERIFY2(contrastRatio(text, selected) >= 4.5,
             qPrintable(
                 QStringLiteral("%1 on %2: %3").arg(text.name(), selected.name()).arg(contrastRatio(text, selected))));
    // Still the status's own hue.
    const QColor hue = status == FileStatus::processing  ? QColor(0x00, 0x6a, 0xdc)
                       : status == FileStatus::completed ? QColor(0x1e, 0x8e, 0x3e)
                                                         : QColor(0xd7, 0x26, 0x26);
    // Reaching the contrast must not turn the colour into another one: the lightness may move,
    // while the hue stays within 3 degrees.
    QVERIFY(qAbs(text.hslHue() - hue.hslHue()) <= 3);
    // Back to the light palette: the colours follow and the cells are told.
    view.setPalette(lightPalette());
    const QColor light = foreground(model.index(0, FileTableModel::statusColumn));
    QVERIFY(contrastRatio(light, lightPalette().color(QPalette::Base)) >= 4.5);
    // In the light rows the colour can come out unchanged, and then no signal is demanded.
    if (light != text)
        QVERIFY(!changed.isEmpty());
}

void TestFileTableModel::pathIsCutKeepingFileAndSubFolder_data()
{
    QTest::addColumn<QString>("path");
    // Giving the width as a text keeps the rows independent of the font: the test measures this
    // text with the same metrics as the path.
    QTest::addColumn<QString>("room");     // the width is this text's
    QTest::addColumn<QString>("expected"); // empty: only what must stay is checked
    QTest::addColumn<QString>("kept");     // the end that stays whole

    const QString path = QStringLiteral("/home/ann/media/course/week 3/clip 12.mp4");
    const QString cut = QString(QChar(0x2026));
    QTest::newRow("fits whole") << path << path << path << path;
    // The ellipsis stands for whole leading folders and is followed directly by a slash, so the
    // rest still reads as a path.
    QTest::newRow("leading folders go first") << path << (cut + "/course/week 3/clip 12.mp4")
                                              << (cut + "/course/week 3/clip 12.mp4") << "/course/week 3/clip 12.mp4";
    QTest::newRow("only the sub-folder and the file left")
        << path << (cut + "/week 3/clip 12.mp4") << (cut + "/week 3/clip 12.mp4") << "/week 3/clip 12.mp4";
    // How many letters of the folder fit depends on the font, so no exact text is expected, only
    // that /clip 12.mp4 stays whole.
    QTest::newRow("the sub-folder shortened, the file whole")
        << "/srv/a very long sub-folder name for lessons/clip 12.mp4" << (cut + "/a very/clip 12.mp4") << ""
        << "/clip 12.mp4";
    // Not even the file name fits, so it is cut inside and keeps its extension.
    QTest::newRow("the file shortened last, keeping its end")
        << "/srv/lessons/an extremely long name of a lecture recording.mp4" << (cut + "/an extreme…ding.mp4") << ""
        << ".mp4";
    // There is no sub-folder to give up here, so the file name is all that can be shortened.
    QTest::newRow("a file directly in the root") << "/a rather long name of a clip in the root folder.mp4"
                                                 << "/a rather long…folder.mp4"
                                                 << ""
                                                 << ".mp4";
}

void TestFileTableModel::pathIsCutKeepingFileAndSubFolder()
{
    QFETCH(QString, path);
    QFETCH(QString, room);
    QFETCH(QString, expected);
    QFETCH(QString, kept);
    const QFontMetrics metrics(QApplication::font());
    const int width = metrics.horizontalAdvance(room);
    const QString shown = elidePath(path, metrics, width);
    // The result with its ellipsis has to fit the width; a text that is one letter too long would
    // be cut a second time when drawn.
    QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
    QVERIFY2(shown.endsWith(kept), qPrintable(shown));
    if (!expected.isEmpty())
        QCOMPARE(shown, expected);
    // A shortened path always shows that it was shortened; the path that fits has to come back
    // untouched.
    if (shown != path)
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
}

void TestFileTableModel::failedReasonIsShownAndCopied_data()
{
    QTest::addColumn<FileStatus>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("cell");   // what the reason column shows
    QTest::addColumn<QString>("copied"); // what the copy key puts on the clipboard

    QTest::newRow("failed, one line") << FileStatus::failed << "licence 7 refused"
                                      << "licence 7 refused"
                                      << "licence 7 refused";
    // The line break becomes a space in the cell, where a row has one line. The clipboard and the
    // tooltip get the message with its break.
    QTest::newRow("failed, over lines: one line in the cell, whole when copied")
        << FileStatus::failed << "mp4encrypt: licence refused\nsee the service log"
        << "mp4encrypt: licence refused see the service log"
        << "mp4encrypt: licence refused\nsee the service log";
    // Without a reason to show, the copy key falls back to the input path, which item() derives
    // from the name.
    QTest::newRow("completed: no reason, the path is copied") << FileStatus::completed << ""
                                                              << ""
                                                              << "/in/a.mp4";
    // An item can still carry the message of an earlier run. The status decides, so neither the
    // cell nor the clipboard may use it.
    QTest::newRow("pending with an old message: not shown") << FileStatus::pending << "earlier failure"
                                                            << ""
                                                            << "/in/a.mp4";
}

// The reason is in the table, not only in a tooltip, and the copy key of
// the table (and the row menu's entry, FileRowMenu) takes it whole.
void TestFileTableModel::failedReasonIsShownAndCopied()
{
    QFETCH(FileStatus, status);
    QFETCH(QString, message);
    QFETCH(QString, cell);
    QFETCH(QString, copied);
    FileTableModel model(FileTableModel::Variant::manual, false);
    FileItem file = item(QStringLiteral("a.mp4"), status);
    file.errorMessage = message;
    // The file under test is in the second row, so copying the first row instead of the selected
    // one would be noticed.
    model.setFiles({item(QStringLiteral("first.mp4")), file});
    QCOMPARE(model.index(1, FileTableModel::reasonColumn).data().toString(), cell);
    if (status == FileStatus::failed)
        QCOMPARE(model.index(1, FileTableModel::reasonColumn).data(Qt::ToolTipRole).toString(), message);

    FileTableView view(&model);
    view.resize(900, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // A known text to start from, so an empty copy and no copy at all can be told apart.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keySequence(&view, QKeySequence::Copy); // nothing selected: nothing copied
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    view.selectFile(file.id);
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), copied);
}

// Palettes, widgets and the clipboard need a full QApplication.
QTEST_MAIN(TestFileTableModel)
#include "tst_filetablemodel.moc"

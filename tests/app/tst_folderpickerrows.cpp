// The folder rows of both encryption screens: what a browse click asks the
// picker, where a chosen folder goes and in which order, and what a failed or
// cancelled pick leaves behind.

#include "Diagnostics.h"
#include "FolderPickerRows.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace korvane;

Q_DECLARE_METATYPE(korvane::FolderPickerRows::Failures)

namespace {

// A screen with one row whose folder lives here, as in a screen's state.
struct Screen
{
    explicit Screen(FolderPickerRows::Failures failures)
    {
        rows = new FolderPickerRows(
            &widget,
            [this](QWidget *parent, const QString &title) {
                asked.append({parent, title});
                return picks.isEmpty() ? FolderPick{} : picks.takeFirst();
            },
            failures, QStringLiteral("Browse"));
        row = rows->addRow(QStringLiteral("input"), QStringLiteral("Input"), QStringLiteral("Pick the input"),
                           FolderPickerRows::Access::heldByScreen,
                           {[this] { return folder; }, [this](const QString &chosen) { folder = chosen; }});
    }

    void clickBrowse() { QTest::mouseClick(row->browseButton(), Qt::LeftButton); }

    QWidget widget;
    FolderPickerRows *rows;
    FolderRow *row;
    std::optional<QString> folder;
    QList<FolderPick> picks;
    QList<std::pair<QWidget *, QString>> asked;
};

} // namespace

class TestFolderPickerRows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }

    void rowTexts();
    void choosingAFolder();
    void failedOrCancelledPick_data();
    void failedOrCancelledPick();
};

void TestFolderPickerRows::rowTexts()
{
    Screen screen(FolderPickerRows::Failures::reported);
    QCOMPARE(screen.row->parentWidget(), &screen.widget);
    QCOMPARE(screen.widget.findChild<QLineEdit *>(QStringLiteral("inputPathField")), screen.row->field());
    QCOMPARE(screen.widget.findChild<QPushButton *>(QStringLiteral("inputBrowseButton")), screen.row->browseButton());
    QCOMPARE(screen.row->findChild<QLabel *>()->text(), QStringLiteral("Input"));
    QCOMPARE(screen.row->field()->placeholderText(), QStringLiteral("Pick the input"));
    QCOMPARE(screen.row->browseButton()->text(), QStringLiteral("Browse"));
}

void TestFolderPickerRows::choosingAFolder()
{
    Screen screen(FolderPickerRows::Failures::reported);
    // Whoever follows the choice finds the folder in the state already.
    QStringList seen;
    connect(screen.rows, &FolderPickerRows::folderChosen, this,
            [&](FolderRow *row) { seen.append(row == screen.row ? screen.folder.value_or(QString()) : QString()); });

    screen.picks = {{QStringLiteral("/media/a"), {}}, {QStringLiteral("/media/b"), {}}};
    screen.clickBrowse();
    // The dialog is the screen's, titled like the empty field.
    QCOMPARE(screen.asked.size(), 1);
    QCOMPARE(screen.asked.first().first, &screen.widget);
    QCOMPARE(screen.asked.first().second, QStringLiteral("Pick the input"));
    QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/a")));
    QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/a"));
    QCOMPARE(screen.row->field()->toolTip(), QStringLiteral("/media/a"));

    screen.clickBrowse();
    QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/b")));
    QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/b"));
    QCOMPARE(seen, (QStringList{QStringLiteral("/media/a"), QStringLiteral("/media/b")}));
}

void TestFolderPickerRows::failedOrCancelledPick_data()
{
    QTest::addColumn<FolderPickerRows::Failures>("failures");
    QTest::addColumn<QString>("failure"); // empty: the user cancelled
    QTest::addColumn<bool>("reported");
    QTest::newRow("failure, reported") << FolderPickerRows::Failures::reported << "no portal" << true;
    QTest::newRow("failure, ignored") << FolderPickerRows::Failures::ignored << "no portal" << false;
    QTest::newRow("cancelled") << FolderPickerRows::Failures::reported << "" << false;
}

void TestFolderPickerRows::failedOrCancelledPick()
{
    QFETCH(FolderPickerRows::Failures, failures);
    QFETCH(QString, failure);
    QFETCH(bool, reported);
    Screen screen(failures);
    screen.picks = {{QStringLiteral("/media/a"), {}}};
    screen.clickBrowse();
    QSignalSpy chosen(screen.rows, &FolderPickerRows::folderChosen);
    DiagnosticCapture diagnostics;

    // A failing picker may still name a folder; a failure wins.
    screen.picks = {{failure.isEmpty() ? std::nullopt : std::optional<QString>(QStringLiteral("/media/b")), failure}};
    screen.clickBrowse();
    QCOMPARE(screen.asked.size(), 2);
    QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/a")));
    QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/a"));
    QCOMPARE(chosen.size(), 0);
    const QStringList expected =
        reported ? QStringList{QStringLiteral("Failed to select directory: no portal")} : QStringList{};
    QCOMPARE(diagnostics.lines(), expected);
}

QTEST_MAIN(TestFolderPickerRows)
#include "tst_folderpickerrows.moc"

// The folder rows of both encryption screens: what a browse click asks the
// picker and where it opens, where a chosen, typed or dropped folder goes and
// in which order, and what a failed or cancelled pick leaves behind.

#include "Diagnostics.h"
#include "FolderPickerRows.h"

#include <QDir>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace korvane;

// The data table of failedOrCancelledPick carries this enum through QVariant, which needs it as a
// metatype. The macro specialises a Qt template, so it stands at global scope and names the type
// in full.
Q_DECLARE_METATYPE(korvane::FolderPickerRows::Failures)

namespace {

// A screen with one row whose folder lives here, as in a screen's state.
struct Screen
{
    // Both the picker and the row's accessors are lambdas that hold `this`, so a Screen has to
    // stay where it was built; copying or moving it would leave them pointing at the old object.
    explicit Screen(FolderPickerRows::Failures failures)
    {
        rows = new FolderPickerRows(
            &widget,
            [this](QWidget *parent, const QString &title, const QString &start) {
                // The request is written down before an answer is picked, so a click counts in
                // `asked` and `starts` even when it yields no folder.
                asked.append({parent, title});
                starts.append(start);
                // Answers are used up front to back. With none queued the picker returns a default
                // FolderPick, which lets browseOpensAtTheRowsFolder click without preparing one.
                return picks.isEmpty() ? FolderPick{} : picks.takeFirst();
            },
            failures, QStringLiteral("Browse"));
        // The id "input" comes back in the object names that rowTexts looks up, and the last
        // argument is the getter and setter through which the row reaches `folder`.
        row = rows->addRow(QStringLiteral("input"), QStringLiteral("Input"), QStringLiteral("Pick the input"),
                           FolderPickerRows::Access::heldByScreen,
                           {[this] { return folder; }, [this](const QString &chosen) { folder = chosen; }});
    }

    void clickBrowse() { QTest::mouseClick(row->browseButton(), Qt::LeftButton); }

    QWidget widget;
    FolderPickerRows *rows;
    FolderRow *row;
    // Stays empty until the row's setter lambda writes it, so a test can tell "nothing chosen"
    // from a chosen path.
    std::optional<QString> folder;
    // Each entry is a folder and a failure text, in that order; a test fills the list before it
    // clicks.
    QList<FolderPick> picks;
    // The parent and title of each pick, at the same index as its start folder in `starts`.
    QList<std::pair<QWidget *, QString>> asked;
    QStringList starts; // where each pick opened
};

// A path typed into the field, then the field left with `how`.
enum class Leave { returnKey, focusMoves };

// Replaces whatever the field shows by real key events, so the row sees what it would see from a
// user. The focus steps need an active window, which the caller has to provide.
void typeInto(FolderRow *row, const QString &text, Leave how)
{
    QLineEdit *field = row->field();
    field->setFocus();
    field->selectAll();
    // An empty text would send no key at all and leave the old path standing, so the selection is
    // removed with Delete instead.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Delete);
    else
        QTest::keyClicks(field, text);
    if (how == Leave::returnKey)
        QTest::keyClick(field, Qt::Key_Return);
    else
        row->browseButton()->setFocus();
}

// What a file manager puts on a drag of these local items (or addresses).
std::unique_ptr<QMimeData> dragOf(const QList<QUrl> &urls)
{
    auto data = std::make_unique<QMimeData>();
    // Without addresses the drag still carries something, a plain text that looks like a path, so
    // the row has to refuse it for its kind and not for being empty.
    if (!urls.isEmpty())
        data->setUrls(urls);
    else
        data->setText(QStringLiteral("/some/text"));
    return data;
}

// The drag entering the row and, when the row takes it, the drop; true when
// it was taken.
bool dropOn(FolderRow *row, const QMimeData &data)
{
    // The middle of the row, so the position lies inside it whatever its size.
    const QPointF at(row->width() / 2.0, row->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row, &enter);
    // Qt delivers a drop only to a widget that accepted the drag's entry, so a refused entry ends
    // here and no drop is sent.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row, &drop);
    return drop.isAccepted();
}

} // namespace

// The typed-path table has a Leave column, so this type needs the same registration; it can only
// follow the enum's definition.
Q_DECLARE_METATYPE(Leave)

class TestFolderPickerRows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }

    void rowTexts();
    void choosingAFolder();
    // QtTest pairs a slot with the one of the same name plus "_data" and runs the test once for
    // each row of that table, so the two names must change together.
    void failedOrCancelledPick_data();
    void failedOrCancelledPick();
    void browseOpensAtTheRowsFolder_data();
    void browseOpensAtTheRowsFolder();
    void typedPathReachesTheState_data();
    void typedPathReachesTheState();
    void droppedItems_data();
    void droppedItems();
};

void TestFolderPickerRows::rowTexts()
{
    // The ids and texts checked below are the ones the Screen constructor passes to addRow.
    Screen screen(FolderPickerRows::Failures::reported);
    QCOMPARE(screen.row->parentWidget(), &screen.widget);
    QCOMPARE(screen.widget.findChild<QLineEdit *>(QStringLiteral("inputPathField")), screen.row->field());
    QCOMPARE(screen.widget.findChild<QPushButton *>(QStringLiteral("inputBrowseButton")), screen.row->browseButton());
    QCOMPARE(screen.row->findChild<QLabel *>()->text(), QStringLiteral("Input"));
    QCOMPARE(screen.row->field()->placeholderText(), QStringLiteral("Pick the input"));
    QCOMPARE(screen.row->browseButton()->text(), QStringLiteral("Browse"));
    // Screen readers name the field like its label and the button after the
    // folder it chooses.
    QCOMPARE(screen.row->field()->accessibleName(), QStringLiteral("Input"));
    QCOMPARE(screen.row->browseButton()->accessibleName(), QStringLiteral("Pick the input"));
    QVERIFY(!screen.row->field()->isReadOnly());
    QVERIFY(screen.row->field()->focusPolicy() & Qt::TabFocus);
}

void TestFolderPickerRows::choosingAFolder()
{
    Screen screen(FolderPickerRows::Failures::reported);
    // Whoever follows the choice finds the folder in the state already.
    QStringList seen;
    // The folder is read while the signal is being delivered, so a signal sent before the state
    // was written would record the old value. A signal for another row records an empty string and
    // fails the comparison at the end.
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

    // The second pick has to replace the first in both state and field.
    screen.clickBrowse();
    QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/b")));
    QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/b"));
    // Comparing the whole list also proves that each choice was announced exactly once and in
    // order.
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
    // A first, successful pick gives the row a folder, so the test can show that the second pick
    // leaves it in place.
    screen.picks = {{QStringLiteral("/media/a"), {}}};
    screen.clickBrowse();
    // Spy and capture start after the first pick, so they hold only what the second one causes.
    QSignalSpy chosen(screen.rows, &FolderPickerRows::folderChosen);
    DiagnosticCapture diagnostics;

    // A failing picker may still name a folder; a failure wins.
    screen.picks = {{failure.isEmpty() ? std::nullopt : std::optional<QString>(QStringLiteral("/media/b")), failure}};
    screen.clickBrowse();
    // Two requests, counting the successful first one: the picker was really asked again.
    QCOMPARE(screen.asked.size(), 2);
    QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/a")));
    QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/a"));
    QCOMPARE(chosen.size(), 0);
    // Only a failure under `reported` leaves a line; a cancelled pick leaves none even there.
    const QStringList expected =
        reported ? QStringList{QStringLiteral("Failed to select directory: no portal")} : QStringList{};
    QCOMPARE(diagnostics.lines(), expected);
}

void TestFolderPickerRows::browseOpensAtTheRowsFolder_data()
{
    QTest::addColumn<QString>("rowFolder");   // relative to a fresh folder; empty: none
    QTest::addColumn<QString>("otherFolder"); // chosen before in another row; empty: none
    QTest::addColumn<QString>("expected");    // relative; "~": the home folder

    QTest::newRow("nothing chosen: the home folder") << ""
                                                     << ""
                                                     << "~";
    QTest::newRow("the row's own folder") << "clips"
                                          << ""
                                          << "clips";
    QTest::newRow("the row's folder before the other row's") << "clips"
                                                             << "out"
                                                             << "clips";
    QTest::newRow("no folder in the row: the one chosen last") << ""
                                                               << "out"
                                                               << "out";
    // Only "clips" is created on disk, so the search goes up from "clips/not/there" past
    // "clips/not" and stops at "clips".
    QTest::newRow("a typed folder that is not there: the nearest above it") << "clips/not/there"
                                                                            << ""
                                                                            << "clips";
}

void TestFolderPickerRows::browseOpensAtTheRowsFolder()
{
    QFETCH(QString, rowFolder);
    QFETCH(QString, otherFolder);
    QFETCH(QString, expected);
    QTemporaryDir base;
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("clips")));
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("out")));
    Screen screen(FolderPickerRows::Failures::reported);
    // The second row's state lives in this function and its accessors refer to it, as `folder`
    // does for the first row.
    std::optional<QString> other;
    FolderRow *otherRow =
        screen.rows->addRow(QStringLiteral("output"), QStringLiteral("Output"), QStringLiteral("Pick the output"),
                            FolderPickerRows::Access::heldByScreen,
                            {[&other] { return other; }, [&other](const QString &chosen) { other = chosen; }});
    // A restored folder counts as chosen: with "out" here and nothing in the clicked row, the
    // dialog is expected to open at "out".
    if (!otherFolder.isEmpty())
        screen.rows->restore(otherRow, base.filePath(otherFolder));
    if (!rowFolder.isEmpty())
        screen.rows->restore(screen.row, base.filePath(rowFolder));

    // No pick is queued, as only the recorded start folder matters here.
    screen.clickBrowse();
    QCOMPARE(screen.starts.size(), 1);
    QCOMPARE(screen.starts.first(), expected == u'~' ? QDir::homePath() : base.filePath(expected));
}

void TestFolderPickerRows::typedPathReachesTheState_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Leave>("leave");
    QTest::addColumn<QString>("expected"); // "~/" at the start: the home folder; empty: unchanged

    QTest::newRow("absolute path, Return") << "/media/typed" << Leave::returnKey << "/media/typed";
    QTest::newRow("absolute path, field left") << "/media/typed" << Leave::focusMoves << "/media/typed";
    QTest::newRow("a folder that does not exist is taken as typed")
        << "/no/such/folder" << Leave::returnKey << "/no/such/folder";
    // Both the spaces and the last slash go, so "  /media/typed/  " ends up as "/media/typed".
    QTest::newRow("surrounding spaces and a trailing slash")
        << "  /media/typed/  " << Leave::returnKey << "/media/typed";
    QTest::newRow("home folder sign") << "~/Videos" << Leave::returnKey << "~/Videos";
    QTest::newRow("relative path: from the home folder") << "Videos/new" << Leave::focusMoves << "~/Videos/new";
    // The address becomes a local path and its escapes are decoded: "%20" turns into a space.
    QTest::newRow("pasted file address") << "file:///media/a%20b" << Leave::returnKey << "/media/a b";
    QTest::newRow("the folder shown: nothing new") << "/media/a" << Leave::returnKey << "";
    QTest::newRow("emptied field: the folder stays") << "" << Leave::focusMoves << "";
}

void TestFolderPickerRows::typedPathReachesTheState()
{
    QFETCH(QString, typed);
    QFETCH(Leave, leave);
    QFETCH(QString, expected);
    Screen screen(FolderPickerRows::Failures::reported);
    // Leaving the field needs a window that has the keyboard.
    screen.widget.show();
    screen.widget.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&screen.widget));
    // Restored before the spy exists, so the spy counts only what typing causes.
    screen.rows->restore(screen.row, QStringLiteral("/media/a"));
    QSignalSpy chosen(screen.rows, &FolderPickerRows::folderChosen);

    typeInto(screen.row, typed, leave);
    // Dropping the "~" keeps the slash: "~/Videos" becomes the home path followed by "/Videos".
    const QString folder = expected.startsWith(QStringLiteral("~/")) ? QDir::homePath() + expected.mid(1) : expected;
    // For the unchanged rows the field must also show the old folder again, even after it was
    // emptied.
    if (folder.isEmpty()) {
        QCOMPARE(chosen.size(), 0);
        QCOMPARE(screen.folder, std::optional<QString>(QStringLiteral("/media/a")));
        QCOMPARE(screen.row->field()->text(), QStringLiteral("/media/a"));
        return;
    }
    QCOMPARE(chosen.size(), 1);
    QCOMPARE(screen.folder, std::optional<QString>(folder));
    QCOMPARE(screen.row->field()->text(), folder);
    // Nothing is asked of the picker, and leaving again changes nothing.
    QVERIFY(screen.asked.isEmpty());
    // Moves the focus in and out once more without typing; the count of one must not grow.
    screen.row->field()->setFocus();
    screen.row->browseButton()->setFocus();
    QCOMPARE(chosen.size(), 1);
}

void TestFolderPickerRows::droppedItems_data()
{
    QTest::addColumn<QStringList>("items"); // relative to a fresh folder; "http:" ones as they are
    QTest::addColumn<QString>("expected");  // relative; empty: refused

    QTest::newRow("a folder") << QStringList{"clips"} << "clips";
    QTest::newRow("a file: the folder holding it") << QStringList{"clips/a.mp4"} << "clips";
    QTest::newRow("two folders: refused") << QStringList{"clips", "out"} << "";
    QTest::newRow("an item that is not there: refused") << QStringList{"gone"} << "";
    QTest::newRow("a web address: refused") << QStringList{"http://example.test/clips"} << "";
    QTest::newRow("plain text: refused") << QStringList{} << "";
}

void TestFolderPickerRows::droppedItems()
{
    QFETCH(QStringList, items);
    QFETCH(QString, expected);
    QTemporaryDir base;
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("clips")));
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("out")));
    // The file has to exist on disk, because an item that is not there is refused.
    QFile file(base.filePath(QStringLiteral("clips/a.mp4")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QList<QUrl> urls;
    // Relative items become absolute file addresses inside the fresh folder, so "clips/a.mp4"
    // names the file made above.
    for (const QString &item : std::as_const(items))
        urls << (item.startsWith(QStringLiteral("http:")) ? QUrl(item) : QUrl::fromLocalFile(base.filePath(item)));

    Screen screen(FolderPickerRows::Failures::reported);
    QSignalSpy chosen(screen.rows, &FolderPickerRows::folderChosen);
    const auto data = dragOf(urls);
    // True needs both the entry and the drop to be accepted, which is expected exactly for the
    // rows that name a folder.
    QCOMPARE(dropOn(screen.row, *data), !expected.isEmpty());
    QCOMPARE(chosen.size(), expected.isEmpty() ? 0 : 1);
    QCOMPARE(screen.folder, expected.isEmpty() ? std::nullopt : std::optional<QString>(base.filePath(expected)));
    QCOMPARE(screen.row->field()->text(), expected.isEmpty() ? QString() : base.filePath(expected));
    // The field itself never takes a drop as text.
    QVERIFY(!screen.row->field()->acceptDrops());
}

// Supplies main() with an application object that widgets need. The moc file is included below it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFolderPickerRows)
#include "tst_folderpickerrows.moc"

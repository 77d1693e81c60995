/*
 * Tests what a folder scan returns and what it writes as diagnostics, on real trees built in a
 * temporary folder for each test. Most tests create files, links or FIFOs, run scanDirectory
 * through the scan() helper and compare the resulting items. The last tests go one level lower and
 * check the entries listFolder returns and the device and inode pair from folderIdentity. Names
 * that are not valid UTF-8 are created with POSIX calls on raw bytes, because a QString cannot
 * carry them.
 */
#include "Diagnostics.h"
#include "FileNaming.h"
#include "FileScanner.h"
#include "FolderListing.h"
#include "NaturalOrder.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;

namespace {

QStringList names(const QList<FileItem> &items)
{
    QStringList out;
    for (const FileItem &item : items)
        out << item.name;
    return out;
}

// scanDirectory fills a list that the caller passes in. This starts each scan with an empty one,
// so the result holds the items of this scan alone.
QList<FileItem> scan(const QString &folder)
{
    QList<FileItem> list;
    scanDirectory(folder, list);
    return list;
}

// The depth-first order taken from Qt's own unsorted listing, which reads the
// folder in the order the file system returns it, each folder's entries put
// in natural order.
void expectedOrder(const QString &folder, QStringList &paths)
{
    // System adds entries such as FIFOs and dangling links. Hidden is not asked for, so names with
    // a leading dot are left out, as the scan is expected to do.
    QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted);
    std::sort(entries.begin(), entries.end(),
              [](const QString &a, const QString &b) { return naturalCompare(a, b) < 0; });
    // Entries are walked in sorted order and a folder is descended into on the spot, so its files
    // land between its neighbours and not at the end. isDir() follows links and nothing here stops
    // a cycle, so use this on trees without links to folders.
    for (const QString &name : entries) {
        const QString path = folder + u'/' + name;
        if (QFileInfo(path).isDir())
            expectedOrder(path, paths);
        else if (hasAcceptedExtension(name))
            paths << path;
    }
}

// Takes the path as bytes and goes straight to open(), so the name reaches the disk unchanged even
// when it is not valid UTF-8.
bool createRawFile(const QByteArray &path, const QByteArray &bytes = "data")
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The result is kept in a variable so that the descriptor
    // is closed on either outcome.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

} // namespace

// The slots share no state: each builds its own QTemporaryDir, which removes the tree when the
// slot returns, so they can run alone or in any order.
class TestScan : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }

    void foldersWithoutAcceptedFilesGiveNothing_data();
    void foldersWithoutAcceptedFilesGiveNothing();
    void typesAndCaseDecideWhatIsListed();
    void itemsCarryTheFileAttributes();
    void hiddenFoldersAreSkippedAndVisibleOnesEntered();
    void subFolderItemsComeAtTheirPlaceInTheListing();
    void filesAreListedInNaturalOrder();
    void onlyRegularFilesAreListed();
    void loadingAgainMakesNewIds();
    void missingFolderWritesOneLineAndAddsNothing();
    void unlistableSubFolderDoesNotStopTheScan();
    void linkToFolderIsFollowed();
    void linkCycleIsEnteredOnceWithOneLine();
    void undecodableNamesAreFailedItems();
    void listingReportsAttributesAndExactBytes();
    void listingTellsLinksAndRegularFiles_data();
    void listingTellsLinksAndRegularFiles();
};

void TestScan::foldersWithoutAcceptedFilesGiveNothing_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::newRow("empty folder") << QStringList{};
    // The file .hidden/a.mp4 has an accepted type and a visible name, so the hidden folder above
    // it is the one reason to leave it out.
    QTest::newRow("only hidden files") << QStringList{".clip.mp4", ".hidden/a.mp4", ".DS_Store"};
    // The entry a/b.txt adds a visible folder that is entered and still yields nothing.
    QTest::newRow("only other types") << QStringList{"photo.jpeg", "page.htm", "movie.mov", "README", "a/b.txt"};
}

void TestScan::foldersWithoutAcceptedFilesGiveNothing()
{
    QFETCH(QStringList, files);
    QTemporaryDir dir;
    for (const QString &file : files)
        QVERIFY(writeFile(dir.filePath(file), "x"));
    // Created after the files are written, so any captured line comes from the scan.
    DiagnosticCapture capture;
    QVERIFY(scan(dir.path()).isEmpty());
    QVERIFY(capture.lines().isEmpty());
}

void TestScan::typesAndCaseDecideWhatIsListed()
{
    QTemporaryDir dir;
    const QStringList accepted = {"CLIP.MP4", "clip.Mp4", "a.mp3", "b.webm", "c.html",
                                  "d.js",     "e.css",    "f.png", "g.jpg",  "h.pdf"};
    // Near misses: photo.jpeg is refused although jpg is accepted, and x.mp4.bak shows that the
    // last extension decides, not one in the middle.
    const QStringList refused = {"photo.jpeg", "page.htm", "movie.mov", "movie.m4v", "noextension", "x.mp4.bak"};
    for (const QString &name : accepted + refused)
        QVERIFY(writeFile(dir.filePath(name), "x"));
    const QStringList found = names(scan(dir.path()));
    // The sets compare membership without regard to order. A set would hide a file listed twice,
    // so the sizes are compared as well.
    QCOMPARE(QSet<QString>(found.cbegin(), found.cend()), QSet<QString>(accepted.cbegin(), accepted.cend()));
    QCOMPARE(found.size(), accepted.size());
}

void TestScan::itemsCarryTheFileAttributes()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("season 1/ep1.mp4"), QByteArray(1234, 'a')));
    const QList<FileItem> items = scan(dir.path());
    QCOMPARE(items.size(), 1);
    const FileItem &item = items.first();
    // The id has to be a random (version 4) UUID.
    QVERIFY(!item.id.isNull());
    QCOMPARE(item.id.version(), QUuid::Random);
    QCOMPARE(item.id.variant(), QUuid::DCE);
    QCOMPARE(item.name, QStringLiteral("ep1.mp4"));
    QCOMPARE(item.inputPath, dir.path() + QStringLiteral("/season 1/ep1.mp4"));
    // A fresh item has no output yet: the path is empty and the URL has no value, while the input
    // side is filled in both forms.
    QVERIFY(item.outputPath.isEmpty());
    QCOMPARE(item.inputURL, std::optional<QUrl>(QUrl::fromLocalFile(item.inputPath)));
    QVERIFY(!item.outputURL.has_value());
    QCOMPARE(item.size, qint64(1234));
    QCOMPARE(item.status, FileStatus::pending);
    QVERIFY(item.errorMessage.isEmpty());
}

void TestScan::hiddenFoldersAreSkippedAndVisibleOnesEntered()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(".cache/skip.mp4"), "x"));
    QVERIFY(writeFile(dir.filePath("a/.hidden/skip.mp4"), "x"));
    // This is the one file with no hidden part anywhere in its path. The others fail at the top
    // level, further down, or by their own name.
    QVERIFY(writeFile(dir.filePath("a/b/c/d/deep.mp4"), "x"));
    QVERIFY(writeFile(dir.filePath("a/b/.skip.mp4"), "x"));
    QCOMPARE(names(scan(dir.path())), QStringList{"deep.mp4"});
}

void TestScan::subFolderItemsComeAtTheirPlaceInTheListing()
{
    QTemporaryDir dir;
    // Enough entries that a sub-folder lands in the middle of its parent's
    // listing whatever order the file system uses.
    for (int i = 0; i < 6; ++i) {
        QVERIFY(writeFile(dir.filePath(QStringLiteral("top%1.mp4").arg(i)), "x"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("sub%1/inner%1.pdf").arg(i)), "x"));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("sub%1/deeper/leaf%1.js").arg(i)), "x"));
    }
    // For index 0 the expected run is sub0/deeper/leaf0.js, then sub0/inner0.pdf. The six sub
    // folders sort before the top files, which gives 18 paths in all.
    QStringList expected;
    expectedOrder(dir.path(), expected);
    QStringList found;
    for (const FileItem &item : scan(dir.path()))
        found << item.inputPath;
    QCOMPARE(found, expected);
}

void TestScan::filesAreListedInNaturalOrder()
{
    QTemporaryDir dir;
    // Plain string order would put clip10 before clip2 and the capitals Clip1 and Part3 ahead of
    // the lower-case names. The files directly in the folder precede the part folders because c
    // sorts before p.
    const QStringList expected = {"Clip1.mp4",   "clip2.mp4",    "clip10.mp4",     "part2/a.mp4",
                                  "Part3/a.mp4", "part10/a.mp4", "part10/b 2.mp4", "part10/b 10.mp4"};
    // Written in reverse, so that no order of creation hands the answer over.
    for (auto it = expected.crbegin(); it != expected.crend(); ++it)
        QVERIFY(writeFile(dir.filePath(*it), "x"));
    QStringList found;
    for (const FileItem &item : scan(dir.path()))
        found << QDir(dir.path()).relativeFilePath(item.inputPath);
    QCOMPARE(found, expected);
}

void TestScan::onlyRegularFilesAreListed()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("real.mp4"), "x"));
    QVERIFY(QFile::link(dir.filePath("real.mp4"), dir.filePath("link to real.mp4")));
    // The target is never created, so there is nothing behind the link to classify.
    QVERIFY(QFile::link(dir.filePath("nowhere.bin"), dir.filePath("dangling.mp4")));
    // A link is judged by its target, here a character device, so the accepted extension does not
    // help it.
    QVERIFY(QFile::link("/dev/zero", dir.filePath("zeros.mp4")));
    // Opening a FIFO for reading normally blocks until a writer appears, so one that got into the
    // list could hang whatever opens it later.
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.mp4")).constData(), 0600), 0);
    QStringList names;
    for (const FileItem &item : scan(dir.path()))
        names << item.name;
    // This test is about membership, so the names are sorted before they are compared.
    names.sort();
    QCOMPARE(names, (QStringList{"link to real.mp4", "real.mp4"}));
}

void TestScan::loadingAgainMakesNewIds()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("a.mp4"), "x"));
    QVERIFY(writeFile(dir.filePath("b/c.mp4"), "x"));
    const QList<FileItem> first = scan(dir.path());
    const QList<FileItem> second = scan(dir.path());
    QCOMPARE(second.size(), 2);
    // Two files scanned twice must give four different ids. An id derived from the path would
    // repeat and leave two in the set.
    QSet<QUuid> ids;
    for (const FileItem &item : first + second)
        ids.insert(item.id);
    QCOMPARE(ids.size(), 4);
}

void TestScan::missingFolderWritesOneLineAndAddsNothing()
{
    QTemporaryDir dir;
    DiagnosticCapture capture;
    QList<FileItem> list;
    // The list is passed directly here so that it can be seen to stay empty after the failure.
    scanDirectory(dir.filePath("missing"), list);
    QVERIFY(list.isEmpty());
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().startsWith(QStringLiteral("Scanning directory failed: ")),
             qPrintable(capture.lines().first()));
    // The line has to say more than the fixed prefix, so a reason must follow it.
    QVERIFY(capture.lines().first().size() > int(qstrlen("Scanning directory failed: ")));
}

void TestScan::unlistableSubFolderDoesNotStopTheScan()
{
    // The superuser can list a folder of mode 0, so the failure this test needs would not occur.
    if (::geteuid() == 0)
        QSKIP("permissions do not stop the superuser from listing a folder");
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("locked/inside.mp4"), "x"));
    for (int i = 0; i < 4; ++i)
        QVERIFY(writeFile(dir.filePath(QStringLiteral("open%1.mp4").arg(i)), "x"));
    // Mode 0 makes the folder unlistable. It gets its permissions back right after the scan and
    // before the checks, because a failing check returns at once and the temporary folder could
    // then not be removed.
    QVERIFY(::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0) == 0);
    DiagnosticCapture capture;
    const QList<FileItem> items = scan(dir.path());
    ::chmod(QFile::encodeName(dir.filePath("locked")).constData(), 0755);
    // The four open files are found and the one in the locked folder is not, with a single line
    // for that folder.
    QCOMPARE(items.size(), 4);
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith(QStringLiteral("Scanning directory failed: ")));
}

void TestScan::linkToFolderIsFollowed()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("elsewhere/real.mp4"), "x"));
    QVERIFY(QDir().mkpath(dir.filePath("in")));
    // The target lies outside the scanned folder, so its file can be reached through the link
    // alone.
    QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath("in/linked")));
    const QList<FileItem> items = scan(dir.filePath("in"));
    QCOMPARE(items.size(), 1);
    // The path keeps the name of the link and is not resolved to elsewhere/real.mp4.
    QCOMPARE(items.first().inputPath, dir.filePath("in/linked/real.mp4"));
}

void TestScan::linkCycleIsEnteredOnceWithOneLine()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("in/a/file.mp4"), "x"));
    // Two kinds of cycle: this link leads back to the scanned folder itself, the next one to the
    // folder that contains the link.
    QVERIFY(QFile::link(dir.filePath("in"), dir.filePath("in/a/back-to-top")));
    QVERIFY(QFile::link(dir.filePath("in/a"), dir.filePath("in/a/self")));
    DiagnosticCapture capture;
    const QList<FileItem> items = scan(dir.filePath("in"));
    QCOMPARE(names(items), QStringList{"file.mp4"});
    // One line for each link that leads to a folder already entered. They are sorted before the
    // check, so the order in which the links are met does not matter.
    QCOMPARE(capture.lines().size(), 2);
    QStringList lines = capture.lines();
    lines.sort();
    QVERIFY2(lines.at(0).endsWith(dir.filePath("in/a/back-to-top")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).endsWith(dir.filePath("in/a/self")), qPrintable(lines.at(1)));
}

void TestScan::undecodableNamesAreFailedItems()
{
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    // Qt cannot remove names that are not valid UTF-8; the test does.
    auto cleanUp = qScopeGuard([&] {
        ::unlink((root + "/bad\xff name.mp4").constData());
        ::unlink((root + "/folder\xc3\x28/inside.pdf").constData());
        ::rmdir((root + "/folder\xc3\x28").constData());
    });
    // The byte 0xff never occurs in UTF-8.
    QVERIFY(createRawFile(root + "/bad\xff name.mp4"));
    // 0xc3 opens a two-byte sequence, but 0x28 is an opening parenthesis and not a continuation
    // byte. The fault is in the folder name, and the file inside has a perfectly good name of its
    // own.
    QVERIFY(::mkdir((root + "/folder\xc3\x28").constData(), 0755) == 0);
    QVERIFY(createRawFile(root + "/folder\xc3\x28/inside.pdf"));
    QVERIFY(writeFile(dir.filePath("good é.mp4"), "x"));
    // A name that holds the replacement character itself is valid UTF-8.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("real \uFFFD.mp4")), "x"));

    const QList<FileItem> items = scan(dir.path());
    // Undecodable files are kept in the list as failed items and not dropped, so all four appear.
    QCOMPARE(items.size(), 4);
    int failed = 0;
    for (const FileItem &item : items) {
        // inside.pdf counts as undecodable because of its folder: the whole path is what matters.
        const bool undecodable = item.name.startsWith(u"bad") || item.name == u"inside.pdf";
        QCOMPARE(pathLostBytesInDecoding(item.inputPath), undecodable);
        if (undecodable) {
            ++failed;
            QCOMPARE(item.status, FileStatus::failed);
            QCOMPARE(item.errorMessage, kUndecodableNameMessage);
            // The decoded path no longer encodes to the bytes on disk, so nothing is found under
            // it.
            QVERIFY(!QFileInfo::exists(item.inputPath));
        } else {
            QCOMPARE(item.status, FileStatus::pending);
            QVERIFY(QFileInfo::exists(item.inputPath));
        }
    }
    QCOMPARE(failed, 2);
}

void TestScan::listingReportsAttributesAndExactBytes()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("sub/x.txt"), "12345"));
    QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("link")));
    // 0xfe is another byte that UTF-8 never uses. The path is kept as bytes for the comparison
    // with nativePath.
    const QByteArray raw = QFile::encodeName(dir.path()) + "/raw\xfe.bin";
    auto cleanUp = qScopeGuard([&] { ::unlink(raw.constData()); });
    QVERIFY(createRawFile(raw, "abc"));
    QVERIFY(writeFile(dir.filePath(".hidden"), "x"));

    const FolderListing listing = listFolder(dir.path());
    QVERIFY(listing.ok);
    // The folder sub, the link and the raw file. The hidden file is left out by the listing
    // itself.
    QCOMPARE(listing.entries.size(), 3);
    QHash<QString, FolderEntry> byName;
    // The decoded form of the raw name is no dependable key, so that entry goes in under a fixed
    // one.
    for (const FolderEntry &entry : listing.entries)
        byName.insert(entry.nameIsValidUtf8 ? entry.name : QStringLiteral("raw"), entry);
    QVERIFY(byName.value("sub").isFolder);
    QVERIFY(byName.value("link").isFolder);
    // Device and inode are those of the target, so a folder reached by two paths has one identity.
    // The entry's own fields must give the same pair as folderIdentity.
    QCOMPARE(folderIdentity(dir.filePath("link")), folderIdentity(dir.filePath("sub")));
    QCOMPARE((FolderIdentity{byName.value("link").device, byName.value("link").inode}),
             *folderIdentity(dir.filePath("sub")));
    const FolderEntry rawEntry = byName.value("raw");
    QVERIFY(!rawEntry.nameIsValidUtf8);
    QCOMPARE(rawEntry.nativePath, raw);
    QCOMPARE(rawEntry.size, std::optional<qint64>(3));
    QVERIFY(rawEntry.modification.has_value());
    QVERIFY(!rawEntry.isFolder);

    // Listing through the link works as for the folder itself, and the entry's path is built from
    // the path that was asked for.
    const FolderListing inner = listFolder(dir.filePath("link"));
    QVERIFY(inner.ok);
    QCOMPARE(inner.entries.size(), 1);
    QCOMPARE(inner.entries.first().path, dir.filePath("link/x.txt"));
    QCOMPARE(inner.entries.first().size, std::optional<qint64>(5));

    // Failure is reported in the result: ok is false with a description, and folderIdentity gives
    // no value.
    const FolderListing missing = listFolder(dir.filePath("missing"));
    QVERIFY(!missing.ok);
    QVERIFY(!missing.errorDescription.isEmpty());
    QVERIFY(!folderIdentity(dir.filePath("missing")).has_value());
}

void TestScan::listingTellsLinksAndRegularFiles_data()
{
    // isFolder and isRegularFile describe what a link leads to, while isLink describes the entry
    // itself. A link to a file is therefore both regular and a link, and a dangling link is
    // neither file nor folder.
    QTest::addColumn<QString>("make"); // what the entry "e" is
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("isRegularFile");
    QTest::addColumn<bool>("isLink");
    QTest::newRow("regular file") << "file" << false << true << false;
    QTest::newRow("folder") << "folder" << true << false << false;
    QTest::newRow("link to a file") << "link to file" << false << true << true;
    QTest::newRow("link to a folder") << "link to folder" << true << false << true;
    QTest::newRow("dangling link") << "dangling link" << false << false << true;
    QTest::newRow("FIFO") << "fifo" << false << false << false;
    QTest::newRow("link to a device") << "link to device" << false << false << true;
}

void TestScan::listingTellsLinksAndRegularFiles()
{
    QFETCH(QString, make);
    QFETCH(bool, isFolder);
    QFETCH(bool, isRegularFile);
    QFETCH(bool, isLink);
    QTemporaryDir dir;
    // Made for every row, also those that do not link to it, so the listing always holds "target"
    // next to "e".
    QVERIFY(writeFile(dir.filePath("target/x.txt"), "12345"));
    const QString entry = dir.filePath("e");
    const QByteArray native = QFile::encodeName(entry);
    if (make == u"file")
        QVERIFY(writeFile(entry, "abc"));
    else if (make == u"folder")
        QVERIFY(QDir().mkpath(entry));
    else if (make == u"link to file")
        QVERIFY(QFile::link(dir.filePath("target/x.txt"), entry));
    else if (make == u"link to folder")
        QVERIFY(QFile::link(dir.filePath("target"), entry));
    else if (make == u"dangling link")
        QVERIFY(QFile::link(dir.filePath("missing"), entry));
    else if (make == u"fifo")
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    else if (make == u"link to device")
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), entry));

    const FolderListing listing = listFolder(dir.path());
    QVERIFY(listing.ok);
    // The folder "target" is listed too, so the entry is looked up by name and not taken by
    // position.
    const auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                                    [](const FolderEntry &e) { return e.name == u"e"; });
    QVERIFY(found != listing.entries.end());
    QCOMPARE(found->isFolder, isFolder);
    QCOMPARE(found->isRegularFile, isRegularFile);
    QCOMPARE(found->isLink, isLink);
}

QTEST_GUILESS_MAIN(TestScan)
#include "tst_scan.moc"

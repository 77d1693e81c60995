// The name each packager run writes to, and how its output takes the final
// name or goes: the rule both modes follow.

#include "TemporaryOutput.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <functional>
#include <sys/stat.h>

using namespace korvane;
using namespace korvane::testing;

namespace {

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

QStringList entriesOf(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

PackagerVerdict verdictOf(PackagerVerdict::Kind kind)
{
    PackagerVerdict verdict;
    verdict.kind = kind;
    return verdict;
}

} // namespace

class TestTemporaryOutput : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void temporaryName_data();
    void temporaryName();
    void tooLongNameKeepsItsExtension_data();
    void tooLongNameKeepsItsExtension();
    void eachRunHasANameOfItsOwn();
    void temporariesAreToldApart_data();
    void temporariesAreToldApart();
    void commitReplacesAnOlderFinalFile();
    void commitRemovesTheOtherTemporariesOfTheOutput();
    void failedCommitSaysWhyAndRemovesTheRunsFile();
    void discardRemovesOnlyTheRunsFile();
    void settlingARun_data();
    void settlingARun();

private:
    QString folder() const { return m_dir->filePath("out"); }
    QString finalPath() const { return folder() + "/Lesson 1_P.mp4"; }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTemporaryOutput::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(folder()));
}

void TestTemporaryOutput::temporaryName_data()
{
    QTest::addColumn<QString>("finalPath");
    QTest::addColumn<QString>("temporaryPath");
    QTest::newRow("extension kept") << "/o/7_clips/Lesson 1_P.mp4"
                                    << "/o/7_clips/.Lesson 1_P.0123abcd.mp4";
    QTest::newRow("extension as written") << "/o/Intro_P.MP4"
                                          << "/o/.Intro_P.0123abcd.MP4";
    QTest::newRow("dots inside the name") << "/o/a.b.c_P.pdf"
                                          << "/o/.a.b.c_P.0123abcd.pdf";
    QTest::newRow("no extension") << "/o/notes_P"
                                  << "/o/.notes_P.0123abcd";
    QTest::newRow("name not in ASCII") << "/o/课程 一_P.webm"
                                       << "/o/.课程 一_P.0123abcd.webm";
    QTest::newRow("dot in a folder's name only") << "/o/v1.2/page_P"
                                                 << "/o/v1.2/.page_P.0123abcd";
    QTest::newRow("bare name") << "x_P.mp3"
                               << ".x_P.0123abcd.mp3";
}

void TestTemporaryOutput::temporaryName()
{
    QFETCH(QString, finalPath);
    QFETCH(QString, temporaryPath);
    QCOMPARE(TemporaryOutput::pathFor(finalPath, "0123abcd"), temporaryPath);
    QVERIFY(TemporaryOutput::isTemporaryOf(temporaryPath.section(u'/', -1), finalPath));
}

void TestTemporaryOutput::tooLongNameKeepsItsExtension_data()
{
    QTest::addColumn<QString>("base"); // the final name before "_P.mp4"
    QTest::addColumn<QString>("kept"); // what is left of it
    const QString ascii(249, u'a');    // "_P.mp4" makes 255 bytes, the most a name has
    QTest::newRow("ASCII, at the limit") << ascii << ascii.left(241);
    // Three bytes a character: 83 of them and "_P.mp4" make 255 bytes.
    const QString chinese(83, QChar(0x8bfe));
    QTest::newRow("three-byte characters, cut at a character") << chinese << chinese.left(80);
    // Four bytes and two UTF-16 units a character: never cut in half.
    QString emoji;
    for (int i = 0; i < 61; ++i)
        emoji += QString::fromUcs4(U"\U0001F3AC");
    QTest::newRow("characters beyond the BMP, never cut in half") << emoji + "ab" << emoji.left(2 * 60);
    QTest::newRow("short enough, nothing cut") << QString(200, u'a') << QString(200, u'a');
}

// A name that the tag would make too long for the file system gives up the
// end of its base: the extension, the tag and the hidden dot stay.
void TestTemporaryOutput::tooLongNameKeepsItsExtension()
{
    QFETCH(QString, base);
    QFETCH(QString, kept);
    const QString finalPath = folder() + u'/' + base + "_P.mp4";
    const QString temporary = TemporaryOutput::pathFor(finalPath, "0123abcd");
    const QString name = temporary.section(u'/', -1);
    QCOMPARE(temporary, folder() + "/." + (kept == base ? base + "_P" : kept) + ".0123abcd.mp4");
    QVERIFY(QFile::encodeName(name).size() <= TemporaryOutput::kLongestNameBytes);
    QVERIFY(TemporaryOutput::isTemporaryOf(name, finalPath));
    // The file system takes it.
    QVERIFY2(writeFile(temporary, "x"), qPrintable(name));
    const TemporaryOutput output(finalPath);
    QVERIFY(QFile::encodeName(output.path().section(u'/', -1)).size() <= TemporaryOutput::kLongestNameBytes);
    QVERIFY(writeFile(output.path(), "copy"));
    QVERIFY(output.commit());
    QCOMPARE(readFile(finalPath), QByteArray("copy"));
    QVERIFY(!QFile::exists(temporary)); // removed as another temporary of the output
}

void TestTemporaryOutput::eachRunHasANameOfItsOwn()
{
    static const QRegularExpression shape(QStringLiteral("^\\.Lesson 1_P\\.[0-9a-f]{8}\\.mp4$"));
    QSet<QString> paths;
    for (int i = 0; i < 200; ++i) {
        const TemporaryOutput output(finalPath());
        QCOMPARE(output.finalPath(), finalPath());
        QCOMPARE(output.path().section(u'/', 0, -2), folder()); // beside the final name
        const QString name = output.path().section(u'/', -1);
        QVERIFY2(shape.match(name).hasMatch(), qPrintable(name));
        paths.insert(output.path());
    }
    QCOMPARE(paths.size(), 200);
    // Nothing is made on disk before the packager writes.
    QCOMPARE(entriesOf(folder()), QStringList());
}

void TestTemporaryOutput::temporariesAreToldApart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isTemporary");
    QTest::newRow("a temporary") << ".Lesson 1_P.9f00e1aa.mp4" << true;
    QTest::newRow("the final name") << "Lesson 1_P.mp4" << false;
    QTest::newRow("not hidden") << "Lesson 1_P.9f00e1aa.mp4" << false;
    QTest::newRow("tag in capitals") << ".Lesson 1_P.9F00E1AA.mp4" << false;
    QTest::newRow("tag too short") << ".Lesson 1_P.9f00e1a.mp4" << false;
    QTest::newRow("tag too long") << ".Lesson 1_P.9f00e1aa0.mp4" << false;
    QTest::newRow("another output's") << ".Lesson 2_P.9f00e1aa.mp4" << false;
    QTest::newRow("another extension") << ".Lesson 1_P.9f00e1aa.mp3" << false;
    QTest::newRow("the packager's own part file") << ".Lesson 1_P.9f00e1aa.mp4.partial-Ab12Cd" << false;
}

void TestTemporaryOutput::temporariesAreToldApart()
{
    QFETCH(QString, name);
    QFETCH(bool, isTemporary);
    QCOMPARE(TemporaryOutput::isTemporaryOf(name, finalPath()), isTemporary);
}

void TestTemporaryOutput::commitReplacesAnOlderFinalFile()
{
    QVERIFY(writeFile(finalPath(), "older copy"));
    const TemporaryOutput output(finalPath());
    QVERIFY(writeFile(output.path(), "new copy"));
    const quint64 written = inodeOf(output.path());
    QString error;
    QVERIFY(output.commit(&error));
    QVERIFY(error.isEmpty());
    QCOMPARE(readFile(finalPath()), QByteArray("new copy"));
    QCOMPARE(inodeOf(finalPath()), written); // moved, not copied
    QCOMPARE(entriesOf(folder()), QStringList{"Lesson 1_P.mp4"});
}

// What a killed tool or a run that lost its claim left can never take the
// final name any more: it goes with the next commit of the same output, and
// nothing else does.
void TestTemporaryOutput::commitRemovesTheOtherTemporariesOfTheOutput()
{
    const QStringList leftovers = {".Lesson 1_P.00000000.mp4", ".Lesson 1_P.deadbeef.mp4"};
    const QStringList others = {".Lesson 2_P.deadbeef.mp4", ".Lesson 1_P.deadbeef.mp4.partial-Ab12Cd", ".hidden notes",
                                "Lesson 2_P.mp4"};
    for (const QString &name : leftovers + others)
        QVERIFY(writeFile(folder() + u'/' + name, "left"));
    const TemporaryOutput output(finalPath());
    QVERIFY(writeFile(output.path(), "new copy"));
    QVERIFY(output.commit());
    QStringList expected = others + QStringList{"Lesson 1_P.mp4"};
    expected.sort();
    QCOMPARE(entriesOf(folder()), expected);
    QCOMPARE(TemporaryOutput::removeTemporariesOf(finalPath()), 0);
}

void TestTemporaryOutput::failedCommitSaysWhyAndRemovesTheRunsFile()
{
    // A folder with something in it where the copy should go.
    QVERIFY(writeFile(finalPath() + "/kept.txt", "someone's"));
    const TemporaryOutput output(finalPath());
    QVERIFY(writeFile(output.path(), "new copy"));
    QString error;
    QVERIFY(!output.commit(&error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(entriesOf(folder()), QStringList{"Lesson 1_P.mp4"});
    QCOMPARE(readFile(finalPath() + "/kept.txt"), QByteArray("someone's"));
    // Nothing written at all: said too.
    const TemporaryOutput nothing(folder() + "/Lesson 3_P.mp4");
    QVERIFY(!nothing.commit(&error));
    QCOMPARE(error, qt_error_string(ENOENT));
}

void TestTemporaryOutput::discardRemovesOnlyTheRunsFile()
{
    QVERIFY(writeFile(finalPath(), "older copy"));
    QVERIFY(writeFile(folder() + "/.Lesson 1_P.00000000.mp4", "left"));
    const TemporaryOutput output(finalPath());
    QVERIFY(writeFile(output.path(), "half a co"));
    output.discard();
    QCOMPARE(entriesOf(folder()), (QStringList{".Lesson 1_P.00000000.mp4", "Lesson 1_P.mp4"}));
    QCOMPARE(readFile(finalPath()), QByteArray("older copy"));
    output.discard(); // nothing there any more: harmless
}

void TestTemporaryOutput::settlingARun_data()
{
    using Kind = PackagerVerdict::Kind;
    QTest::addColumn<int>("kind");     // the run's verdict
    QTest::addColumn<int>("claim");    // -1: nothing claimed; 0, 1: whether the claim holds
    QTest::addColumn<bool>("blocked"); // a folder in the final name's place
    QTest::addColumn<int>("settled");  // the verdict afterwards
    QTest::addColumn<bool>("claimAsked");
    QTest::addColumn<bool>("moved");
    QTest::newRow("completed, nothing claimed")
        << int(Kind::completed) << -1 << false << int(Kind::completed) << false << true;
    QTest::newRow("completed, claim holds")
        << int(Kind::completed) << 1 << false << int(Kind::completed) << true << true;
    QTest::newRow("completed, claim lost")
        << int(Kind::completed) << 0 << false << int(Kind::claimLost) << true << false;
    QTest::newRow("completed, move fails") << int(Kind::completed) << 1 << true << int(Kind::notMoved) << true << false;
    QTest::newRow("exited with an error")
        << int(Kind::exitedWithError) << 1 << false << int(Kind::exitedWithError) << false << false;
    QTest::newRow("wrote no output") << int(Kind::wroteNoOutput) << 1 << false << int(Kind::wroteNoOutput) << false
                                     << false;
    QTest::newRow("could not start") << int(Kind::launchFailed) << -1 << false << int(Kind::launchFailed) << false
                                     << false;
}

// Only a completed run whose claim holds takes the final name; whatever any
// other run wrote goes, and an older copy there stays as it was.
void TestTemporaryOutput::settlingARun()
{
    QFETCH(int, kind);
    QFETCH(int, claim);
    QFETCH(bool, blocked);
    QFETCH(int, settled);
    QFETCH(bool, claimAsked);
    QFETCH(bool, moved);
    const QString older = blocked ? QStringLiteral("Lesson 1_P.mp4/kept.txt") : QStringLiteral("Lesson 1_P.mp4");
    QVERIFY(writeFile(folder() + u'/' + older, "older copy"));
    const TemporaryOutput output(finalPath());
    QVERIFY(writeFile(output.path(), "run's copy"));
    int asked = 0;
    std::function<bool()> claimHolds;
    if (claim >= 0)
        claimHolds = [&] {
            ++asked;
            return claim == 1;
        };
    const PackagerVerdict verdict = settleRunOutput(output, verdictOf(PackagerVerdict::Kind(kind)), claimHolds);
    QCOMPARE(int(verdict.kind), settled);
    QCOMPARE(asked, claimAsked ? 1 : 0);
    QCOMPARE(verdict.moveError.isEmpty(), settled != int(PackagerVerdict::Kind::notMoved));
    QCOMPARE(entriesOf(folder()), QStringList{"Lesson 1_P.mp4"}); // the run's file is gone either way
    QCOMPARE(readFile(folder() + u'/' + older), QByteArray(moved ? "run's copy" : "older copy"));
    if (settled == int(PackagerVerdict::Kind::claimLost) || settled == int(PackagerVerdict::Kind::notMoved)) {
        QVERIFY(!outputNotKeptMessage(verdict, finalPath()).isEmpty());
        QVERIFY(outputNotKeptLine(verdict, "/w/12_A/Lesson 1.mp4", finalPath()).endsWith("/w/12_A/Lesson 1.mp4"));
    }
}

QTEST_GUILESS_MAIN(TestTemporaryOutput)
#include "tst_temporaryoutput.moc"

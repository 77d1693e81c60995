// Several korvane-batch watchers over one watched tree, sharing one
// processing log in a real PostgreSQL server: each sub-folder gets one
// licence profile and each file is encrypted once, also when a watcher is
// killed mid-file and another has to take its file once the claim lapses.

#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "PostgresCluster.h"
#include "SubFolderEncryption.h"
#include "WatcherProcesses.h"
#include "tst_reliability_support.h"

#include <QHash>
#include <QSet>
#include <QTest>

#include <libpq-fe.h>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr int kFolders = 10;
constexpr int kFiles = 300;
constexpr int kWatchers = 3;
constexpr int kRecordsBeforeKill = 60;
constexpr int kDoneWaitMs = 180000;
constexpr int kExitWaitMs = 60000;
// Every tenth output is turned back and compared with its input.
constexpr int kDecryptEvery = 10;

const char kCountRecords[] = "SELECT count(*) FROM file_process_details";
const char kClaimOnFile[] =
    "SELECT worker, extract(epoch FROM lease_until) FROM korvane_file_claims WHERE file_path = $1";

struct TreeFile
{
    int folder = 0;
    QString path;
    QByteArray content;
};

QString folderName(int folder)
{
    return QStringLiteral("%1_Course %2").arg(12 + folder).arg(QChar(u'A' + folder));
}

} // namespace

class TestSharedLog
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void watchersShareOneTree_data();
    void watchersShareOneTree();

private:
    QList<TreeFile> makeTree() const;
    // How the log names a path below the watched folder: by the library
    // mark the first watcher left at its root.
    QString keyOf(const QString &path) const;
    QStringList watchArguments(int leaseSeconds) const;

    PostgresCluster m_cluster;
    QString m_uri;
    int m_rows = 0;
};

void TestSharedLog::initTestCase()
{
    m_account.rights = {{"5", "Standard"}};
    startService();
    QString error;
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestSharedLog::init()
{
    startRow();
    const QString database = QStringLiteral("shared_row%1").arg(++m_rows);
    QString error;
    QVERIFY2(m_cluster.createDatabase(database, &error), qPrintable(error));
    m_uri = m_cluster.connectionUri(database);
}

void TestSharedLog::cleanup()
{
    endRow();
}

void TestSharedLog::cleanupTestCase()
{
    m_cluster.stop();
}

QList<TreeFile> TestSharedLog::makeTree() const
{
    QList<TreeFile> files;
    for (int i = 0; i < kFiles; ++i) {
        TreeFile file;
        file.folder = i % kFolders;
        // A few one level down; every name differs, so that the stand-in
        // can hold a run by its name.
        const QString relative = folderName(file.folder) + (i % 25 == 7 ? QStringLiteral("/extras") : QString())
                                 + QStringLiteral("/lesson %1.mp4").arg(i, 3, 10, QChar(u'0'));
        file.path = watched() + u'/' + relative;
        file.content = contentOf(relative) + QByteArray((i * 37) % 4000, char('a' + i % 26));
        files << file;
    }
    return files;
}

QString TestSharedLog::keyOf(const QString &path) const
{
    return libraryKeyOf(watched(), path);
}

QStringList TestSharedLog::watchArguments(int leaseSeconds) const
{
    QStringList arguments{"watch",        "--watch",          watched(), "--output", output(), "--process-log",
                          m_uri,          "--stable-seconds", "1",       "--right",  "5",      "--email",
                          m_account.email};
    if (leaseSeconds > 0)
        arguments << "--lease-seconds" << QString::number(leaseSeconds);
    return arguments;
}

void TestSharedLog::watchersShareOneTree_data()
{
    QTest::addColumn<int>("leaseSeconds"); // 0: the default lease
    QTest::addColumn<bool>("killOne");
    QTest::newRow("three watchers over one tree") << 0 << false;
    QTest::newRow("one watcher killed mid-file") << 2 << true;
}

void TestSharedLog::watchersShareOneTree()
{
    QFETCH(int, leaseSeconds);
    QFETCH(bool, killOne);

    const QList<TreeFile> files = makeTree();
    for (const TreeFile &file : files)
        QVERIFY(writeFile(file.path, file.content));
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    const qsizetype rightsBefore = m_double->rightAttachments().size();
    LogDatabase db(m_uri);
    QVERIFY(db.isOpen());

    // Destroyed in this order: the held runs let go, then the watchers end.
    WatcherGroup watchers(work());
    HeldRuns held(work() + QStringLiteral("/holds"));
    QVERIFY(QDir().mkpath(held.folder()));
    // The victim's first run in the second half of the folders waits, so
    // that it is surely mid-file when killed, having encrypted its share of
    // the first half by then.
    if (killOne) {
        for (const TreeFile &file : files) {
            if (file.folder >= kFolders / 2)
                QVERIFY(held.hold(QFileInfo(file.path).fileName()));
        }
    }
    for (int i = 0; i < kWatchers; ++i) {
        QStringList extra{"KORVANE_STANDIN_SLEEP=0.05"};
        if (killOne && i == 0)
            extra << "KORVANE_STANDIN_HOLD_EACH=" + held.folder();
        watchers.start(cliEnvironment(home(), m_account.authString, extra), watchArguments(leaseSeconds));
    }
    QVERIFY(watchers.allStarted());

    std::optional<QString> killedOn;
    if (killOne) {
        QTRY_VERIFY2_WITH_TIMEOUT(watchers.anyEndedUnasked()
                                      || (db.count(kCountRecords) >= kRecordsBeforeKill && held.waiting()),
                                  watchers.report().constData(), kDoneWaitMs);
        QVERIFY2(!watchers.anyEndedUnasked(), watchers.report().constData());
        killedOn = held.waiting();
        QVERIFY(killedOn);
        // While its packager runs the victim keeps the file: its claim is
        // renewed past the lease it was taken with, and nobody takes it over.
        QString heldPath;
        for (const TreeFile &file : files) {
            if (QFileInfo(file.path).fileName() == *killedOn)
                heldPath = file.path;
        }
        const QString victim = u'/' + QString::number(watchers.at(0).processId()) + u'/';
        // The log names files by their library and their path below its root.
        heldPath = keyOf(heldPath);
        const QList<QStringList> taken = db.rows(kClaimOnFile, heldPath);
        QCOMPARE(taken.size(), 1);
        QVERIFY2(taken.first().value(0).contains(victim), qPrintable(taken.first().value(0)));
        const double takenUntil = taken.first().value(1).toDouble();
        const auto claimOnHeldFile = [&] { return db.rows(kClaimOnFile, heldPath).value(0); };
        QTRY_VERIFY2_WITH_TIMEOUT(!claimOnHeldFile().value(0).contains(victim)
                                      || claimOnHeldFile().value(1).toDouble() > takenUntil + leaseSeconds,
                                  watchers.report().constData(), kDoneWaitMs);
        QVERIFY2(claimOnHeldFile().value(0).contains(victim), qPrintable(claimOnHeldFile().join(u' ')));
        const QList<qint64> running = childProcesses("mp4encrypt", watchers.at(0).processId());
        QCOMPARE(running.size(), 1);
        watchers.kill(0);
        QCOMPARE(watchers.at(0).exitStatus(), QProcess::CrashExit);
        // The orphaned packager finishes its file; the claim its watcher held
        // lapses, and a survivor encrypts the file again and records it.
        held.release();
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(running.first()), kExitWaitMs);
    }

    // Done when every file is recorded; a watcher that ends by itself ends the wait early.
    QTRY_VERIFY2_WITH_TIMEOUT(watchers.anyEndedUnasked() || db.count(kCountRecords) >= kFiles,
                              watchers.report().constData(), kDoneWaitMs);
    QVERIFY2(!watchers.anyEndedUnasked(), watchers.report().constData());
    QVERIFY2(watchers.terminateAll(), watchers.report().constData());
    for (int i = killOne ? 1 : 0; i < kWatchers; ++i) {
        QVERIFY2(watchers.at(size_t(i)).exitStatus() == QProcess::NormalExit, watchers.report().constData());
        QVERIFY2(watchers.at(size_t(i)).exitCode() == 0, watchers.report().constData());
    }

    // One profile per sub-folder, whichever watcher made it, and its right.
    const QList<CreatedProfile> profiles = m_double->createdProfiles().mid(profilesBefore);
    QSet<QString> profileNames, profileIds;
    for (const CreatedProfile &profile : profiles) {
        profileNames << profile.name;
        profileIds << profile.id;
    }
    QSet<QString> folderNames;
    for (int folder = 0; folder < kFolders; ++folder)
        folderNames << folderName(folder);
    QCOMPARE(profiles.size(), kFolders);
    QCOMPARE(profileNames, folderNames);
    QCOMPARE(m_double->rightAttachments().size() - rightsBefore, kFolders);

    // Each sub-folder mapped once, to one of those profiles.
    QHash<QString, QString> licenseOfFolder;
    for (const QStringList &row : db.rows("SELECT folder_path, license_id FROM folder_license_map"))
        licenseOfFolder.insert(row.value(0), row.value(1));
    QCOMPARE(db.count("SELECT count(*) FROM folder_license_map"), kFolders);
    QCOMPARE(licenseOfFolder.size(), kFolders);
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString license = licenseOfFolder.value(keyOf(watched() + u'/' + folderName(folder)));
        QVERIFY2(profileIds.contains(license), qPrintable(folderName(folder)));
    }

    // One record per file, under its folder's profile, and no claim left.
    QHash<QString, QString> recordedProfile;
    for (const QStringList &row : db.rows("SELECT file_path, profile_id FROM file_process_details"))
        recordedProfile.insert(row.value(0), row.value(1));
    QCOMPARE(db.count(kCountRecords), kFiles);
    QCOMPARE(recordedProfile.size(), kFiles);
    for (const TreeFile &file : files) {
        QVERIFY2(recordedProfile.contains(keyOf(file.path)), qPrintable(file.path));
        QCOMPARE(recordedProfile.value(keyOf(file.path)),
                 licenseOfFolder.value(keyOf(watched() + u'/' + folderName(file.folder))));
    }
    QCOMPARE(db.count("SELECT count(*) FROM korvane_file_claims"), 0);

    // Every file through the packager once; the killed watcher's file twice.
    QHash<QString, int> runs;
    int totalRuns = 0;
    for (const QByteArray &line : readFile(record()).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        if (arguments.size() != 8)
            continue;
        ++totalRuns;
        ++runs[QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(5))))];
    }
    QCOMPARE(totalRuns, kFiles + (killOne ? 1 : 0));
    QCOMPARE(runs.size(), kFiles);
    for (const TreeFile &file : files) {
        const int expected = killedOn && QFileInfo(file.path).fileName() == *killedOn ? 2 : 1;
        QVERIFY2(runs.value(file.path) == expected,
                 qPrintable(QStringLiteral("%1: %2 runs").arg(file.path).arg(runs.value(file.path))));
    }

    // Every copy where the layout puts it; a sample (and the file encrypted
    // twice) turned back into its input.
    for (int i = 0; i < files.size(); ++i) {
        const TreeFile &file = files.at(i);
        const QString license = licenseOfFolder.value(keyOf(watched() + u'/' + folderName(file.folder)));
        const QString copy = autoOutputPath(file.path, watched(), output(), license).outputPath;
        QVERIFY2(QFileInfo(copy).isFile(), qPrintable(copy));
        if (i % kDecryptEvery == 0 || (killedOn && QFileInfo(file.path).fileName() == *killedOn))
            QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(license), copy),
                     std::optional<QByteArray>(file.content));
    }
}

QTEST_GUILESS_MAIN(TestSharedLog)
#include "tst_sharedlog.moc"

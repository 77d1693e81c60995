// Faults from outside while a packager runs, against whole korvane-batch
// processes: a claim taken over, the shared log's server restarted, the
// tool killed. Each copy reaches its final name from one run only, never
// half-written, and each file is recorded once and encrypted by one watcher.

#include "FaultMatrixFixture.h"
#include "FileNaming.h"
#include "PostgresCluster.h"
#include "TemporaryOutput.h"
#include "WatcherProcesses.h"
#include "tst_reliability_support.h"

#include <QScopeGuard>
#include <QTest>

#include <libpq-fe.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

using namespace korvane;
using namespace korvane::testing;

namespace {

constexpr int kStepWaitMs = 90000;
const QString kLesson = QStringLiteral("12_A/lesson 1.mp4");

// The first column of the first row of a statement run through a
// connection of the test's own; empty when there is none or on an error.
QString queryValue(const QString &uri, const char *sql, const QString &parameter = QString())
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    QString value;
    if (PQstatus(connection) == CONNECTION_OK) {
        const QByteArray bytes = parameter.toUtf8();
        const char *values[] = {bytes.constData()};
        PGresult *result = PQexecParams(connection, sql, parameter.isNull() ? 0 : 1, nullptr,
                                        parameter.isNull() ? nullptr : values, nullptr, nullptr, 0);
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
            value = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(connection);
    return value;
}

const char kRecordsOf[] = "SELECT count(*) FROM file_process_details WHERE file_path = $1";
const char kLeaseOver[] = "SELECT lease_until < now() FROM korvane_file_claims WHERE file_path = $1";
const char kLicense[] = "SELECT license_id FROM folder_license_map";

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// The input paths of the stand-in's runs in one record file.
QStringList packagerInputs(const QString &recordFile)
{
    QStringList inputs;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        if (arguments.size() == 8)
            inputs << QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(5))));
    }
    return inputs;
}

// Entries below `folder` whose names begin with a dot.
QStringList hiddenEntriesBelow(const QString &folder)
{
    QStringList hidden;
    for (const QString &entry : treeOf(folder)) {
        if (entry.section(u'/', -1).startsWith(u'.'))
            hidden << entry;
    }
    return hidden;
}

// One korvane-batch process of a row, writing what it says to a file. Ended
// when the row ends, however it ends (let go first if it was stopped), and
// the packager it leaves behind, if any, waited for.
class ToolProcess
{
public:
    ToolProcess(const QString &logFile, const QProcessEnvironment &environment, const QStringList &arguments)
        : m_logFile(logFile)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logFile);
        m_process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), arguments);
    }
    ~ToolProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_left << childProcesses("mp4encrypt", m_process.processId());
            signal(SIGCONT);
            m_process.kill();
            m_process.waitForFinished(kStepWaitMs);
        }
        for (const qint64 pid : std::as_const(m_left)) {
            if (!QTest::qWaitFor([pid] { return processEnded(pid); }, kStepWaitMs))
                qWarning("a packager left by korvane-batch still runs: %lld", pid);
        }
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    QProcess &process() { return m_process; }
    bool started() { return m_process.waitForStarted(kStepWaitMs); }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    QString log() const { return QString::fromUtf8(readFile(m_logFile)); }
    // Its one running packager, noted so that the row waits for it.
    std::optional<qint64> packager()
    {
        const QList<qint64> running = childProcesses("mp4encrypt", m_process.processId());
        if (running.size() != 1)
            return std::nullopt;
        m_left << running.first();
        return running.first();
    }
    // SIGTERM, as a service manager stops a watcher; true once it has ended.
    bool terminate()
    {
        signal(SIGCONT);
        signal(SIGTERM);
        return m_process.waitForFinished(kStepWaitMs);
    }

private:
    QString m_logFile;
    QProcess m_process;
    QList<qint64> m_left;
};

} // namespace

class TestExactlyOnceOutputs
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup() { endRow(); }
    void cleanupTestCase() { m_cluster.stop(); }

    void claimTakenOverWhileThePackagerRuns();
    void serverRestartedWhileAPackagerRuns();
    void killedProgramLeavesNoPartialFileUnderTheFinalName_data();
    void killedProgramLeavesNoPartialFileUnderTheFinalName();

private:
    QStringList watchArguments(int leaseSeconds) const;
    // A watcher with a record and a log of its own, its runs of held names
    // waiting while they are held in `holds` (none: never held).
    std::unique_ptr<ToolProcess> startWatcher(const QString &name, int leaseSeconds, const QString &holds = {});
    QString lessonPath() const { return watched() + u'/' + kLesson; }
    // How the shared log names it.
    QString lessonKey() const { return libraryKeyOf(watched(), lessonPath()); }
    QString holdFile(const QString &holds) const { return holds + "/lesson 1.mp4.hold"; }
    QString startedFile(const QString &holds) const { return holds + "/lesson 1.mp4.started"; }
    QString finalPathOfLesson() const;
    QString diagnosis(const std::vector<ToolProcess *> &tools) const;

    PostgresCluster m_cluster;
    QString m_uri;
    int m_rows = 0;
};

void TestExactlyOnceOutputs::initTestCase()
{
    m_account.profiles = {{"7", "Basic"}};
    m_account.rights = {{"5", "Standard"}};
    startService();
    QString error;
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestExactlyOnceOutputs::init()
{
    startRow();
    const QString database = QStringLiteral("outputs_row%1").arg(++m_rows);
    QString error;
    QVERIFY2(m_cluster.createDatabase(database, &error), qPrintable(error));
    m_uri = m_cluster.connectionUri(database);
    QVERIFY(writeFile(lessonPath(), contentOf(kLesson)));
}

QStringList TestExactlyOnceOutputs::watchArguments(int leaseSeconds) const
{
    return {"watch",
            "--watch",
            watched(),
            "--output",
            output(),
            "--process-log",
            m_uri,
            "--stable-seconds",
            "1",
            "--right",
            "5",
            "--email",
            m_account.email,
            "--lease-seconds",
            QString::number(leaseSeconds)};
}

std::unique_ptr<ToolProcess> TestExactlyOnceOutputs::startWatcher(const QString &name, int leaseSeconds,
                                                                  const QString &holds)
{
    QStringList extra{"KORVANE_STANDIN_RECORD=" + work() + "/record-" + name};
    if (!holds.isEmpty())
        extra << "KORVANE_STANDIN_HOLD_EACH=" + holds;
    return std::make_unique<ToolProcess>(work() + "/watcher-" + name + ".log",
                                         cliEnvironment(home(), m_account.authString, extra),
                                         watchArguments(leaseSeconds));
}

QString TestExactlyOnceOutputs::finalPathOfLesson() const
{
    return autoOutputPath(lessonPath(), watched(), output(), queryValue(m_uri, kLicense)).outputPath;
}

QString TestExactlyOnceOutputs::diagnosis(const std::vector<ToolProcess *> &tools) const
{
    QString text;
    for (size_t i = 0; i < tools.size(); ++i)
        text += QStringLiteral("\n--- watcher %1 ---\n").arg(i) + tools.at(i)->log().right(3000);
    return text;
}

// Watcher A is stopped (SIGSTOP) mid-file for longer than its lease; B takes
// the file over, encrypts and records it. When A goes on and its packager
// ends, A no longer holds the file: its copy never replaces B's at the final
// name, its own file goes, and A says why.
void TestExactlyOnceOutputs::claimTakenOverWhileThePackagerRuns()
{
    const QString holds = work() + "/holds-a";
    QVERIFY(writeFile(holdFile(holds), "held"));
    auto releaseHold = qScopeGuard([&] { QFile::remove(holdFile(holds)); });
    std::unique_ptr<ToolProcess> a = startWatcher("a", 2, holds);
    QVERIFY(a->started());
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(startedFile(holds)), qPrintable(diagnosis({a.get()})), kStepWaitMs);
    QVERIFY(a->packager());
    a->signal(SIGSTOP);
    QTRY_COMPARE_WITH_TIMEOUT(queryValue(m_uri, kLeaseOver, lessonKey()), QStringLiteral("t"), kStepWaitMs);

    std::unique_ptr<ToolProcess> b = startWatcher("b", 2);
    QVERIFY(b->started());
    QTRY_VERIFY2_WITH_TIMEOUT(queryValue(m_uri, kRecordsOf, lessonKey()) == u"1",
                              qPrintable(diagnosis({a.get(), b.get()})), kStepWaitMs);
    const QString finalPath = finalPathOfLesson();
    const quint64 bsCopy = inodeOf(finalPath);
    QVERIFY(bsCopy != 0);

    a->signal(SIGCONT);
    const qint64 aPackager = *a->packager();
    releaseHold.dismiss();
    QVERIFY(QFile::remove(holdFile(holds)));
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(aPackager), kStepWaitMs);
    const QString notKept = "❌ Encrypted copy not kept, another worker took the file over while it was being "
                            "encrypted (or the claim on it could not be confirmed): "
                            + lessonPath();
    QTRY_VERIFY2_WITH_TIMEOUT(a->log().contains(notKept), qPrintable(diagnosis({a.get(), b.get()})), 30000);

    QCOMPARE(inodeOf(finalPath), bsCopy); // B's copy, untouched
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(queryValue(m_uri, kLicense)), finalPath),
             std::optional<QByteArray>(contentOf(kLesson)));
    QCOMPARE(hiddenEntriesBelow(output()), QStringList());
    QCOMPARE(queryValue(m_uri, kRecordsOf, lessonKey()), QStringLiteral("1"));
    QCOMPARE(packagerInputs(work() + "/record-a"), QStringList{lessonPath()});
    QCOMPARE(packagerInputs(work() + "/record-b"), QStringList{lessonPath()});
    QVERIFY(a->terminate());
    QVERIFY(b->terminate());
}

// The shared log's server restarts (a fast shutdown and a start) while A's
// packager runs. The file ends up recorded once, by A, and B, watching the
// same tree, never encrypts it: the claim stays A's while its record waits.
void TestExactlyOnceOutputs::serverRestartedWhileAPackagerRuns()
{
    const QString holds = work() + "/holds-a";
    QVERIFY(writeFile(holdFile(holds), "held"));
    auto releaseHold = qScopeGuard([&] { QFile::remove(holdFile(holds)); });
    std::unique_ptr<ToolProcess> a = startWatcher("a", 30, holds);
    QVERIFY(a->started());
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(startedFile(holds)), qPrintable(diagnosis({a.get()})), kStepWaitMs);
    std::unique_ptr<ToolProcess> b = startWatcher("b", 30);
    QVERIFY(b->started());

    QString error;
    QVERIFY2(m_cluster.restart(&error), qPrintable(error));
    releaseHold.dismiss();
    QVERIFY(QFile::remove(holdFile(holds)));
    QTRY_VERIFY2_WITH_TIMEOUT(queryValue(m_uri, kRecordsOf, lessonKey()) == u"1",
                              qPrintable(diagnosis({a.get(), b.get()})), 2 * kStepWaitMs);

    QVERIFY2(!packagerInputs(work() + "/record-b").contains(lessonPath()), qPrintable(diagnosis({a.get(), b.get()})));
    QVERIFY(packagerInputs(work() + "/record-a").contains(lessonPath()));
    const QString finalPath = finalPathOfLesson();
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(queryValue(m_uri, kLicense)), finalPath),
             std::optional<QByteArray>(contentOf(kLesson)));
    QCOMPARE(hiddenEntriesBelow(output()), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(queryValue(m_uri, "SELECT count(*) FROM korvane_file_claims"), QStringLiteral("0"),
                              kStepWaitMs);
    QVERIFY(a->terminate());
    QVERIFY(b->terminate());
    QCOMPARE(queryValue(m_uri, kRecordsOf, lessonKey()), QStringLiteral("1"));
}

void TestExactlyOnceOutputs::killedProgramLeavesNoPartialFileUnderTheFinalName_data()
{
    QTest::addColumn<bool>("interruptedTwice"); // or SIGKILL
    QTest::newRow("killed (SIGKILL)") << false;
    QTest::newRow("interrupted twice, leaving at once") << true;
}

// A manual batch whose tool goes while its packager runs: the packager
// finishes on its own, but nothing reaches the final name, since only the
// tool moves a copy there. The next batch writes the copy and removes what
// the orphaned run left.
void TestExactlyOnceOutputs::killedProgramLeavesNoPartialFileUnderTheFinalName()
{
    QFETCH(bool, interruptedTwice);
    const QString holds = work() + "/holds";
    QVERIFY(writeFile(holdFile(holds), "held"));
    auto releaseHold = qScopeGuard([&] { QFile::remove(holdFile(holds)); });
    const QStringList encrypt{"encrypt",  "--profile", "7",       "--input",      watched() + "/12_A",
                              "--output", output(),    "--email", m_account.email};
    const QString finalPath = output() + "/7_12_A/lesson 1_P.mp4";
    {
        ToolProcess tool(work() + "/encrypt.log",
                         cliEnvironment(home(), m_account.authString, {"KORVANE_STANDIN_HOLD_EACH=" + holds}), encrypt);
        QVERIFY(tool.started());
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(startedFile(holds)), qPrintable(tool.log()), kStepWaitMs);
        const std::optional<qint64> packager = tool.packager();
        QVERIFY(packager);
        if (interruptedTwice) {
            tool.signal(SIGINT);
            QTRY_VERIFY_WITH_TIMEOUT(tool.log().contains("interrupted; stopping after the running file"), kStepWaitMs);
            tool.signal(SIGINT);
            QVERIFY(tool.process().waitForFinished(kStepWaitMs));
            QCOMPARE(tool.process().exitStatus(), QProcess::NormalExit);
        } else {
            tool.process().kill();
            QVERIFY(tool.process().waitForFinished(kStepWaitMs));
            QCOMPARE(tool.process().exitStatus(), QProcess::CrashExit);
        }
        releaseHold.dismiss();
        QVERIFY(QFile::remove(holdFile(holds)));
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(*packager), kStepWaitMs);
    }
    // The orphaned run wrote its whole copy, under its own hidden name only.
    QVERIFY(!QFileInfo::exists(finalPath));
    const QStringList left = treeOf(output() + "/7_12_A");
    QCOMPARE(left.size(), 1);
    QVERIFY2(TemporaryOutput::isTemporaryOf(left.first(), finalPath), qPrintable(left.first()));

    const CliRun again = runCli(encrypt, cliEnvironment(home(), m_account.authString));
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(treeOf(output() + "/7_12_A"), QStringList{"lesson 1_P.mp4"});
    QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), finalPath),
             std::optional<QByteArray>(contentOf(kLesson)));
}

QTEST_GUILESS_MAIN(TestExactlyOnceOutputs)
#include "tst_exactlyonce_outputs.moc"

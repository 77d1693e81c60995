// The stand-in packager's own contract, which the other tests rely on.

#include "tst_manual_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

namespace {

// The packager takes its paths as padded Base64 of their UTF-8 bytes, so "/a" is passed as "L2E=".
QString b64(const QString &path)
{
    return QString::fromLatin1(path.toUtf8().toBase64());
}

struct Result
{
    // Stays -1 when the run does not start, times out or crashes, so a comparison with a real
    // status of 0, 1 or 2 fails.
    int exitCode = -1;
    QByteArray output;
};

Result runStandin(const QStringList &args)
{
    QProcess process;
    // Messages are found in the output whichever of the two streams they were written to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(standinPackager(), args);
    Result result;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.output = process.readAll();
    return result;
}

} // namespace

// Qt Test calls each private slot as a test, once for each row of the slot with the same name plus
// "_data".
class TestPackagerStandin : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void refusesAnythingButTheEightArguments_data();
    void refusesAnythingButTheEightArguments();
    void failsWithAMessage_data();
    void failsWithAMessage();
    void encryptedCopySaysWhatItIsAndTurnsBack();
    void refusesOnlyTheFileOfThatName_data();
    void refusesOnlyTheFileOfThatName();
    void heldRunWaitsUntilTheHoldIsRemoved();
    void runRecordMarksStartAndEnd();

private:
    // The data rows that change arguments address this list by index: option names sit at even
    // positions, their values at the odd ones after them. Index 5 is the encoded input path and 7
    // the encoded output path.
    QStringList encryptArgs(const QString &input, const QString &output, const QString &profile = "P") const
    {
        return {"-server_domain",
                "com",
                "-profile",
                profile,
                "-input_file_utf8_base64_encoded",
                b64(input),
                "-output_file_utf8_base64_encoded",
                b64(output)};
    }
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_input;
};

// Runs before every test and every data row. Replacing m_dir deletes the previous folder with its
// files, so no output is carried over into the next row.
void TestPackagerStandin::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_input = m_dir->filePath("in.mp4");
    QVERIFY(writeFile(m_input, "plain"));
}

void TestPackagerStandin::refusesAnythingButTheEightArguments_data()
{
    QTest::addColumn<QStringList>("change"); // "drop N", "swap A B", "set N VALUE", "add VALUE"
    QTest::newRow("nothing") << QStringList{"clear"};
    // Index 7 is the output path, so its option is left without a value.
    QTest::newRow("seven arguments") << QStringList{"drop", "7"};
    QTest::newRow("nine arguments") << QStringList{"add", "-extra"};
    // Swaps only the option names, giving "-profile com -server_domain P": still eight arguments,
    // but in the wrong order.
    QTest::newRow("profile before domain") << QStringList{"swap", "0", "2"};
    QTest::newRow("misspelt option") << QStringList{"set", "4", "-input_file"};
    QTest::newRow("path not Base64") << QStringList{"set", "5", "not base64!"};
    // "/a" encoded without its closing "=". A lenient decoder would accept it.
    QTest::newRow("path Base64 without padding") << QStringList{"set", "5", "L2E"};
}

void TestPackagerStandin::refusesAnythingButTheEightArguments()
{
    QFETCH(QStringList, change);
    QStringList args = encryptArgs(m_input, m_dir->filePath("out.mp4"));
    if (change[0] == "clear")
        args.clear();
    else if (change[0] == "drop")
        args.removeAt(change[1].toInt());
    else if (change[0] == "add")
        args << change[1];
    else if (change[0] == "swap")
        args.swapItemsAt(change[1].toInt(), change[2].toInt());
    else if (change[0] == "set")
        args[change[1].toInt()] = change[2];
    const Result result = runStandin(args);
    // Status 2 means wrong usage; a well-formed call that fails ends with 1, as
    // failsWithAMessage() checks.
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.output.contains("usage: mp4encrypt"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("out.mp4")));
}

void TestPackagerStandin::failsWithAMessage_data()
{
    // Input and output are names inside m_dir; the test adds the folder.
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("refused"); // KORVANE_STANDIN_REFUSE, when not empty
    QTest::newRow("input missing") << "missing.mp4"
                                   << "out.mp4" << QByteArray("cannot read input file") << QByteArray();
    QTest::newRow("output folder missing")
        << "in.mp4"
        << "nowhere/out.mp4" << QByteArray("output folder does not exist") << QByteArray();
    // The message is expected up to its newline, and it gives the bare file name although the
    // packager was passed the full path.
    QTest::newRow("the refused file") << "in.mp4"
                                      << "out.mp4"
                                      << QByteArray("mp4encrypt: in.mp4 is refused (KORVANE_STANDIN_REFUSE)\n")
                                      << QByteArray("in.mp4");
}

void TestPackagerStandin::failsWithAMessage()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, refused);
    // Set only for the row that needs it, and kept in the optional so that it outlives the if and
    // still holds during the run.
    std::optional<ScopedEnvironment> refusal;
    if (!refused.isEmpty())
        refusal.emplace("KORVANE_STANDIN_REFUSE", refused);
    const Result result = runStandin(encryptArgs(m_dir->filePath(input), m_dir->filePath(output)));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.output.contains(message), result.output.constData());
    // Nothing is left behind, not even a temporary file.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"in.mp4"});
}

void TestPackagerStandin::encryptedCopySaysWhatItIsAndTurnsBack()
{
    const QString output = m_dir->filePath("out.mp4");
    QCOMPARE(runStandin(encryptArgs(m_input, output, "secret")).exitCode, 0);
    const QByteArray encrypted = readFile(output);
    QVERIFY(encrypted.contains("NOT DRM protection"));
    QVERIFY(!encrypted.contains("plain"));
    QCOMPARE(decryptWithStandin("secret", output), std::optional<QByteArray>("plain"));
    // A wrong profile may give no value or other bytes; both pass, as long as the plain text does
    // not come back.
    QVERIFY(decryptWithStandin("other", output) != std::optional<QByteArray>("plain"));
    // Only files it wrote itself are turned back.
    QVERIFY(!decryptWithStandin("secret", m_input).has_value());
}

// None of these equals "in.mp4", so the run must succeed. "in" would catch a match by prefix or
// substring, "folder/in.mp4" one that strips the folder from the variable's value.
void TestPackagerStandin::refusesOnlyTheFileOfThatName_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::newRow("another name") << QByteArray("other.mp4");
    QTest::newRow("the name with a folder") << QByteArray("folder/in.mp4");
    QTest::newRow("part of the name") << QByteArray("in");
}

void TestPackagerStandin::refusesOnlyTheFileOfThatName()
{
    QFETCH(QByteArray, refused);
    const ScopedEnvironment refusal("KORVANE_STANDIN_REFUSE", refused);
    const QString output = m_dir->filePath("out.mp4");
    QCOMPARE(runStandin(encryptArgs(m_input, output)).exitCode, 0);
    QCOMPARE(decryptWithStandin("P", output), std::optional<QByteArray>("plain"));
}

void TestPackagerStandin::heldRunWaitsUntilTheHoldIsRemoved()
{
    const QString hold = m_dir->filePath("hold");
    const QString record = m_dir->filePath("record");
    const QString output = m_dir->filePath("out.mp4");
    QVERIFY(writeFile(hold, "held"));
    QProcess process;
    // Starts from the system environment because setProcessEnvironment() replaces the whole set
    // rather than adding to it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KORVANE_STANDIN_HOLD", hold);
    environment.insert("KORVANE_STANDIN_RECORD", record);
    process.setProcessEnvironment(environment);
    // Not started through runStandin(), which would block until the end while the hold file can
    // only be removed from here.
    process.start(standinPackager(), encryptArgs(m_input, output));
    // The run is recorded before it is held: from then on it waits.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(record).endsWith('\n'), 60000);
    // Nothing marks a run that does not end: time for one that was wrongly
    // let through to finish.
    QVERIFY(!process.waitForFinished(300));
    QVERIFY(!QFileInfo::exists(output));
    QVERIFY(QFile::remove(hold));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(decryptWithStandin("P", output), std::optional<QByteArray>("plain"));
}

void TestPackagerStandin::runRecordMarksStartAndEnd()
{
    const QString hold = m_dir->filePath("hold");
    const QString runs = m_dir->filePath("runs");
    // The spaces in folder and file name prove that paths cannot break the record's
    // space-separated fields.
    const QString output = m_dir->filePath("out dir/copy one.mp4");
    QVERIFY(QDir().mkpath(m_dir->filePath("out dir")));
    QVERIFY(writeFile(hold, "held"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KORVANE_STANDIN_HOLD", hold);
    environment.insert("KORVANE_STANDIN_RUN_RECORD", runs);
    process.setProcessEnvironment(environment);
    process.start(standinPackager(), encryptArgs(m_input, output));
    // The start is written before the run waits; the end only once it is done.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(runs).endsWith('\n'), 60000);
    // Fields checked here: 0 the event, 3 the packager's process id, 4 that of its parent, 5 the
    // exit status or "-" while running, 6 and 7 the input and output paths as hex of their UTF-8
    // bytes.
    const QList<QByteArray> start = readFile(runs).trimmed().split(' ');
    QCOMPARE(start.size(), 8);
    QCOMPARE(start.at(0), QByteArray("start"));
    // Must be compared while the run is held, since processId() returns 0 once the process has
    // finished.
    QCOMPARE(start.at(3).toLongLong(), process.processId());
    QCOMPARE(start.at(4).toLongLong(), QCoreApplication::applicationPid());
    QCOMPARE(start.at(5), QByteArray("-"));
    QCOMPARE(QByteArray::fromHex(start.at(6)), m_input.toUtf8());
    QCOMPARE(QByteArray::fromHex(start.at(7)), output.toUtf8());
    QVERIFY(QFile::remove(hold));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);

    // Without trimmed() the final newline would add an empty third element to the two lines.
    const QList<QByteArray> lines = readFile(runs).trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QList<QByteArray> end = lines.at(1).split(' ');
    QCOMPARE(end.size(), 8);
    QCOMPARE(end.at(0), QByteArray("end"));
    // Equal values are accepted, as a short run may start and end on the same one.
    QVERIFY(end.at(1).toLongLong() >= start.at(1).toLongLong());
    QCOMPARE(end.at(3), start.at(3));
    QCOMPARE(end.at(5), QByteArray("0"));
    QCOMPARE(end.mid(6), start.mid(6));
    QCOMPARE(decryptWithStandin("P", output), std::optional<QByteArray>("plain"));

    // A failed run is recorded with its status.
    QCOMPARE(runStandin(encryptArgs(m_dir->filePath("missing.mp4"), output)).exitCode, 1);
    // The record variable was set only for process, not for runStandin(), so the count stays at
    // the first run's two lines.
    QCOMPARE(readFile(runs).count('\n'), 2);
    environment.remove("KORVANE_STANDIN_HOLD");
    process.setProcessEnvironment(environment);
    process.start(standinPackager(), encryptArgs(m_dir->filePath("missing.mp4"), output));
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 1);
    const QList<QByteArray> failed = readFile(runs).trimmed().split('\n');
    // Two lines from the first run and two from this one; index 3 is the end of the failed run.
    QCOMPARE(failed.size(), 4);
    // value() gives an empty array for a line with too few fields, so the comparison fails instead
    // of reading out of range.
    QCOMPARE(failed.at(3).split(' ').value(5), QByteArray("1"));
}

// Creates a QCoreApplication, enough for QProcess and the event loop, so the test needs no
// display.
QTEST_GUILESS_MAIN(TestPackagerStandin)
#include "tst_packagerstandin.moc"

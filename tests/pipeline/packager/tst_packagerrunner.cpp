#include "Diagnostics.h"
#include "Mp4EncryptPackager.h"
#include "PackagerRunner.h"
#include "tst_manual_support.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace korvane;
using namespace korvane::testing;

namespace {

// One const instance serves the whole program, including the worker threads of
// severalThreadsRunAtOnce, which call run on it at the same time.
const Mp4EncryptPackager kMp4Encrypt;

PackagerOutcome runMp4Encrypt(const PackagerRequest &request)
{
    return kMp4Encrypt.run(request);
}

// Lets a test go straight to the exit details. Any other outcome gives a warning and the status
// -12345, which no test expects, so the caller's comparison fails there instead of this helper
// having to stop the test.
PackagerExited expectExited(const PackagerOutcome &outcome)
{
    if (const auto *exited = std::get_if<PackagerExited>(&outcome))
        return *exited;
    qWarning("the packager did not run to an exit");
    return PackagerExited{-12345, std::nullopt, std::nullopt};
}

// Decodes the stand-in's record file: one list of arguments per run.
QList<QStringList> recordedRuns(const QString &recordFile)
{
    QList<QStringList> runs;
    // A line is a run and its arguments are hex words with a space between them, so spaces and
    // line breaks inside an argument cannot be taken for separators. For example "2d61 62" gives
    // "-a" and "b".
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        // The line break that ends the last record leaves an empty piece after the split, which
        // would otherwise count as one more run.
        if (line.isEmpty())
            continue;
        QStringList args;
        for (const QByteArray &hex : line.split(' '))
            args << QString::fromUtf8(QByteArray::fromHex(hex));
        runs << args;
    }
    return runs;
}

} // namespace

// Qt Test runs the private slots in the order declared here, and calls a slot's _data function
// first to get its rows. Tests share no files: those that need any make a folder of their own.
class TestPackagerRunner : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void domainFollowsTheRegion_data();
    void domainFollowsTheRegion();
    void argumentsAreTheEightInOrder_data();
    void argumentsAreTheEightInOrder();
    void hostilePathsReachThePackagerUnchanged_data();
    void hostilePathsReachThePackagerUnchanged();
    void profileIsPassedWithoutTrimming();
    void announceBlockIsWrittenOnlyWhenAsked();
    void exitStatusAndOutput_data();
    void exitStatusAndOutput();
    void severalMegabytesOfOutputNeverBlock();
    void onlyTheEndOfTheOutputIsKept_data();
    void onlyTheEndOfTheOutputIsKept();
    void earlierOutputLeftUntouchedIsNotWritten();
    void noResourceFolderMeansExecutableNotFound();
    void missingOrUnusableExecutableFailsToLaunch_data();
    void missingOrUnusableExecutableFailsToLaunch();
    void severalThreadsRunAtOnce();

private:
    QTemporaryDir m_dir;
};

void TestPackagerRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFileInfo(standinPackager()).isExecutable(), qPrintable(standinPackager()));
}

// These two strings are the values a request carries as its first field and that follow
// -server_domain in the arguments.
void TestPackagerRunner::domainFollowsTheRegion_data()
{
    QTest::addColumn<bool>("chinaRegion");
    QTest::addColumn<QString>("domain");
    QTest::newRow("international region") << false << "com";
    QTest::newRow("China region") << true << "cn";
}

void TestPackagerRunner::domainFollowsTheRegion()
{
    QFETCH(bool, chinaRegion);
    QFETCH(QString, domain);
    QCOMPARE(packagerDomain(chinaRegion), domain);
}

// The expected values are Base64 of the path's UTF-8 bytes, written out by hand so that the
// encoding is not checked against itself.
void TestPackagerRunner::argumentsAreTheEightInOrder_data()
{
    QTest::addColumn<QString>("inputPath");
    QTest::addColumn<QString>("inputBase64");
    QTest::newRow("ASCII") << "/in/a.mp4"
                           << "L2luL2EubXA0";
    // The bytes are 2F C3 A9, which make exactly four Base64 characters without padding. A Latin-1
    // encoding would have given E9 for the letter and another result.
    QTest::newRow("e acute takes its two UTF-8 bytes") << "/é"
                                                       << "L8Op";
    // Two bytes, 2F 61, fill only three Base64 characters, so the "=" has to be kept.
    QTest::newRow("padding") << "/a"
                             << "L2E=";
    // The result has both "+" and "/", so this row also fixes the standard alphabet and not the
    // URL-safe one, which uses "-" and "_".
    QTest::newRow("Chinese, no normalisation") << "/视频/第1集.mp4"
                                               << "L+inhumikS/nrKwx6ZuGLm1wNA==";
    QTest::newRow("decomposed e acute stays decomposed") << QStringLiteral("/e\u0301") << "L2XMgQ==";
}

void TestPackagerRunner::argumentsAreTheEightInOrder()
{
    QFETCH(QString, inputPath);
    QFETCH(QString, inputBase64);
    // The profile looks like Base64 but is expected as it stands; only the two paths are encoded.
    // The last field, true, asks for the announce block and must add no argument.
    const PackagerRequest request{"cn", "PARAM+/=", inputPath, "/out/x y.mp4", true};
    const QStringList expected = {"-server_domain",
                                  "cn",
                                  "-profile",
                                  "PARAM+/=",
                                  "-input_file_utf8_base64_encoded",
                                  inputBase64,
                                  "-output_file_utf8_base64_encoded",
                                  "L291dC94IHkubXA0"};
    QCOMPARE(kMp4Encrypt.buildArguments(request), expected);
}

// The names hold characters that a shell or an option parser could act on, or that a wrong text
// encoding would spoil.
void TestPackagerRunner::hostilePathsReachThePackagerUnchanged_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("spaces") << "my  clip .mp4";
    QTest::newRow("quotes") << "it's \"quoted\".mp4";
    QTest::newRow("command substitution") << "$(touch CANARY) `touch CANARY`.mp4";
    QTest::newRow("separators") << "a; touch CANARY; b & c | d.mp4";
    QTest::newRow("line break") << "first\nsecond.mp4";
    QTest::newRow("non-ASCII") << "été 视频.mp4";
    // The name looks like the packager's own option. Standard Base64 has no dash, so the encoded
    // path can't be read as one.
    QTest::newRow("leading dash") << "-profile.mp4";
}

void TestPackagerRunner::hostilePathsReachThePackagerUnchanged()
{
    QFETCH(QString, name);
    QTemporaryDir work;
    // A shell that ran any part of the name would create CANARY in the
    // working folder, which is the packager's too.
    const QString canary = work.filePath("CANARY");
    const QString previousFolder = QDir::currentPath();
    // The commands in the names touch a relative path, so the current folder must be the one where
    // the test looks for CANARY.
    QVERIFY(QDir::setCurrent(work.path()));
    // A failed check returns from the test early, so the folder is restored by a guard. It is
    // declared after work and therefore runs first, which takes the process out of the folder
    // before that is deleted.
    auto restore = qScopeGuard([&] { QDir::setCurrent(previousFolder); });
    const QString input = work.filePath("in/" + name);
    const QString output = work.filePath("out/" + name + ".enc");
    const QByteArray content = "media bytes for " + name.toUtf8();
    QVERIFY(writeFile(input, content));
    QVERIFY(QDir().mkpath(work.filePath("out")));

    ScopedEnvironment record("KORVANE_STANDIN_RECORD", QFile::encodeName(work.filePath("record")));
    const PackagerOutcome outcome = runMp4Encrypt({"com", "profile-1", input, output, false});
    const PackagerExited exited = expectExited(outcome);
    QCOMPARE(exited.exitStatus, 0);

    const QList<QStringList> runs = recordedRuns(work.filePath("record"));
    QCOMPARE(runs.size(), 1);
    // The argument list itself is fixed by argumentsAreTheEightInOrder; what counts here is that
    // the child process received exactly that list.
    QCOMPARE(runs.first(), kMp4Encrypt.buildArguments({"com", "profile-1", input, output, false}));
    // Getting the content back shows that the packager read the right input and wrote to the right
    // output, beyond having received the right text.
    QCOMPARE(decryptWithStandin("profile-1", output), std::optional<QByteArray>(content));
    QVERIFY(!QFileInfo::exists(canary));
    // Hidden files are counted too, so a part file left behind or a second file from a name split
    // in two would fail here.
    QCOMPARE(QDir(work.filePath("out")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestPackagerRunner::profileIsPassedWithoutTrimming()
{
    QTemporaryDir work;
    const QString input = work.filePath("a.mp4");
    const QString output = work.filePath("a_P.mp4");
    QVERIFY(writeFile(input, "abc"));
    // Spaces at the front and a line break at the end are what trimming, or reading the value as a
    // line, would lose.
    const QString packagerParameter = QStringLiteral(" param with spaces\r\n");
    ScopedEnvironment record("KORVANE_STANDIN_RECORD", QFile::encodeName(work.filePath("record")));
    QCOMPARE(expectExited(runMp4Encrypt({"com", packagerParameter, input, output, false})).exitStatus, 0);
    // Index 3 is the value after -profile. value() gives an empty result when the record is
    // missing or short, so the comparison fails where an index would assert.
    QCOMPARE(recordedRuns(work.filePath("record")).value(0).value(3), packagerParameter);
    QCOMPARE(decryptWithStandin(packagerParameter, output), std::optional<QByteArray>("abc"));
    QVERIFY(decryptWithStandin(packagerParameter.trimmed(), output) != std::optional<QByteArray>("abc"));
}

void TestPackagerRunner::announceBlockIsWrittenOnlyWhenAsked()
{
    QTemporaryDir work;
    const QString input = work.filePath("in put.mp4");
    const QString output = work.filePath("out.mp4");
    QVERIFY(writeFile(input, "abc"));
    DiagnosticCapture capture;
    runMp4Encrypt({"cn", "P1", input, output, true});
    // The paths appear as plain text, not in the Base64 form the packager gets, and without quotes
    // although the input has a space.
    const QStringList expected = {"====================================",
                                  "Start encrypting:",
                                  "Input: " + input,
                                  "Output: " + output,
                                  "Domain: cn",
                                  "Profile: P1",
                                  "===================================="};
    // The whole list is compared, so any further diagnostic line during the run fails the test as
    // well.
    QCOMPARE(capture.lines(), expected);
    // Empties the capture so that the second run, which differs only in the flag, is judged on its
    // own lines.
    capture.clear();
    runMp4Encrypt({"cn", "P1", input, output, false});
    QVERIFY(capture.lines().isEmpty());
}

void TestPackagerRunner::exitStatusAndOutput_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<std::optional<QString>>("output"); // absent: the output must be absent
    QTest::addColumn<bool>("outputIsPrefix");           // the stand-in adds its own line on success
    QTest::addColumn<bool>("written");

    using Text = std::optional<QString>;
    QTest::newRow("success with text") << QByteArray() << QByteArray() << QByteArray("note\n") << 0 << Text("note\n")
                                       << true << true;
    QTest::newRow("status 1, no output") << QByteArray("KORVANE_STANDIN_EXIT") << QByteArray("1") << QByteArray() << 1
                                         << Text(QString()) << false << false;
    QTest::newRow("status 7 with a message")
        << QByteArray("KORVANE_STANDIN_EXIT") << QByteArray("7") << QByteArray("licence refused: 视频\n") << 7
        << Text(QStringLiteral("licence refused: 视频\n")) << false << false;
    // Bytes that are not valid UTF-8 leave the output absent, while the exit status is still
    // reported.
    QTest::newRow("output not valid UTF-8, status 3") << QByteArray("KORVANE_STANDIN_INVALID_UTF8") << QByteArray("1")
                                                      << QByteArray() << 3 << Text() << false << false;
    // A process ended by a signal has no exit status of its own; it is reported as 128 plus the
    // signal number, as shells do, here 137.
    QTest::newRow("killed by SIGKILL") << QByteArray("KORVANE_STANDIN_SIGNAL") << QByteArray("9") << QByteArray()
                                       << 128 + 9 << Text(QString()) << false << false;
    // What was written before the signal must still be there: status 143 comes with the text
    // "dying".
    QTest::newRow("ended by SIGTERM after a message")
        << QByteArray("KORVANE_STANDIN_SIGNAL") << QByteArray("15") << QByteArray("dying") << 128 + 15
        << Text(QStringLiteral("dying")) << false << false;
    // The runner reports status 0 as it is, even with no file written. Turning that into a failure
    // is the work of judgePackagerRun, tested in earlierOutputLeftUntouchedIsNotWritten.
    QTest::newRow("status 0 without writing") << QByteArray("KORVANE_STANDIN_SKIP_OUTPUT") << QByteArray("1")
                                              << QByteArray() << 0 << Text(QString()) << false << false;
}

void TestPackagerRunner::exitStatusAndOutput()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, message);
    QFETCH(int, exitStatus);
    QFETCH(std::optional<QString>, output);
    QFETCH(bool, outputIsPrefix);
    QFETCH(bool, written);

    QTemporaryDir work;
    const QString input = work.filePath("a.mp4");
    const QString outputPath = work.filePath("a_P.mp4");
    QVERIFY(writeFile(input, "abc"));
    // The number of variables differs by row, and they must stay set until the run is over, so the
    // test holds them here until it returns.
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    if (!variable.isEmpty())
        environment.push_back(std::make_unique<ScopedEnvironment>(variable.constData(), value));
    if (!message.isEmpty())
        environment.push_back(std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_MESSAGE", message));
    // This row's own variable only asks for the invalid bytes, so its status, 3, needs a second
    // variable.
    if (variable == "KORVANE_STANDIN_INVALID_UTF8")
        environment.push_back(
            std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_EXIT", QByteArray::number(exitStatus)));

    const PackagerExited exited = expectExited(runMp4Encrypt({"com", "P", input, outputPath, false}));
    QCOMPARE(exited.exitStatus, exitStatus);
    if (!output)
        QVERIFY(!exited.output.has_value());
    else if (outputIsPrefix)
        QVERIFY(exited.output && exited.output->startsWith(*output) && exited.output->size() > output->size());
    else
        QCOMPARE(exited.output, output);
    QCOMPARE(QFileInfo::exists(outputPath), written);
}

// A pipe holds far less than 6 MiB. A runner that waited for the exit before reading would leave
// the child stuck in a write and both waiting for ever.
void TestPackagerRunner::severalMegabytesOfOutputNeverBlock()
{
    QTemporaryDir work;
    const QString input = work.filePath("a.mp4");
    QVERIFY(writeFile(input, "abc"));
    constexpr int bytes = 6 * 1024 * 1024;
    ScopedEnvironment flood("KORVANE_STANDIN_OUTPUT_BYTES", QByteArray::number(bytes));
    const PackagerExited exited = expectExited(runMp4Encrypt({"com", "P", input, work.filePath("a_P.mp4"), false}));
    QCOMPARE(exited.exitStatus, 0);
    QVERIFY(exited.output.has_value());
    // Only the end is kept; it holds the stand-in's last line.
    QCOMPARE(exited.output->toUtf8().size(), kPackagerOutputKeptBytes);
    QVERIFY(exited.output->endsWith(QStringLiteral("(domain com)\n")));
    QCOMPARE(decryptWithStandin("P", work.filePath("a_P.mp4")), std::optional<QByteArray>("abc"));
}

// The output is a whole number of lines, so the cut is found from the remainder of 65536 by the
// line length. With 13 bytes a line the remainder is 3, so the cut is at byte 13 - 3 = 10; 度 takes
// bytes 9 to 11, and its last 2 bytes are dropped.
void TestPackagerRunner::onlyTheEndOfTheOutputIsKept_data()
{
    QTest::addColumn<QByteArray>("line"); // repeated to make the output
    QTest::addColumn<int>("repeats");
    QTest::addColumn<int>("droppedAtTheCut"); // bytes of the character cut in two, at the start of the end

    // Each line's length is chosen so that 64 KiB before the end falls where
    // the row says.
    QTest::newRow("6 MiB of ASCII") << QByteArray("progress 0123456789\n") << 6 * 1024 * 1024 / 20 << 0;
    // 13 bytes a line: 64 KiB before the end is the second byte of 度.
    QTest::newRow("three-byte characters cut after their first byte") << QByteArray("视频进度\n") << 500000 << 2;
    // 14 bytes a line: the third byte of 度.
    QTest::newRow("three-byte characters cut after their second byte") << QByteArray("视频 进度\n") << 500000 << 1;
    // 12 bytes a line: the second byte of the second 🎬.
    QTest::newRow("four-byte characters cut after their first byte") << QByteArray("abc🎬🎬\n") << 600000 << 3;
}

// However much a packager writes, the outcome holds the last 64 KiB at most,
// from the first whole character on, and it is still valid text.
void TestPackagerRunner::onlyTheEndOfTheOutputIsKept()
{
    QFETCH(QByteArray, line);
    QFETCH(int, repeats);
    QFETCH(int, droppedAtTheCut);

    QTemporaryDir work;
    const QString input = work.filePath("a.mp4");
    QVERIFY(writeFile(input, "abc"));
    const qint64 total = qint64(line.size()) * repeats;
    ScopedEnvironment flood("KORVANE_STANDIN_OUTPUT_BYTES", QByteArray::number(total));
    ScopedEnvironment text("KORVANE_STANDIN_OUTPUT_LINE", line);
    ScopedEnvironment status("KORVANE_STANDIN_EXIT", "1");
    const PackagerExited exited = expectExited(runMp4Encrypt({"com", "P", input, work.filePath("a_P.mp4"), false}));
    QCOMPARE(exited.exitStatus, 1);
    QVERIFY(exited.output.has_value());

    // The last 64 KiB of the output, which repeats `line`, without the bytes
    // of the character the cut falls into.
    QByteArray end;
    // For the 13-byte line the total is 6500000, so this is 6500000 - 65536 + 2 = 6434466. Its
    // remainder by 13 is 12, the line break just after the cut character.
    const qint64 first = total - kPackagerOutputKeptBytes + droppedAtTheCut;
    for (qint64 at = first; at < total; ++at)
        end += line.at(at % line.size());
    QCOMPARE(exited.output->size(), QString::fromUtf8(end).size());
    QCOMPARE(*exited.output, QString::fromUtf8(end));
    // Counts bytes again to show that the cut character is gone and not replaced: U+FFFD would add
    // three bytes of its own. With 2 bytes dropped, 65534 remain.
    QCOMPARE(exited.output->toUtf8().size(), kPackagerOutputKeptBytes - droppedAtTheCut);
}

// A file already at the output path that the run leaves as it was is not
// the run's output: a packager that exits with status 0 and writes nothing
// has failed, whatever an earlier run left there.
void TestPackagerRunner::earlierOutputLeftUntouchedIsNotWritten()
{
    QTemporaryDir work;
    const QString input = work.filePath("a.mp4");
    const QString output = work.filePath("a_P.mp4");
    QVERIFY(writeFile(input, "abc"));
    QVERIFY(writeFile(output, "an earlier copy"));
    const PackagerRequest request{"com", "P", input, output, false};
    {
        ScopedEnvironment skip("KORVANE_STANDIN_SKIP_OUTPUT", "1");
        const PackagerOutcome outcome = runMp4Encrypt(request);
        QCOMPARE(expectExited(outcome).exitStatus, 0);
        // The file exists at this point, so looking only for a file at the output path would
        // wrongly answer yes.
        QVERIFY(!packagerWroteOutput(request, expectExited(outcome)));
        const PackagerVerdict verdict = judgePackagerRun(kMp4Encrypt, request, outcome);
        QCOMPARE(verdict.kind, PackagerVerdict::Kind::wroteNoOutput);
        QCOMPARE(verdict.packagerMessage, QStringLiteral("mp4encrypt exited with status 0 but wrote no output file"));
    }
    // The failed run must also leave the earlier copy's content alone.
    QCOMPARE(readFile(output), QByteArray("an earlier copy"));
}

// With no resource folder the search itself gives nothing, so the run ends before any launch. The
// request asks for the announce block, yet no line may appear, since nothing was started.
void TestPackagerRunner::noResourceFolderMeansExecutableNotFound()
{
    QTemporaryDir work;
    ScopedEnvironment resources("KORVANE_RESOURCE_DIR", QFile::encodeName(work.filePath("no-such-folder")));
    QVERIFY(!kMp4Encrypt.locateExecutable().has_value());
    DiagnosticCapture capture;
    const PackagerOutcome outcome = runMp4Encrypt({"com", "P", work.filePath("a.mp4"), work.filePath("b.mp4"), true});
    QVERIFY(std::holds_alternative<PackagerExecutableNotFound>(outcome));
    QVERIFY(capture.lines().isEmpty());
}

// Here the resource folder exists, unlike in noResourceFolderMeansExecutableNotFound, and the
// fault lies with the file in it. Empty content means that no file is made.
void TestPackagerRunner::missingOrUnusableExecutableFailsToLaunch_data()
{
    QTest::addColumn<QByteArray>("fileContent");
    QTest::addColumn<bool>("executable");
    QTest::newRow("no mp4encrypt in the resource folder") << QByteArray() << false;
    // The script would exit with status 0 if it ran, so a launch failure can come only from the
    // missing permission.
    QTest::newRow("mp4encrypt without execute permission") << QByteArray("#!/bin/sh\nexit 0\n") << false;
}

void TestPackagerRunner::missingOrUnusableExecutableFailsToLaunch()
{
    QFETCH(QByteArray, fileContent);
    QFETCH(bool, executable);
    QTemporaryDir resources;
    if (!fileContent.isEmpty()) {
        QVERIFY(writeFile(resources.filePath("mp4encrypt"), fileContent));
        QFile::setPermissions(resources.filePath("mp4encrypt"),
                              executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
    }
    ScopedEnvironment folder("KORVANE_RESOURCE_DIR", QFile::encodeName(resources.path()));
    // The path is returned in both rows, even with no file there: the search depends on the
    // folder, and a bad file is found out only at launch.
    QCOMPARE(kMp4Encrypt.locateExecutable(), std::optional<QString>(resources.filePath("mp4encrypt")));
    const PackagerOutcome outcome =
        runMp4Encrypt({"com", "P", resources.filePath("a"), resources.filePath("b"), false});
    const auto *failed = std::get_if<PackagerLaunchFailed>(&outcome);
    QVERIFY(failed);
    QVERIFY(!failed->errorDescription.isEmpty());
}

// Makes 4 x 5 = 20 runs, with a profile for each thread and content for each input, so runs that
// mixed up their arguments or files would fail to decrypt to the right number.
void TestPackagerRunner::severalThreadsRunAtOnce()
{
    QTemporaryDir work;
    constexpr int threads = 4;
    constexpr int runsPerThread = 5;
    // Slow enough that the runs overlap.
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.05");
    std::vector<std::unique_ptr<QThread>> workers;
    // Each worker changes only its own element and the vector never changes size, so no lock is
    // needed. The test reads the counts after the waits.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        for (int r = 0; r < runsPerThread; ++r)
            QVERIFY(
                writeFile(work.filePath(QStringLiteral("t%1/r%2.mp4").arg(t).arg(r)), QByteArray::number(t * 100 + r)));
        // QThread::create runs the function without an event loop.
        workers.emplace_back(QThread::create([&, t] {
            // t is captured by value because the loop outside changes it before the worker starts.
            // Failures are counted here and checked later on the test's own thread.
            for (int r = 0; r < runsPerThread; ++r) {
                const QString input = work.filePath(QStringLiteral("t%1/r%2.mp4").arg(t).arg(r));
                const auto outcome = runMp4Encrypt({"com", QStringLiteral("P%1").arg(t), input, input + ".enc", false});
                const auto *exited = std::get_if<PackagerExited>(&outcome);
                if (!exited || exited->exitStatus != 0)
                    ++failures[t];
            }
        }));
    }
    // Started only when all inputs are written and all workers exist, so that the runs begin close
    // together.
    for (auto &worker : workers)
        worker->start();
    // Gives each thread up to two minutes, so a deadlock between runs ends as a failed check and
    // not as a test that hangs.
    for (auto &worker : workers)
        QVERIFY(worker->wait(120000));
    for (int t = 0; t < threads; ++t) {
        QCOMPARE(failures[t], 0);
        for (int r = 0; r < runsPerThread; ++r) {
            const QString input = work.filePath(QStringLiteral("t%1/r%2.mp4").arg(t).arg(r));
            // For t = 3 and r = 4, the profile "P3" must turn t3/r4.mp4.enc back into "304".
            QCOMPARE(decryptWithStandin(QStringLiteral("P%1").arg(t), input + ".enc"),
                     std::optional<QByteArray>(QByteArray::number(t * 100 + r)));
        }
    }
}

// The generated main makes a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPackagerRunner)
#include "tst_packagerrunner.moc"

// Security checks over the whole system, what others can put in the folders
// the tool reads: links out of a drop folder, FIFOs and devices named like
// media, link loops, paths that repeat the input, an output folder inside
// what is read, and file names (or packager output) carrying terminal
// escape sequences.

#include "AutoEncryptionState.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "SecurityFixture.h"
#include "UserPrompt.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Answers every question with No and keeps the messages of the alerts.
class RecordingPrompt : public UserPrompt
{
public:
    QStringList informed;
    bool askToConfirm(const QString &, const QString &, const QString &, const QString &) override { return false; }
    bool askToConfirmStop(const QString &, const QString &, const QString &, const QString &) override { return false; }
    void withdrawConfirmation(const QString &) override {}
    void inform(const QString &, const QString &message, const QString &) override { informed << message; }
    std::optional<QString> askForSavePath(const QString &, const QString &, const QString &) override
    {
        return std::nullopt;
    }
};

} // namespace

class TestSecurityFiles
    : public QObject
    , private SecurityFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { startSecurityService(); }
    void init() { startSecurityRow(); }
    void cleanup() { endRow(); }

    void watchedLinksStayInsideTheWatchedFolder_data();
    void watchedLinksStayInsideTheWatchedFolder();
    void manualBatchFollowsLinksToRegularFilesOnly();
    void folderReachedTwiceIsScannedOnce();
    void nestedFolderRepeatingTheInputNeverSharesAnOutput();
    void outputInsideWhatIsReadIsRefused_data();
    void outputInsideWhatIsReadIsRefused();
    void controlCharactersFromOutsideReachTheTerminalShown_data();
    void controlCharactersFromOutsideReachTheTerminalShown();

private:
    QString outside() const { return work() + "/private"; }
    // The administrator's own files beside the drop folder, and entries that
    // others could drop into it: links out of it and files that are not
    // regular files.
    bool makeHostileEntries(const QString &folder);
};

bool TestSecurityFiles::makeHostileEntries(const QString &folder)
{
    const auto link = [](const QString &target, const QString &at) {
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
    };
    return writeFile(outside() + "/id_ed25519", "private key") && writeFile(outside() + "/photos/me.mp4", "me")
           && writeFile(folder + "/real.mp4", "film") && link(outside() + "/id_ed25519", folder + "/notes.pdf")
           && link(outside(), folder + "/h") && link("/dev/zero", folder + "/zeros.mp4")
           && ::mkfifo(QFile::encodeName(folder + "/pipe.mp4").constData(), 0600) == 0
           && writeFile(folder + "/inner/x.mp4", "inner") && link(folder + "/inner/x.mp4", folder + "/again.mp4");
}

void TestSecurityFiles::watchedLinksStayInsideTheWatchedFolder_data()
{
    QTest::addColumn<int>("passes");
    QTest::newRow("two passes") << 2;
    QTest::newRow("five passes: each link is reported once") << 5;
}

// In a drop folder that others can write to, a link out of it must not get
// the administrator's files encrypted into the output, and a FIFO or device
// named like a media file must not hold or flood the packager.
void TestSecurityFiles::watchedLinksStayInsideTheWatchedFolder()
{
    QFETCH(int, passes);
    QVERIFY(makeHostileEntries(watched() + "/12_A"));
    QVERIFY(::symlink(QFile::encodeName(outside()).constData(), QFile::encodeName(watched() + "/13_Mine").constData())
            == 0);
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    aimAtRow(state);
    state.prepareDatabase();
    DiagnosticCapture capture;
    for (int pass = 0; pass < passes; ++pass)
        runPass(state);

    QStringList done;
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        done << item.inputPath.mid(watched().size() + 1);
    }
    done.sort();
    QCOMPARE(done, (QStringList{"12_A/again.mp4", "12_A/inner/x.mp4", "12_A/real.mp4"}));
    const QString line = QStringLiteral("Not following link that leads outside the watched folder: ");
    QStringList reported = capture.lines().filter(line);
    reported.sort();
    QCOMPARE(reported, (QStringList{line + watched() + "/12_A/h", line + watched() + "/12_A/notes.pdf",
                                    line + watched() + "/13_Mine"}));
    // No profile for the linked product, nothing of the private folder written.
    for (const ReceivedRequest &request : m_double->requests())
        QVERIFY2(!request.body.contains("13_Mine"), request.body.constData());
    for (const QString &path : treeOf(output()))
        QVERIFY2(!path.contains("id_ed25519") && !path.contains("me") && !path.contains("zeros")
                     && !path.contains("pipe"),
                 qPrintable(path));
}

// The administrator chose the input folder: its links are followed, but
// only to regular files.
void TestSecurityFiles::manualBatchFollowsLinksToRegularFilesOnly()
{
    QVERIFY(makeHostileEntries(watched()));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(watched());
    state.setOutputDirectory(output());
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    QStringList names;
    for (const FileItem &item : state.files())
        names << item.inputPath.mid(watched().size() + 1);
    names.sort();
    QCOMPARE(names, (QStringList{"again.mp4", "h/photos/me.mp4", "inner/x.mp4", "notes.pdf", "real.mp4"}));
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    for (const FileItem &item : state.files())
        QCOMPARE(item.status, FileStatus::completed);
}

// k levels of two links each to the next level: 2^k listings and as many
// copies of the deepest file, unless each folder is entered once.
void TestSecurityFiles::folderReachedTwiceIsScannedOnce()
{
    constexpr int levels = 14;
    for (int level = 0; level <= levels; ++level) {
        const QString folder = work() + QStringLiteral("/levels/%1").arg(level);
        QVERIFY(writeFile(folder + QStringLiteral("/file%1.mp4").arg(level), "x"));
        if (level == levels)
            break;
        const QString next = work() + QStringLiteral("/levels/%1").arg(level + 1);
        QVERIFY(QFile::link(next, folder + "/a"));
        QVERIFY(QFile::link(next, folder + "/b"));
    }
    ManualEncryptionState state(m_user);
    state.setInputDirectory(work() + "/levels/0");
    state.loadFiles();
    QSet<QString> names;
    for (const FileItem &item : state.files())
        names.insert(item.name);
    QCOMPARE(state.files().size(), levels + 1);
    QCOMPARE(names.size(), levels + 1);
}

// /in/x/in/y.mp4 and /in/x/y.mp4 are two files: neither copy may overwrite
// the other while both show as completed.
void TestSecurityFiles::nestedFolderRepeatingTheInputNeverSharesAnOutput()
{
    const QString input = watched();
    QVERIFY(writeFile(input + "/x" + input + "/y.mp4", "deep"));
    QVERIFY(writeFile(input + "/x/y.mp4", "shallow"));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(input);
    state.setOutputDirectory(output());
    state.setCreateFolders(false);
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    QCOMPARE(state.files().size(), 2);
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QSet<QString> outputs;
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        outputs.insert(item.outputPath);
        const QByteArray expected = item.inputPath.endsWith(input + "/y.mp4") ? "deep" : "shallow";
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                 std::optional<QByteArray>(expected));
    }
    QCOMPARE(outputs.size(), 2);
}

void TestSecurityFiles::outputInsideWhatIsReadIsRefused_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("output"); // below the read folder {W}
    QTest::newRow("watch: output is the watched folder") << "watch"
                                                         << "";
    QTest::newRow("watch: output inside the watched folder") << "watch"
                                                             << "/out";
    QTest::newRow("watch: output reached through a link") << "watch"
                                                          << "@link";
    QTest::newRow("encrypt: output is the input folder") << "encrypt"
                                                         << "";
    QTest::newRow("encrypt: output inside the input folder") << "encrypt"
                                                             << "/12_A/out";
}

// Copies written where they are read again: new products and licence
// profiles every pass, or inputs overwritten. Refused before signing in.
void TestSecurityFiles::outputInsideWhatIsReadIsRefused()
{
    QFETCH(QString, mode);
    QFETCH(QString, output);
    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film"));
    QString out = watched() + output;
    if (output == u"@link") {
        out = work() + "/link-to-watched";
        QVERIFY(QFile::link(watched(), out));
    }
    QVERIFY(QDir().mkpath(out));
    const qsizetype requestsBefore = m_double->requests().size();
    const QStringList arguments =
        mode == u"watch" ? QStringList{"watch", "--watch", watched(), "--output", out, "--email", m_account.email}
                         : QStringList{"encrypt",  "--profile", "7",       "--input",      watched(),
                                       "--output", out,         "--email", m_account.email};
    const CliRun run = runCli(arguments, cliEnvironment(home(), m_account.authString));
    QCOMPARE(run.exitCode, 2);
    QVERIFY(!run.err.isEmpty());
    QVERIFY2(run.err.first().startsWith("korvane-batch: the output folder must lie outside the "),
             qPrintable(run.err.join(u'\n')));
    QCOMPARE(m_double->requests().size(), requestsBefore);

    // The screens' states refuse as well, and explain through the prompt.
    RecordingPrompt prompt;
    if (mode == u"watch") {
        AutoEncryptionState state(m_user, openProcessLog(dbPath()));
        state.setWatchDirectory(watched());
        state.setOutputDirectory(out);
        state.startWatching(prompt);
        QVERIFY(!state.isWatching());
        QCOMPARE(prompt.informed, QStringList{localized("output_inside_watch_message", false)});
    } else {
        ManualEncryptionState state(m_user);
        state.setInputDirectory(watched());
        state.setOutputDirectory(out);
        state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
        state.loadFiles();
        state.startEncryption(prompt);
        QVERIFY(!state.isProcessing());
        QCOMPARE(prompt.informed, QStringList{localized("output_inside_input_message", false)});
    }
    QCOMPARE(m_double->requests().size(), requestsBefore);
}

void TestSecurityFiles::controlCharactersFromOutsideReachTheTerminalShown_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("name");    // of the one file, below {W}/12_A
    QTest::addColumn<QString>("message"); // the packager's, which then fails; none: it succeeds
    // Lines (or, ending in "…", beginnings of lines) that standard output and
    // standard error must hold; {W} and {O} are the watched and output folders.
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");

    const QString colour = QStringLiteral("a\x1b[31mred\x1b[0m.mp4");
    const QString colourShown = QStringLiteral("a\\x1b[31mred\\x1b[0m");
    const QString title = QStringLiteral("\x1b]0;owned\x07\x1b[2Jrefused\n");
    const QString titleShown = QStringLiteral("\\x1b]0;owned\\x07\\x1b[2Jrefused");
    QTest::newRow("encrypt: escape sequence in a file name")
        << "encrypt" << colour << ""
        << QStringList{"Input: {W}/12_A/" + colourShown + ".mp4",
                       "Output: {O}/7_watched/12_A/" + colourShown + "_P.mp4",
                       "✅ Encryption completed: {W}/12_A/" + colourShown + ".mp4"}
        << QStringList{"[1/1] completed 12_A/" + colourShown + ".mp4"};
    QTest::newRow("encrypt: escape sequences in the packager's output")
        << "encrypt"
        << "a.mp4" << title << QStringList{"❌ Encryption failed: " + titleShown}
        << QStringList{"[1/1] failed 12_A/a.mp4: " + titleShown};
    QTest::newRow("encrypt: C1 control character in a file name")
        << "encrypt" << QStringLiteral("b\u009b31m.mp4") << ""
        << QStringList{"✅ Encryption completed: {W}/12_A/b\\x9b31m.mp4"}
        << QStringList{"[1/1] completed 12_A/b\\x9b31m.mp4"};
    QTest::newRow("watch: escape sequence in a file name")
        << "watch" << colour << ""
        << QStringList{"✅ File processing record added successfully: " + colourShown + ".mp4"}
        << QStringList{"processing {W}/12_A/" + colourShown + ".mp4",
                       "completed {W}/12_A/" + colourShown + ".mp4 -> {O}/…"};
    QTest::newRow("watch: escape sequences in the packager's output")
        << "watch"
        << "a.mp4" << title << QStringList{"Encryption failed: " + titleShown}
        << QStringList{"failed {W}/12_A/a.mp4: " + titleShown};
}

// File names and what the packager writes come from outside: korvane-batch
// writes their control characters as \xNN, so that none of their escape
// sequences reaches the terminal (a title, a cleared screen, colours).
void TestSecurityFiles::controlCharactersFromOutsideReachTheTerminalShown()
{
    QFETCH(QString, command);
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);

    QVERIFY(writeFile(watched() + "/12_A/" + name, "film"));
    QStringList faults;
    if (!message.isEmpty())
        faults << "KORVANE_STANDIN_MESSAGE=" + message << "KORVANE_STANDIN_EXIT=1";
    const QProcessEnvironment environment = cliEnvironment(home(), m_account.authString, faults);
    QByteArray outBytes, errBytes;
    if (command == "encrypt") {
        QProcess encrypt;
        encrypt.setProcessEnvironment(environment);
        encrypt.start(KORVANE_BATCH_EXECUTABLE, {"encrypt", "--profile", "7", "--input", watched(), "--output",
                                                 output(), "--email", m_account.email});
        QVERIFY(encrypt.waitForFinished(kWaitMs));
        QCOMPARE(encrypt.exitCode(), message.isEmpty() ? 0 : 1);
        outBytes = encrypt.readAllStandardOutput();
        errBytes = encrypt.readAllStandardError();
    } else {
        QProcess watch;
        watch.setProcessEnvironment(environment);
        watch.start(KORVANE_BATCH_EXECUTABLE,
                    {"watch", "--watch", watched(), "--output", output(), "--email", m_account.email});
        QVERIFY(watch.waitForStarted(kWaitMs));
        const QByteArray ended = message.isEmpty() ? "\ncompleted " : "\nfailed ";
        QTRY_VERIFY_WITH_TIMEOUT((errBytes += watch.readAllStandardError()).contains(ended), kWaitMs);
        QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
        QVERIFY(watch.waitForFinished(kWaitMs));
        outBytes = watch.readAllStandardOutput();
        errBytes += watch.readAllStandardError();
    }

    for (const QByteArray &bytes : {outBytes, errBytes}) {
        const QString text = QString::fromUtf8(bytes);
        const auto control = std::find_if(text.cbegin(), text.cend(), [](QChar c) {
            return (c.unicode() < 0x20 && c != u'\n' && c != u'\t') || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
        });
        QVERIFY2(control == text.cend(), qPrintable(QString(text).replace(QChar(0x1b), QStringLiteral("<ESC>"))));
    }
    const auto holds = [&](const QByteArray &bytes, QString pattern) {
        pattern.replace("{W}", watched()).replace("{O}", output());
        const QStringList lines = outputLines(bytes);
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const QString &line) { return lineMatches(line, pattern); });
    };
    for (const QString &pattern : std::as_const(out))
        QVERIFY2(holds(outBytes, pattern), qPrintable(pattern + "\nnot in\n" + QString::fromUtf8(outBytes)));
    for (const QString &pattern : std::as_const(err))
        QVERIFY2(holds(errBytes, pattern), qPrintable(pattern + "\nnot in\n" + QString::fromUtf8(errBytes)));
}

KORVANE_RELIABILITY_MAIN(TestSecurityFiles)
#include "tst_security_files.moc"

// Security checks over the whole system, the authentication string and what
// holds it: it never shows up in a file, an output, a process's arguments or
// environment; running programs keep others out of their memory; a new
// processing log is private; the terminal echoes again after a signal at the
// prompt.

#include "AutoEncryptionState.h"
#include "CredentialStore.h"
#include "SecurityFixture.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;

namespace {

// The forms in which a secret could be written down.
QList<QByteArray> formsOf(const QString &secret)
{
    const QByteArray utf8 = secret.toUtf8();
    return {utf8, utf8.toBase64(), utf8.toHex(), utf8.toPercentEncoding(),
            QByteArray(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2)};
}

// Every place below `folder` (paths relative) whose bytes hold the secret.
QStringList filesHolding(const QString &folder, const QString &secret)
{
    QStringList found;
    for (const QString &relative : treeOf(folder)) {
        const QString path = folder + u'/' + relative;
        if (!QFileInfo(path).isFile())
            continue;
        const QByteArray bytes = readFile(path);
        for (const QByteArray &form : formsOf(secret)) {
            if (bytes.contains(form))
                found << relative;
        }
    }
    return found;
}

bool holdsSecret(const QByteArray &bytes)
{
    for (const QByteArray &form : formsOf(kSecret)) {
        if (bytes.contains(form))
            return true;
    }
    return false;
}

// A program of the tool that holds the authentication string, kept running
// until finish(): korvane-batch encrypt with it in KORVANE_AUTH_STRING, its
// packager held, or the desktop application started with that variable set.
class SecretHolder
{
public:
    SecretHolder(bool desktop, QString hold)
        : m_desktop(desktop)
        , m_hold(std::move(hold))
    {
    }
    ~SecretHolder() { QFile::remove(m_hold); }

    QProcess &process() { return m_process; }

    // Starts it and waits until it is well past its start: korvane-batch
    // encrypt runs its packager; the desktop application catches SIGTERM,
    // which it sets up once its window is there.
    bool start(QProcessEnvironment environment, const QStringList &encryptArguments)
    {
        if (!writeFile(m_hold, "held"))
            return false;
        environment.insert("KORVANE_STANDIN_HOLD", m_hold);
        m_process.setProcessEnvironment(environment);
#ifdef KORVANE_EXECUTABLE
        if (m_desktop)
            m_process.start(QStringLiteral(KORVANE_EXECUTABLE), {});
        else
#endif
            m_process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), encryptArguments);
        if (!m_process.waitForStarted())
            return false;
        return QTest::qWaitFor(
            [&] {
                if (m_process.state() != QProcess::Running)
                    return false;
                return m_desktop ? catchesSignal(m_process.processId(), SIGTERM)
                                 : !childProcesses("mp4encrypt", m_process.processId()).isEmpty();
            },
            kWaitMs);
    }

    // The held packager lets go, or the desktop application is asked to quit;
    // true once it has ended normally.
    bool finish()
    {
        if (m_desktop)
            ::kill(pid_t(m_process.processId()), SIGTERM);
        else
            QFile::remove(m_hold);
        return m_process.waitForFinished(kWaitMs) && m_process.exitStatus() == QProcess::NormalExit;
    }

private:
    bool m_desktop;
    QString m_hold;
    QProcess m_process;
};

} // namespace

class TestSecuritySecrets
    : public QObject
    , private SecurityFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { startSecurityService(); }
    void init() { startSecurityRow(); }
    void cleanup() { endRow(); }

    void authenticationStringNeverLeaks();
    void runningProgramsKeepOthersOutOfTheirMemory_data();
    void runningProgramsKeepOthersOutOfTheirMemory();
    void authenticationStringLeavesTheEnvironment_data();
    void authenticationStringLeavesTheEnvironment();
    void newProcessingLogIsPrivate_data();
    void newProcessingLogIsPrivate();
    void signalAtThePromptTurnsEchoBackOn_data();
    void signalAtThePromptTurnsEchoBackOn();

private:
    // korvane-batch encrypt over the watched folder with the row's account.
    QStringList encryptArguments() const
    {
        return {"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email};
    }
};

// Signed in with the string typed once (remembered in the keyring), then
// watching and encrypting: the string is in no file, no output, no process's
// arguments or environment, and not in what a crash leaves.
void TestSecuritySecrets::authenticationStringNeverLeaks()
{
    // The saved sign-in of korvane-batch lives under fixed names in the
    // shared test keyring: leave it as empty as it was.
    const CredentialStore keyring(QStringLiteral("Korvane Batch Encryption Tool"));
    keyring.remove(QStringLiteral("savedWebServiceCode"));
    auto forget = qScopeGuard([&keyring] { keyring.remove(QStringLiteral("savedWebServiceCode")); });
    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film a"));
    QVERIFY(writeFile(watched() + "/12_A/b.mp4", "film b"));
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert("HOME", home());
    base.remove("XDG_CONFIG_HOME");
    base.remove("KORVANE_AUTH_STRING");
    QByteArray everything; // all the tool wrote on its standard output and error

    // 1. sign-in --remember, the string typed on standard input.
    {
        QProcess signIn;
        signIn.setProcessEnvironment(base);
        signIn.start(KORVANE_BATCH_EXECUTABLE, {"sign-in", "--email", m_account.email, "--remember"});
        QVERIFY(signIn.waitForStarted());
        const QByteArray cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(signIn.processId()));
        signIn.write(kSecret.toUtf8() + "\n");
        signIn.closeWriteChannel();
        QVERIFY(signIn.waitForFinished(kWaitMs));
        QCOMPARE(signIn.exitCode(), 0);
        everything += signIn.readAllStandardOutput() + signIn.readAllStandardError();
        QVERIFY(!holdsSecret(cmdline));
    }
    QCOMPARE(filesHolding(home(), kSecret), QStringList{});
    QVERIFY2(!treeOf(home()).filter(".conf").isEmpty(), "the sign-in was saved in a settings file");

    // 2. watch with the saved sign-in; looked at while its packager runs,
    // held until the test has looked.
    const QString hold = m_dir->filePath("hold");
    const auto letGo = qScopeGuard([&hold] { QFile::remove(hold); });
    QVERIFY(writeFile(hold, "held"));
    QProcessEnvironment held = base;
    held.insert("KORVANE_STANDIN_HOLD", hold);
    QProcess watch;
    watch.setProcessEnvironment(held);
    watch.start(KORVANE_BATCH_EXECUTABLE, {"watch", "--watch", watched(), "--output", output()});
    QVERIFY(watch.waitForStarted());
    QList<qint64> packagers;
    QTRY_VERIFY_WITH_TIMEOUT(!(packagers = childProcesses("mp4encrypt", watch.processId())).isEmpty(), kWaitMs);
    const QByteArray watchArgs = readFile(QStringLiteral("/proc/%1/cmdline").arg(watch.processId()));
    const QByteArray packagerArgs = readFile(QStringLiteral("/proc/%1/cmdline").arg(packagers.first()));
    const QByteArray packagerEnvironment = readFile(QStringLiteral("/proc/%1/environ").arg(packagers.first()));
    QVERIFY(packagerArgs.contains("-server_domain"));
    QVERIFY2(!holdsSecret(watchArgs), watchArgs.constData());
    QVERIFY2(!holdsSecret(packagerArgs), packagerArgs.constData());
    QVERIFY(!packagerEnvironment.isEmpty());
    QVERIFY(!holdsSecret(packagerEnvironment));
    // Stopped by a crash in the middle of its work: whatever it leaves holds
    // nothing either.
    QCOMPARE(::kill(pid_t(watch.processId()), SIGSEGV), 0);
    QVERIFY(watch.waitForFinished(kWaitMs));
    QCOMPARE(watch.exitStatus(), QProcess::CrashExit);
    everything += watch.readAllStandardOutput() + watch.readAllStandardError();
    QVERIFY(QFile::remove(hold)); // the packager it left behind ends

    // 3. encrypt with the string in KORVANE_AUTH_STRING: the packager, an
    // outside program, does not inherit it.
    QProcessEnvironment withVariable = base;
    withVariable.insert("KORVANE_AUTH_STRING", kSecret);
    QProcessEnvironment heldWithVariable = withVariable;
    heldWithVariable.insert("KORVANE_STANDIN_HOLD", hold);
    QVERIFY(writeFile(hold, "held"));
    QProcess encrypt;
    encrypt.setProcessEnvironment(heldWithVariable);
    encrypt.start(KORVANE_BATCH_EXECUTABLE, {"encrypt", "--profile", "7", "--input", watched(), "--output", output(),
                                             "--email", m_account.email});
    QVERIFY(encrypt.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!(packagers = childProcesses("mp4encrypt", encrypt.processId())).isEmpty(), kWaitMs);
    const QByteArray inherited = readFile(QStringLiteral("/proc/%1/environ").arg(packagers.first()));
    QVERIFY(!inherited.isEmpty());
    QVERIFY2(!holdsSecret(inherited), "the packager inherited the authentication string");
    QVERIFY(!holdsSecret(readFile(QStringLiteral("/proc/%1/cmdline").arg(packagers.first()))));
    QVERIFY(QFile::remove(hold));
    QVERIFY(encrypt.waitForFinished(kWaitMs));
    QCOMPARE(encrypt.exitCode(), 0);
    everything += encrypt.readAllStandardOutput() + encrypt.readAllStandardError();

    // 4. A packager that crashes: its failure text and the tool's lines.
    QProcessEnvironment crashing = withVariable;
    crashing.insert("KORVANE_STANDIN_SIGNAL", "11");
    const CliRun crashed = runCli(encryptArguments(), crashing);
    QCOMPARE(crashed.exitCode, 1);
    everything += crashed.out.join('\n').toUtf8() + crashed.err.join('\n').toUtf8();

    QVERIFY(everything.contains("✅ Login successful"));
    QVERIFY2(!holdsSecret(everything), everything.constData());
    QCOMPARE(filesHolding(home(), kSecret), QStringList{}); // settings and the processing log
    QVERIFY(QFile::exists(home() + "/FileProcessLogDB.db"));
    QCOMPARE(filesHolding(output(), kSecret), QStringList{});
    // The double did get it, inside the envelopes: it was sent where it belongs.
    QVERIFY(!m_double->requests("WebServiceLogin").isEmpty());
    for (const ReceivedRequest &request : m_double->requests()) {
        QVERIFY(request.body.contains(kSecret.toUtf8()));
        for (const auto &[name, value] : request.headers)
            QVERIFY2(!holdsSecret(value), name.constData());
        QVERIFY(!holdsSecret(request.path));
    }
}

void TestSecuritySecrets::runningProgramsKeepOthersOutOfTheirMemory_data()
{
    QTest::addColumn<bool>("desktop");
    QTest::newRow("korvane-batch encrypt, while its packager runs") << false;
#ifdef KORVANE_EXECUTABLE
    QTest::newRow("korvane, with its window open") << true;
#endif
}

// Another program of the same user (a debugger, a crash reporter, anything
// the user runs) cannot look into the memory of a running program that holds
// the authentication string, and no core dump holds it.
void TestSecuritySecrets::runningProgramsKeepOthersOutOfTheirMemory()
{
    QFETCH(bool, desktop);
    QVERIFY(writeFile(watched() + "/a.mp4", "film"));

    // A program of the same user without special rights, which the probe
    // must be able to look into: it shows that a refusal below comes from the
    // program itself.
    QProcess plain;
    startWithoutCapabilities(plain);
    plain.start(QStringLiteral("cat"), {});
    QVERIFY(plain.waitForStarted());
    const auto endPlain = qScopeGuard([&plain] {
        plain.closeWriteChannel();
        plain.waitForFinished(kWaitMs);
    });
    if (openAsPlainUser(plain.processId(), "environ") != 0)
        QSKIP("the programs this test starts keep rights that a program without them may not look past");

    SecretHolder program(desktop, m_dir->filePath("hold"));
    startWithoutCapabilities(program.process());
    QVERIFY(program.start(cliEnvironment(home(), kSecret), encryptArguments()));

    QCOMPARE(openAsPlainUser(program.process().processId(), "environ"), EACCES);
    QCOMPARE(openAsPlainUser(program.process().processId(), "mem"), EACCES);
    QVERIFY(program.finish());
}

void TestSecuritySecrets::authenticationStringLeavesTheEnvironment_data()
{
    QTest::addColumn<bool>("desktop");
    QTest::newRow("korvane-batch encrypt and its packager") << false;
#ifdef KORVANE_EXECUTABLE
    QTest::newRow("korvane, which does not use the variable") << true;
#endif
}

// Given in KORVANE_AUTH_STRING, the string is wiped from the environment
// block the program started with (what /proc/PID/environ shows while it
// runs), and the packager, an outside program, finds no such variable.
void TestSecuritySecrets::authenticationStringLeavesTheEnvironment()
{
    QFETCH(bool, desktop);
    QVERIFY(writeFile(watched() + "/a.mp4", "film"));
    const QString record = m_dir->filePath("auth-variable");
    QProcessEnvironment environment = cliEnvironment(home(), kSecret);
    environment.insert("KORVANE_STANDIN_RECORD_AUTH", record);
    SecretHolder program(desktop, m_dir->filePath("hold"));
    QVERIFY(program.start(environment, encryptArguments()));

    const QByteArray block = readFile(QStringLiteral("/proc/%1/environ").arg(program.process().processId()));
    if (block.isEmpty()) {
        program.finish();
        QSKIP("this test may not read the environment of a program that is not dumpable (no CAP_SYS_PTRACE)");
    }
    // The right block: the one the test gave.
    QVERIFY(block.split('\0').contains("HOME=" + QFile::encodeName(home())));
    QVERIFY2(!holdsSecret(block), "the environment block still holds the authentication string");

    QVERIFY(program.finish());
    if (!desktop) {
        QCOMPARE(program.process().exitCode(), 0);
        QCOMPARE(readFile(record), QByteArray("unset\n"));
    }
}

void TestSecuritySecrets::newProcessingLogIsPrivate_data()
{
    QTest::addColumn<bool>("byWatch");     // else AutoEncryptionState::prepareDatabase in this process
    QTest::addColumn<int>("existingMode"); // -1: no file yet
    QTest::addColumn<int>("expectedMode");
    QTest::newRow("made by prepareDatabase") << false << -1 << 0600;
    QTest::newRow("made by a first korvane-batch watch") << true << -1 << 0600;
    QTest::newRow("an existing log keeps its mode, prepareDatabase") << false << 0644 << 0644;
    QTest::newRow("an existing log keeps its mode, korvane-batch watch") << true << 0640 << 0640;
}

// The processing log lists every file and folder worked on: a new one is
// readable by its owner only, whatever the umask; one that is already there
// keeps the mode it has.
void TestSecuritySecrets::newProcessingLogIsPrivate()
{
    QFETCH(bool, byWatch);
    QFETCH(int, existingMode);
    QFETCH(int, expectedMode);
    const mode_t previousMask = ::umask(022);
    const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });
    const QString log = byWatch ? home() + "/FileProcessLogDB.db" : dbPath();
    const QByteArray nativeLog = QFile::encodeName(log);
    if (existingMode >= 0) {
        QVERIFY(writeFile(log, QByteArray())); // an empty file is an empty database
        QCOMPARE(::chmod(nativeLog.constData(), mode_t(existingMode)), 0);
    }

    if (byWatch) {
        QProcess watch;
        watch.setProcessEnvironment(cliEnvironment(home(), kSecret));
        watch.start(KORVANE_BATCH_EXECUTABLE,
                    {"watch", "--watch", watched(), "--output", output(), "--email", m_account.email});
        QVERIFY(watch.waitForStarted());
        // Its tables are in the log, and it stops on SIGTERM, once it is
        // ready for the first pass.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log).size() > 0 && catchesSignal(watch.processId(), SIGTERM), kWaitMs);
        QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
        QVERIFY(watch.waitForFinished(kWaitMs));
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    } else {
        AutoEncryptionState state(m_user, openProcessLog(log));
        state.prepareDatabase();
        QVERIFY(QFileInfo(log).size() > 0);
    }
    struct stat st = {};
    QCOMPARE(::stat(nativeLog.constData(), &st), 0);
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(expectedMode, 8));
}

void TestSecuritySecrets::signalAtThePromptTurnsEchoBackOn_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("typedInterrupt"); // else sent with kill()
    QTest::addColumn<QByteArray>("typedBefore");
    QTest::newRow("Ctrl+C typed at the prompt") << int(SIGINT) << true << QByteArray();
    QTest::newRow("SIGINT") << int(SIGINT) << false << QByteArray();
    QTest::newRow("SIGTERM after part of the string was typed") << int(SIGTERM) << false << QByteArray("half-typ");
    QTest::newRow("SIGHUP") << int(SIGHUP) << false << QByteArray();
}

// A signal while korvane-batch asks for the string on the terminal, typing
// not echoed: the terminal echoes again afterwards, and the program ends the
// way that signal ends it (a shell sees 128 + the signal's number).
void TestSecuritySecrets::signalAtThePromptTurnsEchoBackOn()
{
    QFETCH(int, signal);
    QFETCH(bool, typedInterrupt);
    QFETCH(QByteArray, typedBefore);
    PseudoTerminal terminal;
    QVERIFY(terminal.isOpen());
    const std::optional<termios> before = terminal.settings();
    QVERIFY(before);
    QVERIFY(before->c_lflag & ECHO);
    QVERIFY(before->c_lflag & ISIG);

    QProcessEnvironment environment = cliEnvironment(home(), QString());
    environment.remove("KORVANE_AUTH_STRING");
    QProcess signIn;
    signIn.setProcessEnvironment(environment);
    terminal.attach(signIn);
    signIn.start(KORVANE_BATCH_EXECUTABLE, {"sign-in", "--email", m_account.email});
    QVERIFY(signIn.waitForStarted());
    QVERIFY(terminal.waitFor("Authentication string: ", kWaitMs));
    const std::optional<termios> asking = terminal.settings();
    QVERIFY(asking);
    QVERIFY(!(asking->c_lflag & ECHO));

    if (!typedBefore.isEmpty())
        QVERIFY(terminal.type(typedBefore));
    if (typedInterrupt)
        QVERIFY(terminal.type(QByteArray(1, char(before->c_cc[VINTR]))));
    else
        QCOMPARE(::kill(pid_t(signIn.processId()), signal), 0);
    QVERIFY(signIn.waitForFinished(kWaitMs));
    QCOMPARE(signIn.exitStatus(), QProcess::CrashExit);
    QCOMPARE(signIn.exitCode(), signal);

    const std::optional<termios> after = terminal.settings();
    QVERIFY(after);
    QVERIFY2(after->c_lflag & ECHO, "the terminal was left without echo");
    QCOMPARE(after->c_lflag, before->c_lflag);
    QVERIFY(m_double->requests("WebServiceLogin").isEmpty());
}

KORVANE_RELIABILITY_MAIN(TestSecuritySecrets)
#include "tst_security_secrets.moc"

#pragma once

// Helpers of the fault matrix and the security checks: expected diagnostic
// lines, the command-line tool as a child process, a copy of the resource
// folder, read-only places and small disks where the machine allows them,
// another process that holds the processing log's lock, and a clock for the
// stability test.

#include "Diagnostics.h"
#include "FileStabilityTracker.h"
#include "ManualClock.h"
#include "ResourceFolder.h"
#include "tst_manual_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <QDeadlineTimer>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

// ---- expected diagnostics -------------------------------------------------

// An expected line is the exact text, or, ending in "…", any line that begins
// with the text before the "…" and goes on after it.
inline bool lineMatches(const QString &line, const QString &pattern)
{
    if (pattern.endsWith(QChar(0x2026))) {
        const QString prefix = pattern.chopped(1);
        return line.startsWith(prefix) && line.size() > prefix.size();
    }
    return line == pattern;
}

// Empty when `actual` matches `expected` line by line; else what differs.
inline QString compareLines(const QStringList &actual, const QStringList &expected)
{
    bool same = actual.size() == expected.size();
    for (qsizetype i = 0; same && i < actual.size(); ++i)
        same = lineMatches(actual.at(i), expected.at(i));
    if (same)
        return QString();
    auto shorten = [](QString line) {
        line.replace(u'\n', QStringLiteral("\\n"));
        return line.size() > 300 ? line.left(300) + QStringLiteral("[… %1 characters]").arg(line.size()) : line;
    };
    auto list = [&](const QStringList &lines) {
        QString out;
        for (qsizetype i = 0; i < lines.size() && i < 60; ++i)
            out += QStringLiteral("\n  ") + shorten(lines.at(i));
        if (lines.size() > 60)
            out += QStringLiteral("\n  [… %1 lines in all]").arg(lines.size());
        return out;
    };
    return QStringLiteral("\nactual lines:") + list(actual) + QStringLiteral("\nexpected lines:") + list(expected);
}

// The same when the order of the lines does not matter (files whose order is
// the file system's): every expected line matches one actual line of its own.
inline QString compareLinesAnyOrder(const QStringList &actual, const QStringList &expected)
{
    bool same = actual.size() == expected.size();
    QHash<QString, qsizetype> exact; // expected exact lines and how often
    QStringList prefixes;
    for (const QString &pattern : expected) {
        if (pattern.endsWith(QChar(0x2026)))
            prefixes << pattern;
        else
            ++exact[pattern];
    }
    // Exact lines first, so that a prefix never takes a line an exact one needs.
    QStringList left;
    for (const QString &line : actual) {
        const auto found = exact.find(line);
        if (found != exact.end() && *found > 0)
            --*found;
        else
            left << line;
    }
    for (const QString &pattern : std::as_const(prefixes)) {
        if (!same)
            break;
        const auto found =
            std::find_if(left.begin(), left.end(), [&](const QString &line) { return lineMatches(line, pattern); });
        if (found == left.end())
            same = false;
        else
            left.erase(found);
    }
    same = same && left.isEmpty();
    return same ? QString() : compareLines(actual, expected);
}

// Diagnostics as lines of standard output: a text with line breaks in it
// spans several.
inline QStringList asOutputLines(const QStringList &diagnostics)
{
    QStringList lines;
    for (const QString &text : diagnostics)
        lines << text.split(u'\n');
    return lines;
}

// The lines without the start blocks the manual batch writes before each run.
inline QStringList withoutStartBlocks(const QStringList &lines)
{
    // The start block is written by the batch's worker while the outcome of
    // the previous file is written on the interface thread, so an outcome
    // line may fall inside a block: drop the block's lines one by one.
    static const QString rule(36, u'=');
    static const QStringList prefixes = {QStringLiteral("Input: "), QStringLiteral("Output: "),
                                         QStringLiteral("Domain: "), QStringLiteral("Profile: ")};
    QStringList out;
    for (const QString &line : lines) {
        if (line == rule || line == QLatin1String("Start encrypting:"))
            continue;
        if (std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QString &p) { return line.startsWith(p); }))
            continue;
        out << line;
    }
    return out;
}

// ---- files ------------------------------------------------------------------

// Every path below `folder` (files, folders and links), relative, sorted.
inline QStringList treeOf(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(folder).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

// Runs of the stand-in packager recorded in its record file.
inline int packagerRuns(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

// True when permission bits keep this process out (false for root, which
// reads and writes whatever the bits say).
inline bool permissionBitsApply()
{
    QTemporaryDir dir;
    const QString probe = dir.filePath(QStringLiteral("probe"));
    if (!writeFile(probe, "x") || ::chmod(QFile::encodeName(probe).constData(), 0) != 0)
        return false;
    const int fd = ::open(QFile::encodeName(probe).constData(), O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return true;
}

inline const char kRootSkip[] = "running as root, which permission bits do not keep out, and the rights that let "
                                "root pass them could not be given up: this fault cannot be made";

// Run as root, the tests give up the two rights that let root pass permission
// bits (for this process, the threads it starts and every program it runs),
// so that an unreadable folder or a read-only file means what it means for a
// user. Called by KORVANE_RELIABILITY_MAIN while the process has one thread.
inline void giveUpPermissionOverride()
{
    if (::geteuid() != 0)
        return;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // programs started later cannot regain it
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    const __u32 mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    data[0].permitted &= ~mask;
    data[0].inheritable &= ~mask;
    ::syscall(SYS_capset, &header, data);
}

// A copy of the resource folder (the language folders and the packager) in a
// temporary folder, used through KORVANE_RESOURCE_DIR while it lives.
class ResourceCopy
{
public:
    enum Packager { intact, missing, notExecutable };

    explicit ResourceCopy(Packager packager)
    {
        const QString source = resourceFolder().value_or(QString());
        m_ok = !source.isEmpty() && copyTree(source, m_dir.path());
        const QString copy = m_dir.filePath(QStringLiteral("mp4encrypt"));
        if (packager == missing)
            m_ok = m_ok && QFile::remove(copy);
        if (packager == notExecutable)
            m_ok = m_ok && ::chmod(QFile::encodeName(copy).constData(), 0644) == 0;
        m_environment = std::make_unique<ScopedEnvironment>("KORVANE_RESOURCE_DIR", QFile::encodeName(m_dir.path()));
    }
    bool ok() const { return m_ok; }
    QString path() const { return m_dir.path(); }

private:
    static bool copyTree(const QString &from, const QString &to)
    {
        QDir().mkpath(to);
        const QFileInfoList entries = QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            const QString target = to + u'/' + entry.fileName();
            if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
                return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
    std::unique_ptr<ScopedEnvironment> m_environment;
};

// ---- mounts -----------------------------------------------------------------

// Whether this test process runs in a mount namespace of its own, where it may
// mount small disks and read-only views that nobody else sees and that vanish
// with the process. Set up by KORVANE_RELIABILITY_MAIN before any thread runs.
inline bool &privateMountNamespace()
{
    static bool inside = false;
    return inside;
}

inline void enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return;
    // Our mounts must not travel back to the machine's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    privateMountNamespace() = true;
}

inline const char kNoMountSkip[] =
    "mounting is not allowed here (no private mount namespace), so this fault cannot be made";

// Mounts made by a test, undone when it goes away (before the temporary
// folders under them are removed).
class Mounts
{
public:
    Mounts() = default;
    Mounts(const Mounts &) = delete;
    Mounts &operator=(const Mounts &) = delete;
    ~Mounts()
    {
        for (auto it = m_points.rbegin(); it != m_points.rend(); ++it)
            ::umount2(it->constData(), MNT_DETACH);
    }

    // A tmpfs of `size` bytes at `folder` (which must exist).
    bool smallDisk(const QString &folder, qint64 size)
    {
        const QByteArray point = QFile::encodeName(folder);
        const QByteArray options = "size=" + QByteArray::number(size) + ",mode=0755";
        if (::mount("tmpfs", point.constData(), "tmpfs", 0, options.constData()) != 0)
            return false;
        m_points.push_back(point);
        return true;
    }

    bool resize(const QString &folder, qint64 size)
    {
        const QByteArray options = "size=" + QByteArray::number(size);
        return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_REMOUNT, options.constData()) == 0;
    }

    // `path` (a file or a folder) seen read-only, for root too.
    bool readOnly(const QString &path)
    {
        const QByteArray point = QFile::encodeName(path);
        if (::mount(point.constData(), point.constData(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_points.push_back(point);
        return ::mount(nullptr, point.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    void undo(const QString &path)
    {
        const QByteArray point = QFile::encodeName(path);
        for (auto it = m_points.begin(); it != m_points.end(); ++it) {
            if (*it == point) {
                ::umount2(point.constData(), MNT_DETACH);
                m_points.erase(it);
                return;
            }
        }
    }

private:
    std::vector<QByteArray> m_points;
};

// Makes `path` read-only for this process and its children: by permission
// bits where they apply, else by a read-only mount. The reason when neither
// can be done. `undo` makes it writable again.
class ReadOnlyPlace
{
public:
    ReadOnlyPlace(QString path, Mounts &mounts)
        : m_path(std::move(path))
        , m_mounts(mounts)
    {
    }
    std::optional<QString> make()
    {
        const QByteArray native = QFile::encodeName(m_path);
        struct stat st;
        if (::stat(native.constData(), &st) != 0)
            return QStringLiteral("cannot find ") + m_path;
        if (permissionBitsApply()) {
            m_mode = st.st_mode & 07777;
            m_byBits = true;
            if (::chmod(native.constData(), S_ISDIR(st.st_mode) ? 0555 : 0444) != 0)
                return QStringLiteral("cannot change the permissions of ") + m_path;
            return std::nullopt;
        }
        if (!privateMountNamespace())
            return QString::fromLatin1(kNoMountSkip);
        if (!m_mounts.readOnly(m_path))
            return QStringLiteral("a read-only mount of %1 was refused").arg(m_path);
        return std::nullopt;
    }
    void undo()
    {
        if (m_byBits)
            ::chmod(QFile::encodeName(m_path).constData(), mode_t(m_mode));
        else
            m_mounts.undo(m_path);
    }

private:
    QString m_path;
    Mounts &m_mounts;
    bool m_byBits = false;
    unsigned m_mode = 0;
};

// ---- another process holding the processing log's lock ----------------------

// The helper holds an exclusive transaction on the database from its own
// process until release() (or destruction).
class DatabaseLock
{
public:
    bool take(const QString &databasePath)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KORVANE_DATABASE_LOCKER), {databasePath});
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!m_output.contains("locked\n") && timer.elapsed() < 20000) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
            m_output += m_process.readAllStandardOutput();
        }
        return m_output.contains("locked\n");
    }
    void release()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel(); // the helper commits and ends
        m_process.waitForFinished(20000);
    }
    ~DatabaseLock() { release(); }

private:
    QProcess m_process;
    QByteArray m_output;
};

// ---- the command-line tool --------------------------------------------------

struct CliRun
{
    int exitCode = -1; // -1: crashed or did not finish
    QStringList out;
    QStringList err;
};

inline QStringList outputLines(const QByteArray &bytes)
{
    QStringList list = QString::fromUtf8(bytes).split(u'\n');
    if (!list.isEmpty() && list.last().isEmpty())
        list.removeLast();
    return list;
}

// The environment korvane-batch runs with: this process's (the double's
// addresses and CA included), a scratch HOME, the authentication string.
inline QProcessEnvironment cliEnvironment(const QString &home, const QString &authString, const QStringList &extra = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("KORVANE_AUTH_STRING"), authString);
    for (const QString &pair : extra)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    return env;
}

inline CliRun runCli(const QStringList &args, const QProcessEnvironment &env, int timeoutMs = 180000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), args);
    CliRun run;
    if (!process.waitForFinished(timeoutMs)) {
        // Said with what it wrote, so that a run that hangs can be told
        // from one that ends wrongly.
        const QByteArray err = process.readAllStandardError();
        qWarning("korvane-batch %s did not finish within %d ms; its standard error so far:\n%s",
                 qPrintable(args.join(u' ')), timeoutMs, err.constData());
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = outputLines(process.readAllStandardOutput());
    const QByteArray err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit)
        qWarning("korvane-batch %s crashed; its standard error:\n%s", qPrintable(args.join(u' ')), err.constData());
    run.err = outputLines(err);
    return run;
}

// ---- processes --------------------------------------------------------------

// Ids of the living child processes of `parent` (this process when not
// given) running `name`.
inline QList<qint64> childProcesses(const QByteArray &name, qint64 parent = ::getpid())
{
    QList<qint64> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // pid (comm) state ppid ...
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (stat.mid(open + 1, close - open - 1) == name.left(15) && rest.size() > 1 && rest.at(0) != "Z"
            && rest.at(1).toLongLong() == parent)
            pids << pid;
    }
    return pids;
}

// ---- what another program of the same user can see ------------------------

// Makes the programs `process` starts hold no capabilities, root's included,
// like an ordinary user's programs: another program of the same user without
// capabilities may then look into their memory unless they forbid it. The
// capabilities only root has cannot be given up by anyone else, and then
// nothing needs to be.
inline void startWithoutCapabilities(QProcess &process)
{
    process.setChildProcessModifier([] {
        for (int capability = 0; capability < 64; ++capability)
            ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // what the program gets at exec
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    });
}

// Opens /proc/PID/FILE from a thread of this user that holds no
// capabilities: 0 when that worked, else the errno (-1: the thread could not
// give up its capabilities). Capabilities belong to a thread, so the rest of
// the test keeps its own.
inline int openAsPlainUser(qint64 pid, const char *file)
{
    int result = -1;
    std::thread probe([&result, pid, file] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (::syscall(SYS_capset, &header, none) != 0)
            return;
        const QByteArray path = "/proc/" + QByteArray::number(pid) + '/' + file;
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        result = fd >= 0 ? 0 : errno;
        if (fd >= 0)
            ::close(fd);
    });
    probe.join();
    return result;
}

// Whether process `pid` has a handler of its own for `signal` (SigCgt in
// /proc/PID/status, which anybody may read): set up by a program once it has
// started its work.
inline bool catchesSignal(qint64 pid, int signal)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("SigCgt:"))
            continue;
        bool ok = false;
        const quint64 caught = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && ((caught >> (signal - 1)) & 1u) != 0;
    }
    return false;
}

// ---- a pseudo-terminal ------------------------------------------------------

// A pseudo-terminal for a program that asks on its terminal. The test keeps
// the terminal side open too, so that its settings can be read after the
// program has ended.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0
            || ::ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal()
    {
        if (m_terminal >= 0)
            ::close(m_terminal);
        if (m_master >= 0)
            ::close(m_master);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isOpen() const { return m_master >= 0 && m_terminal >= 0; }

    // The program `process` starts runs in a session of its own with this
    // terminal as its controlling terminal and its standard input, output
    // and error.
    void attach(QProcess &process) const
    {
        process.setChildProcessModifier([terminal = m_terminal] {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            ::dup2(terminal, STDIN_FILENO);
            ::dup2(terminal, STDOUT_FILENO);
            ::dup2(terminal, STDERR_FILENO);
        });
    }

    std::optional<termios> settings() const
    {
        termios now{};
        if (::tcgetattr(m_terminal, &now) != 0)
            return std::nullopt;
        return now;
    }

    // What the user types.
    bool type(const QByteArray &keys) const
    {
        return ::write(m_master, keys.constData(), size_t(keys.size())) == keys.size();
    }

    // Reads what the program writes until `text` has come (true) or `ms`
    // have passed.
    bool waitFor(const QByteArray &text, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!m_seen.contains(text)) {
            pollfd ready{m_master, POLLIN, 0};
            const int n = ::poll(&ready, 1, int(deadline.remainingTime()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            char buffer[512];
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_seen.append(buffer, got);
        }
        return true;
    }

private:
    int m_master = -1;
    int m_terminal = -1;
    QByteArray m_seen;
};

} // namespace korvane::testing

// A test main that first moves the process into a mount namespace of its own
// and gives up root's pass through permission bits (while it still has a
// single thread), then runs the test object.
#define KORVANE_RELIABILITY_MAIN(TestObject)                                                                           \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        korvane::testing::enterPrivateMountNamespace();                                                                \
        korvane::testing::giveUpPermissionOverride();                                                                  \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject test;                                                                                               \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

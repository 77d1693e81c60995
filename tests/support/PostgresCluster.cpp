/*
 * Sets up a throwaway PostgreSQL server in a temporary folder by running the installed command
 * line tools as child processes. start() prepares the folder, runs initdb, appends settings and
 * starts the server, in that order, as each step needs what the one before left. m_dir marks the
 * cluster as started: it is set in prepareFolder() and cleared by stop(), which fail() also calls
 * to undo a half-finished start. When the caller is root, m_serverUser is filled in and the
 * server's tools go through setpriv. Ending the server relies on a process handle where the kernel
 * offers one.
 */
#include "PostgresCluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUrl>
#include <QVersionNumber>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <locale.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::testing {

namespace {

// initdb and the server refuse to run as root, so a caller with effective user id 0 has them run
// as this system user.
constexpr auto kServerUserName = "postgres";

// PGHOST, PGUSER and the like from the caller's environment would point the
// tools at another server.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList keys = environment.keys();
    for (const QString &key : keys) {
        // Matches by prefix, so PGPORT or PGDATA goes while PATH stays. The loop runs over a copy
        // of the keys, as it removes entries on the way.
        if (key.startsWith(QLatin1String("PG")))
            environment.remove(key);
    }
    return environment;
}

// C.UTF-8 compares like C and still knows which bytes make a character;
// systems without it get plain C.
QString clusterLocale()
{
    // newlocale() only tests whether the system has the locale; the locale of the test process
    // itself is not changed.
    if (locale_t probe = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr)) {
        ::freelocale(probe);
        return QStringLiteral("C.UTF-8");
    }
    return QStringLiteral("C");
}

// A string value in postgresql.conf.
QString settingLiteral(QString value)
{
    // Backslashes and quotes are both doubled, and neither replacement adds the other's character,
    // so their order is free. A folder /tmp/it's becomes '/tmp/it''s'.
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// A handle on a process that stays bound to it even after the number is
// free again; -1 when the process is gone or the kernel is too old.
int openProcessHandle(qint64 pid)
{
#ifdef SYS_pidfd_open
    // On failure errno is left for endServer(), which tells a process that is gone (ESRCH) from a
    // call the kernel lacks.
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

bool waitForExit(int handle, std::chrono::milliseconds timeout)
{
    // A process handle becomes readable when its process ends, so a ready poll means it has
    // exited. A timeout or a poll error gives false, and an interrupted poll begins again with the
    // full timeout.
    pollfd entry{handle, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, int(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void killByHandle(int handle)
{
#ifdef SYS_pidfd_send_signal
    ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
#else
    Q_UNUSED(handle);
#endif
}

} // namespace

// An empty binDir starts the search in defaultBinDir(), which may run pg_config. If that finds
// nothing, m_binDir stays empty and start() reports it.
PostgresCluster::PostgresCluster(QString binDir)
    : m_binDir(binDir.isEmpty() ? defaultBinDir() : std::move(binDir))
{
}

PostgresCluster::~PostgresCluster()
{
    stop();
}

bool PostgresCluster::start(QString *error)
{
    // Returns without fail(), which would call stop() and take down the cluster that is already
    // running.
    if (m_dir) {
        if (error)
            *error = QStringLiteral("the cluster is already started in %1").arg(m_dir->path());
        return false;
    }
    // Checked before the folder is made, so a missing package leaves nothing to clean up.
    for (const char *tool : {"initdb", "pg_ctl", "createdb"}) {
        if (QFileInfo(QDir(m_binDir).filePath(QLatin1String(tool))).isExecutable())
            continue;
        if (m_binDir.isEmpty())
            return fail(error, QStringLiteral("no PostgreSQL server programs found (neither pg_config --bindir nor "
                                              "/usr/lib/postgresql/N/bin has initdb); install the postgresql package"));
        return fail(error, QStringLiteral("PostgreSQL program %1 not found in %2").arg(QLatin1String(tool), m_binDir));
    }
    if (!prepareFolder(error))
        return false;

    // Run as the server user, because the server insists on owning its data folder. trust lets
    // clients in without a password.
    const Result initdb = run(QStringLiteral("initdb"),
                              {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QLatin1String(kSuperuser),
                               QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                               QStringLiteral("UTF8"), QStringLiteral("--locale=") + clusterLocale(),
                               QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")},
                              true);
    if (!initdb.ok)
        return fail(error, QStringLiteral("initdb failed: ") + initdb.output);
    if (!writeSettings(error))
        return false;

    // startServer() copies the server log into reason before fail() deletes the folder with the
    // log in it.
    QString reason;
    if (!startServer(&reason))
        return fail(error, reason);
    return true;
}

bool PostgresCluster::createDatabase(const QString &name, QString *error)
{
    if (!m_dir) {
        if (error)
            *error = QStringLiteral("the cluster is not started");
        return false;
    }
    // A plain client of the server, so it runs as the caller and finds the server through the
    // socket folder. The -- lets a name begin with a dash. A failure here leaves the cluster
    // running, unlike one in start().
    const Result created =
        run(QStringLiteral("createdb"),
            {QStringLiteral("-h"), m_dir->path(), QStringLiteral("-p"), QString::number(kPort), QStringLiteral("-U"),
             QLatin1String(kSuperuser), QStringLiteral("--no-password"), QStringLiteral("--"), name},
            false);
    if (!created.ok && error)
        *error = QStringLiteral("createdb failed: ") + created.output;
    return created.ok;
}

bool PostgresCluster::restart(QString *error)
{
    if (!m_dir) {
        if (error)
            *error = QStringLiteral("the cluster is not started");
        return false;
    }
    // fast disconnects the clients and shuts down in order, so the databases are there again after
    // the start. If that start fails, the folder stays until stop().
    endServer(QStringLiteral("fast"));
    return startServer(error);
}

void PostgresCluster::stop()
{
    if (!m_dir)
        return;
    // immediate skips the orderly shutdown, as the data is deleted next. The server must end
    // first, or it could still write into the folder while it is being removed.
    endServer(QStringLiteral("immediate"));
    // What the server wrote is its user's; a caller that gave up root's
    // right to pass permission bits cannot remove it.
    if (m_serverUser) {
        QProcess remove;
        remove.setStandardInputFile(QProcess::nullDevice());
        // Not the cluster's folder, which run() would use and which is about to go.
        remove.setWorkingDirectory(QDir::tempPath());
        remove.start(m_serverUser->setpriv,
                     {QStringLiteral("--reuid=%1").arg(m_serverUser->uid),
                      QStringLiteral("--regid=%1").arg(m_serverUser->gid), QStringLiteral("--init-groups"),
                      QStringLiteral("--"), QStringLiteral("/bin/rm"), QStringLiteral("-rf"), QStringLiteral("--"),
                      m_dir->path()});
        remove.waitForFinished(int(m_timeout.count()));
    }
    m_dir->remove();
    // Cleared last, since the steps above need the path. From here stop() does nothing and start()
    // may be called again.
    m_dir.reset();
}

bool PostgresCluster::isRunning() const
{
    // Starts a pg_ctl process on each call once there is a folder. pg_ctl status exits with 0 only
    // for a running server, which run() turns into ok.
    return m_dir && run(QStringLiteral("pg_ctl"), {QStringLiteral("status"), QStringLiteral("-D"), dataDir()}, true).ok;
}

QString PostgresCluster::connectionUri(const QString &database) const
{
    // The host is the socket folder, percent-encoded: /tmp/x becomes %2Ftmp%2Fx. One arg() call
    // fills in all values, as a chained one would take the %2 in it for a placeholder.
    return QStringLiteral("postgresql://%1@/%2?host=%3&port=%4")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QLatin1String(kSuperuser))),
             QString::fromLatin1(QUrl::toPercentEncoding(database)),
             QString::fromLatin1(QUrl::toPercentEncoding(folder())), QString::number(kPort));
}

QString PostgresCluster::defaultBinDir()
{
    const auto hasServer = [](const QString &dir) {
        // pg_config can be installed without the server, so its folder counts only if initdb is in
        // it.
        return !dir.isEmpty() && QFileInfo(QDir(dir).filePath(QStringLiteral("initdb"))).isExecutable();
    };
    if (const QString pgConfig = QStandardPaths::findExecutable(QStringLiteral("pg_config")); !pgConfig.isEmpty()) {
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.start(pgConfig, {QStringLiteral("--bindir")});
        if (process.waitForFinished(30000) && process.exitCode() == 0) {
            const QString dir = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
            if (hasServer(dir))
                return dir;
        }
    }
    QString best;
    QVersionNumber bestVersion;
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    for (const QString &name : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString dir = versions.filePath(name + QStringLiteral("/bin"));
        const QVersionNumber version = QVersionNumber::fromString(name);
        // Compared as version numbers, since as text 9.6 would come after 16. The first folder
        // with a server is taken even if its name holds no number; an empty result means none was
        // found.
        if (hasServer(dir) && (best.isEmpty() || version > bestVersion)) {
            best = dir;
            bestVersion = version;
        }
    }
    return best;
}

PostgresCluster::Result PostgresCluster::run(const QString &tool, const QStringList &arguments, bool asServerUser) const
{
    QString program = QDir(m_binDir).filePath(tool);
    QStringList programArguments = arguments;
    if (asServerUser && m_serverUser) {
        // The -- ends setpriv's own options, so a -D meant for the tool is not read by setpriv.
        // setpriv then becomes the tool, which makes the exit code the tool's own.
        programArguments = QStringList{QStringLiteral("--reuid=%1").arg(m_serverUser->uid),
                                       QStringLiteral("--regid=%1").arg(m_serverUser->gid),
                                       QStringLiteral("--init-groups"), QStringLiteral("--"), program}
                           + arguments;
        program = m_serverUser->setpriv;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(programArguments);
    process.setProcessEnvironment(toolEnvironment());
    // The server user may not be allowed into the caller's current folder.
    process.setWorkingDirectory(m_dir ? m_dir->path() : QDir::tempPath());
    process.setStandardInputFile(QProcess::nullDevice());
    // Error output joins the normal output, so Result.output carries the tool's own complaint.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    // pg_ctl's own -t wait ends first and says why.
    const int waitMs = int((m_timeout + std::chrono::seconds(10)).count());
    if (!process.waitForStarted(waitMs))
        return {false, QStringLiteral("%1 could not be run: %2").arg(program, process.errorString())};
    if (!process.waitForFinished(waitMs)) {
        // The second wait collects the killed child, so that what it printed can go into the
        // message.
        process.kill();
        process.waitForFinished(waitMs);
        return {false, QStringLiteral("%1 did not finish within %2 ms:\n%3")
                           .arg(tool, QString::number(waitMs), QString::fromLocal8Bit(process.readAll()))};
    }
    const QString output = QString::fromLocal8Bit(process.readAll());
    // The exit code means nothing after a crash, so the exit status is checked as well.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {
            false,
            QStringLiteral("%1 ended with exit code %2:\n%3").arg(tool, QString::number(process.exitCode()), output)};
    return {true, output};
}

// For start() and its steps: keeps the reason, undoes what has been set up and returns false to
// pass on. Before m_dir is set, stop() has nothing to undo.
bool PostgresCluster::fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    stop();
    return false;
}

bool PostgresCluster::prepareFolder(QString *error)
{
    if (::geteuid() == 0) {
        const passwd *user = ::getpwnam(kServerUserName);
        if (!user)
            return fail(error, QStringLiteral("PostgreSQL refuses to run as root and there is no %1 system user "
                                              "to run it as")
                                   .arg(QLatin1String(kServerUserName)));
        QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // A second look in the usual folders, for callers whose PATH does not include them.
        if (setpriv.isEmpty())
            setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"),
                                                     {QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
        if (setpriv.isEmpty())
            return fail(error, QStringLiteral("running as root needs setpriv (util-linux) to run PostgreSQL as %1")
                                   .arg(QLatin1String(kServerUserName)));
        // Copies the ids, because getpwnam() returns storage that a later call may overwrite. From
        // here run() and stop() go through setpriv.
        m_serverUser = ServerUser{user->pw_uid, user->pw_gid, setpriv};
    }

    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/korvane-pg-XXXXXX"));
    if (!m_dir->isValid()) {
        const QString reason =
            QStringLiteral("cannot create a folder in %1: %2").arg(QDir::tempPath(), m_dir->errorString());
        // The reason is built first, as errorString() belongs to m_dir. Dropping the invalid
        // folder makes stop(), called by fail(), see a cluster that was never started.
        m_dir.reset();
        return fail(error, reason);
    }
    // The limit is in encoded bytes and includes the closing zero byte: with Linux's 108-byte
    // sun_path, a path of 107 bytes passes and one of 108 is refused.
    const QByteArray socketPath = QFile::encodeName(m_dir->filePath(QStringLiteral(".s.PGSQL.%1").arg(kPort)));
    if (socketPath.size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return fail(error, QStringLiteral("the socket path %1 is too long; point TMPDIR at a shorter folder")
                               .arg(QFile::decodeName(socketPath)));
    // The folder is the server's (data, socket, log); its parent, the
    // temporary folder, is open to every user.
    // Open to be searched (the data folder inside stays the server's alone),
    // so that a caller without root's override still reaches the socket.
    if (m_serverUser
        && (::chown(QFile::encodeName(m_dir->path()).constData(), m_serverUser->uid, m_serverUser->gid) != 0
            || ::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) != 0))
        return fail(error, QStringLiteral("cannot hand %1 to the %2 user: %3")
                               .arg(m_dir->path(), QLatin1String(kServerUserName),
                                    QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

// Appends to the file initdb wrote and must come before startServer(), since the server reads the
// port and socket folder when it starts. The leading line break keeps the first setting off an
// unfinished last line.
bool PostgresCluster::writeSettings(QString *error)
{
    // Later lines win over initdb's defaults. No TCP at all, the socket in
    // the cluster's own folder, and no waiting for the disk: the data is
    // thrown away anyway.
    const QString settings = QStringLiteral("\nlisten_addresses = ''\n"
                                            "unix_socket_directories = %1\n"
                                            "port = %2\n"
                                            "fsync = off\n"
                                            "synchronous_commit = off\n"
                                            "full_page_writes = off\n"
                                            "shared_buffers = 16MB\n")
                                 .arg(settingLiteral(m_dir->path()), QString::number(kPort));
    const QString configFile = dataDir() + QStringLiteral("/postgresql.conf");
    if (m_serverUser) {
        // The data folder is the server user's alone, so that user appends.
        QProcess append;
        append.setWorkingDirectory(m_dir->path());
        // tee repeats its input on standard output, which is not wanted; its error output stays
        // readable for the message below.
        append.setStandardOutputFile(QProcess::nullDevice());
        append.start(m_serverUser->setpriv,
                     {QStringLiteral("--reuid=%1").arg(m_serverUser->uid),
                      QStringLiteral("--regid=%1").arg(m_serverUser->gid), QStringLiteral("--init-groups"),
                      QStringLiteral("--"), QStringLiteral("/usr/bin/tee"), QStringLiteral("-a"), configFile});
        const bool written = append.waitForStarted(int(m_timeout.count()))
                             && append.write(settings.toUtf8()) == settings.toUtf8().size();
        // tee reads until its input ends, so without this the wait below would last until the
        // timeout.
        append.closeWriteChannel();
        if (!written || !append.waitForFinished(int(m_timeout.count())) || append.exitCode() != 0)
            return fail(error, QStringLiteral("cannot add the settings to %1: %2")
                                   .arg(configFile, QString::fromLocal8Bit(append.readAllStandardError())));
        return true;
    }
    QFile file(configFile);
    // QFile buffers, so an error such as a full disk may show only at flush().
    if (!file.open(QIODevice::Append) || file.write(settings.toUtf8()) < 0 || !file.flush())
        return fail(error,
                    QStringLiteral("cannot add the settings to %1: %2").arg(file.fileName(), file.errorString()));
    return true;
}

bool PostgresCluster::startServer(QString *error)
{
    // -l sends the server's output to a file. The server outlives pg_ctl and would otherwise hold
    // on to the pipe that run() reads.
    const Result started = run(QStringLiteral("pg_ctl"),
                               QStringList{QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), logFile()}
                                   + waitArguments() + QStringList{QStringLiteral("start")},
                               true);
    // Read even after a failed start; without a pid file it becomes 0.
    m_serverPid = readServerPid();
    if (!started.ok && error)
        *error = QStringLiteral("pg_ctl start failed: %1\nserver log:\n%2").arg(started.output, serverLog());
    return started.ok;
}

void PostgresCluster::endServer(const QString &mode)
{
    // Read from the file rather than from m_serverPid, so it is the server now on the data folder.
    // Zero or a negative number must not go further: kill() would take it for a process group.
    const qint64 pid = readServerPid();
    m_serverPid = 0;
    if (pid <= 0)
        return;
    // Taken before the stop, so that a kill below can only reach this server.
    const int handle = openProcessHandle(pid);
    // errno is looked at before run() can change it. ESRCH means the pid file outlived its server,
    // and the kill by number at the end is then skipped, as the number may belong to another
    // process by now.
    const bool alreadyGone = handle < 0 && errno == ESRCH;
    const bool stopped = run(QStringLiteral("pg_ctl"),
                             QStringList{QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), mode} + waitArguments()
                                 + QStringList{QStringLiteral("stop")},
                             true)
                             .ok;
    // pg_ctl returns once the pid file is gone, a moment before the process is.
    if (handle >= 0) {
        // Waited for even if pg_ctl failed. Only a server still there after m_timeout is killed,
        // and the second wait lets it vanish before the folder is removed or reused.
        if (!waitForExit(handle, m_timeout)) {
            killByHandle(handle);
            waitForExit(handle, m_timeout);
        }
        ::close(handle);
    } else if (!stopped && !alreadyGone) {
        ::kill(pid_t(pid), SIGKILL);
    }
}

QString PostgresCluster::serverLog() const
{
    QFile file(logFile());
    // If the log cannot be opened, the reason stands in its place, so a start error still says
    // something.
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : file.errorString();
}

qint64 PostgresCluster::readServerPid() const
{
    QFile file(dataDir() + QStringLiteral("/postmaster.pid"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The first line of postmaster.pid is the server's process id. A missing file or a line that
    // is no number gives 0, taken as no server.
    return file.readLine().trimmed().toLongLong();
}

QStringList PostgresCluster::waitArguments() const
{
    // pg_ctl takes whole seconds, so the timeout is rounded up: 1500 ms gives -t 2, while run()
    // waits 11500 ms. A timeout of 0 still gives 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_timeout).count();
    return {QStringLiteral("-w"), QStringLiteral("-t"), QString::number(std::max<qint64>(1, seconds))};
}

} // namespace korvane::testing

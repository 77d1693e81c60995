/*
 * Runs a PgBouncer child process between a test's clients and a started PostgresCluster. start()
 * picks a free port, makes a temporary folder, writes the user list and settings into it, launches
 * the program and polls until its Unix socket appears there. As root it goes through setpriv to
 * reach another user. A step that fails in start() ends in fail(), which collects the log and
 * stops the child. The folder outlives stop(), so log() and folder() still answer afterwards.
 */
#include "PgBouncer.h"

#include "PostgresCluster.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::testing {

namespace {

// PgBouncer refuses to run as root, as the server does: the same system user.
constexpr auto kPoolerUserName = "postgres";

// A port nothing listens on now, from the system's choice.
int freePort()
{
    // With sin_port left at 0, bind() has the kernel pick an unused port, which getsockname() then
    // reads back. A return of 0 means no port could be had, and start() treats it as a failure.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}

} // namespace

// Starts nothing. The cluster is kept by reference and its folder is read only in writeSettings(),
// so it must be started before start() and still exist then.
PgBouncer::PgBouncer(const PostgresCluster &cluster, PoolMode mode, QString program)
    : m_cluster(cluster)
    , m_mode(mode)
    , m_program(std::move(program))
{
}

PgBouncer::~PgBouncer()
{
    stop();
}

// The log is read before stop(), and the result is false in every case, so callers can return it
// directly. Before m_dir exists, log() adds nothing.
bool PgBouncer::fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason + QStringLiteral("\n--- pgbouncer log ---\n") + log();
    stop();
    return false;
}

bool PgBouncer::writeSettings(QString *error)
{
    // Even with auth_type trust PgBouncer wants the user name listed in auth_file, so the
    // superuser gets an entry with an empty password.
    const QString users = m_dir->filePath(QStringLiteral("users.txt"));
    QFile userFile(users);
    if (!userFile.open(QIODevice::WriteOnly)
        || userFile.write(QByteArray("\"") + PostgresCluster::kSuperuser + "\" \"\"\n") < 0)
        return fail(error, QStringLiteral("cannot write %1").arg(users));
    userFile.close();
    // The star entry forwards any database name to the cluster's socket folder. listen_port also
    // matters without TCP, because it forms the socket's file name that start() waits for.
    const QString settings =
        QStringLiteral("[databases]\n"
                       "* = host=%1 port=%2\n"
                       "[pgbouncer]\n"
                       "unix_socket_dir = %3\n"
                       "listen_port = %4\n"
                       "auth_type = trust\n"
                       "auth_file = %5\n"
                       "pool_mode = %6\n"
                       "default_pool_size = 8\n"
                       "min_pool_size = 0\n"
                       "max_client_conn = 200\n"
                       "server_lifetime = 3600\n"
                       "logfile = %7\n"
                       "log_connections = 0\n"
                       "log_disconnections = 0\n")
            .arg(m_cluster.folder(), QString::number(PostgresCluster::kPort), m_dir->path(), QString::number(m_port),
                 users, m_mode == PoolMode::transaction ? QStringLiteral("transaction") : QStringLiteral("session"),
                 m_dir->filePath(QStringLiteral("pgbouncer.log")));
    QFile file(m_dir->filePath(QStringLiteral("pgbouncer.ini")));
    if (!file.open(QIODevice::WriteOnly) || file.write(settings.toUtf8()) < 0)
        return fail(error, QStringLiteral("cannot write %1").arg(file.fileName()));
    return true;
}

bool PgBouncer::start(QString *error)
{
    if (!QFileInfo(m_program).isExecutable())
        return fail(error, QStringLiteral("%1 is not there; install the pgbouncer package").arg(m_program));
    m_port = freePort();
    if (m_port == 0)
        return fail(error, QStringLiteral("no free port: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/korvane-pgb-XXXXXX"));
    if (!m_dir->isValid())
        return fail(error, QStringLiteral("cannot create a folder in %1").arg(QDir::tempPath()));
    QString program = m_program;
    QStringList arguments{m_dir->filePath(QStringLiteral("pgbouncer.ini"))};
    if (::geteuid() == 0) {
        const passwd *user = ::getpwnam(kPoolerUserName);
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (!user || setpriv.isEmpty())
            return fail(error, QStringLiteral("PgBouncer refuses to run as root; running it as %1 needs that user "
                                              "and setpriv")
                                   .arg(QLatin1String(kPoolerUserName)));
        // The pooler creates its socket and log in here, so its user must own the folder before
        // launch. QTemporaryDir makes it 0700; 0755 lets clients of other users through to the
        // socket.
        if (::chown(QFile::encodeName(m_dir->path()).constData(), user->pw_uid, user->pw_gid) != 0
            || ::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) != 0)
            return fail(error,
                        QStringLiteral("cannot hand %1 to %2").arg(m_dir->path(), QLatin1String(kPoolerUserName)));
        // The ini path stays last, after the program's own name. setpriv replaces itself with the
        // program, so the child's process id is the pooler's and the SIGTERM in stop() reaches it
        // directly.
        arguments =
            QStringList{QStringLiteral("--reuid=%1").arg(user->pw_uid), QStringLiteral("--regid=%1").arg(user->pw_gid),
                        QStringLiteral("--init-groups"), QStringLiteral("--"), program}
            + arguments;
        program = setpriv;
    }
    if (!writeSettings(error))
        return false;
    m_process = std::make_unique<QProcess>();
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("pgbouncer.out")));
    m_process->setWorkingDirectory(m_dir->path());
    m_process->start(program, arguments);
    if (!m_process->waitForStarted(int(m_timeout.count())))
        return fail(error, QStringLiteral("%1 could not be run: %2").arg(program, m_process->errorString()));
    // Listening once its socket is there.
    const QString socket = m_dir->filePath(QStringLiteral(".s.PGSQL.%1").arg(m_port));
    // Counted afresh after waitForStarted(), so with 60000 ms each the two waits together can last
    // up to 120 s.
    const QDeadlineTimer deadline(m_timeout);
    while (!QFileInfo::exists(socket)) {
        if (m_process->state() != QProcess::Running)
            return fail(error,
                        QStringLiteral("pgbouncer ended at its start (exit code %1)").arg(m_process->exitCode()));
        if (deadline.hasExpired())
            return fail(error, QStringLiteral("pgbouncer did not listen within %1 ms").arg(m_timeout.count()));
        QThread::msleep(20);
    }
    return true;
}

void PgBouncer::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // SIGTERM: PgBouncer's immediate shutdown.
        ::kill(pid_t(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(int(m_timeout.count()))) {
            m_process->kill();
            m_process->waitForFinished(int(m_timeout.count()));
        }
    }
    // Only the process is dropped; m_dir stays for log(). A second stop() finds no process and
    // does nothing.
    m_process.reset();
}

QString PgBouncer::connectionUri(const QString &database) const
{
    // The socket folder goes into the host parameter, since a path cannot stand before the port.
    // All values are filled in by one arg() call: an encoded folder such as %2Ftmp contains %2,
    // which a chained second arg() would take for a placeholder.
    return QStringLiteral("postgresql://%1@/%2?host=%3&port=%4")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QLatin1String(PostgresCluster::kSuperuser))),
             QString::fromLatin1(QUrl::toPercentEncoding(database)),
             QString::fromLatin1(QUrl::toPercentEncoding(folder())), QString::number(m_port));
}

QString PgBouncer::log() const
{
    if (!m_dir)
        return QString();
    // At most the last 4000 bytes of each file, the pooler's own log first, then what it printed
    // to its output channels. A file that cannot be opened is left out.
    QString text;
    for (const char *name : {"pgbouncer.log", "pgbouncer.out"}) {
        QFile file(m_dir->filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromLocal8Bit(file.readAll().right(4000));
    }
    return text;
}

} // namespace korvane::testing

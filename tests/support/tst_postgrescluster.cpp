/*
 * Tests PostgresCluster against real server processes: it starts clusters, creates databases and
 * talks to them through libpq at the address connectionUri() gives. Connections and results are
 * held in smart pointers that free them with libpq's own functions, even when a check ends a test
 * early. Whether a server is really gone is read from /proc, not asked of the cluster, so the
 * tests that stop or restart one must note its process ids beforehand. The tests share no cluster.
 */
#include "PostgresCluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <libpq-fe.h>

#include <memory>
#include <vector>

using namespace korvane::testing;

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using QueryResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// PQconnectdb hands back an object even when the connection fails, so callers must check PQstatus
// before they use it. The same object carries the error text, and PQfinish frees it in both cases.
Connection connectTo(const QString &uri)
{
    return Connection(PQconnectdb(uri.toUtf8().constData()), &PQfinish);
}

// `sql` with its parameters sent apart as text, the way the product's queries run.
QueryResult execute(PGconn *connection, const char *sql, const QList<QByteArray> &parameters = {})
{
    // These pointers are borrowed from `parameters`, which outlives the call. With no lengths
    // passed below, libpq reads each value up to its terminating zero, which QByteArray supplies.
    std::vector<const char *> values;
    for (const QByteArray &parameter : parameters)
        values.push_back(parameter.constData());
    // No parameter types are given, so the server infers them from the statement; a query with a
    // bare parameter in its select list casts it, as in $1::text. The last 0 asks for text
    // results, which is why tests compare numbers as strings such as "42".
    return QueryResult(PQexecParams(connection, sql, int(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
                       &PQclear);
}

// A query that returns rows ends with one status and a command such as create or insert with the
// other, so both count as success.
bool succeeded(const QueryResult &result)
{
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

// Gives the process's one-line status from /proc, or an empty string when no such process exists;
// the callers rely on the empty case rather than on an error.
QString stateLine(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) ? QString::fromLatin1(stat.readAll()) : QString();
}

// Alive: still there and not a zombie waiting for a parent to collect it.
bool processAlive(qint64 pid)
{
    const QString line = stateLine(pid);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "12 (postgres) S 10" the state letter S is two characters after
    // it.
    const qsizetype end = line.lastIndexOf(QLatin1Char(')'));
    // An empty line gives end = -1: the process is gone.
    if (end < 0 || end + 2 >= line.size())
        return false;
    const QChar state = line.at(end + 2);
    return state != QLatin1Char('Z') && state != QLatin1Char('X');
}

// Finds direct children by reading the parent id of the processes in /proc; grandchildren are not
// followed.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        // /proc also holds folders that are not processes, such as "sys"; a name that is not a
        // number is skipped.
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString line = stateLine(pid);
        // The fields start at the state letter here, so index 1 is the parent id: "12 (postgres) S
        // 10 ..." gives "S", "10". A process that ended since the listing has an empty line, which
        // splits into one empty field and fails the size check below.
        const QStringList fields = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            children.append(pid);
    }
    return children;
}

} // namespace

// The private slots are the tests; those with a _data partner run once for each row it adds. A
// failed check returns from the test at once, and the cluster's destructor then has to clean up.
class TestPostgresCluster : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void servesDatabaseThroughUri_data();
    void servesDatabaseThroughUri();
    void runsTwoClustersSideBySide();
    void endsServerAndRemovesFolder_data();
    void endsServerAndRemovesFolder();
    void restartKeepsData();
    void reportsMissingPrograms();
};

void TestPostgresCluster::servesDatabaseThroughUri_data()
{
    QTest::addColumn<QString>("database");

    QTest::newRow("plain name") << QStringLiteral("orders");
    QTest::newRow("mixed case and digits") << QStringLiteral("Orders_2024");
    // These characters have a meaning of their own in SQL or in a URI, so the name must be quoted
    // by createDatabase() and encoded by connectionUri() to arrive as written.
    QTest::newRow("space, quote and slash") << QStringLiteral("year's end/q4");
    QTest::newRow("non-ASCII") << QStringLiteral("结算记录");
}

void TestPostgresCluster::servesDatabaseThroughUri()
{
    QFETCH(QString, database);

    PostgresCluster cluster;
    QString error;
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(cluster.createDatabase(database, &error), qPrintable(error));

    const Connection connection = connectTo(cluster.connectionUri(database));
    QVERIFY2(PQstatus(connection.get()) == CONNECTION_OK, PQerrorMessage(connection.get()));

    // Pasted into a statement, this would end the string literal early and drop the table. Sent as
    // a parameter it must come back unchanged.
    const QByteArray hostile = "it's; drop table notes; --";
    const QueryResult answer = execute(connection.get(), "select current_database(), $1::text, $2::int * 2",
                                       {hostile, QByteArrayLiteral("21")});
    QVERIFY2(succeeded(answer), PQerrorMessage(connection.get()));
    QCOMPARE(QString::fromUtf8(PQgetvalue(answer.get(), 0, 0)), database);
    QCOMPARE(QByteArray(PQgetvalue(answer.get(), 0, 1)), hostile);
    // The server multiplied 21 by 2, so the second parameter reached it as an integer and not as
    // mere text.
    QCOMPARE(QByteArray(PQgetvalue(answer.get(), 0, 2)), QByteArrayLiteral("42"));

    QVERIFY2(succeeded(execute(connection.get(), "create table notes (body text)")), PQerrorMessage(connection.get()));
    QVERIFY2(succeeded(execute(connection.get(), "insert into notes (body) values ($1)", {hostile})),
             PQerrorMessage(connection.get()));
    // A count of 1 shows both that the table is still there and that the stored text equals the
    // parameter.
    const QueryResult count = execute(connection.get(), "select count(*) from notes where body = $1", {hostile});
    QVERIFY2(succeeded(count), PQerrorMessage(connection.get()));
    QCOMPARE(QByteArray(PQgetvalue(count.get(), 0, 0)), QByteArrayLiteral("1"));
}

void TestPostgresCluster::runsTwoClustersSideBySide()
{
    PostgresCluster first;
    PostgresCluster second;
    QString error;
    QVERIFY2(first.start(&error), qPrintable(error));
    QVERIFY2(second.start(&error), qPrintable(error));
    // Both clusters run at this point, so a shared folder or process would show here.
    QVERIFY(first.folder() != second.folder());
    QVERIFY(first.serverProcessId() != second.serverProcessId());

    QVERIFY2(first.createDatabase(QStringLiteral("only_in_first"), &error), qPrintable(error));
    const Connection toFirst = connectTo(first.connectionUri(QStringLiteral("only_in_first")));
    QVERIFY2(PQstatus(toFirst.get()) == CONNECTION_OK, PQerrorMessage(toFirst.get()));

    // The second server is another one: it has no such database.
    const Connection wrong = connectTo(second.connectionUri(QStringLiteral("only_in_first")));
    QCOMPARE(PQstatus(wrong.get()), CONNECTION_BAD);
    // The wording matters: a server answered and lacks the database. A failed connection alone
    // would also be seen if nothing were listening.
    QVERIFY2(QByteArray(PQerrorMessage(wrong.get())).contains("does not exist"), PQerrorMessage(wrong.get()));

    // Connecting to a database the second server does have shows that the refusal above was about
    // the name.
    const Connection toSecond = connectTo(second.connectionUri(QStringLiteral("postgres")));
    QVERIFY2(PQstatus(toSecond.get()) == CONNECTION_OK, PQerrorMessage(toSecond.get()));
    QVERIFY(succeeded(execute(toSecond.get(), "select $1::int", {QByteArrayLiteral("1")})));
}

void TestPostgresCluster::endsServerAndRemovesFolder_data()
{
    QTest::addColumn<bool>("byDestructor");

    QTest::newRow("stop()") << false;
    QTest::newRow("destructor, as when a test fails part-way") << true;
}

void TestPostgresCluster::endsServerAndRemovesFolder()
{
    QFETCH(bool, byDestructor);

    // Held by pointer so that the test can run the destructor at a chosen moment and still look at
    // what is left behind.
    auto cluster = std::make_unique<PostgresCluster>();
    QString error;
    QVERIFY2(cluster->start(&error), qPrintable(error));
    QVERIFY(cluster->isRunning());
    // Folder, address and process id are copied now, because stop() clears them and the destructor
    // takes the object away.
    const QString folder = cluster->folder();
    const QString uri = cluster->connectionUri(QStringLiteral("postgres"));
    const qint64 server = cluster->serverProcessId();
    QVERIFY(processAlive(server));
    const QList<qint64> workers = childrenOf(server);
    // With an empty list the loop over the workers at the end would check nothing.
    QVERIFY(!workers.isEmpty());

    if (byDestructor) {
        cluster.reset();
    } else {
        cluster->stop();
        QVERIFY(!cluster->isRunning());
        QVERIFY(cluster->folder().isEmpty());
        QCOMPARE(cluster->serverProcessId(), qint64(0));
        // Stopping a cluster that is already stopped must do no harm.
        cluster->stop();
    }

    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
    // Checked without waiting: by the time stop() or the destructor returns, the server must have
    // ended.
    QVERIFY(!processAlive(server));
    for (const qint64 worker : workers)
        QVERIFY2(!processAlive(worker), qPrintable(QString::number(worker)));
    // The address noted while the server ran must no longer be answered.
    QCOMPARE(PQstatus(connectTo(uri).get()), CONNECTION_BAD);
}

void TestPostgresCluster::restartKeepsData()
{
    PostgresCluster cluster;
    QString error;
    QVERIFY2(cluster.start(&error), qPrintable(error));
    QVERIFY2(cluster.createDatabase(QStringLiteral("kept"), &error), qPrintable(error));
    // The address is taken before the restart and used again after it, so restart() must keep it
    // valid as well as the data.
    const QString uri = cluster.connectionUri(QStringLiteral("kept"));
    {
        // The inner block closes this connection before the restart.
        const Connection connection = connectTo(uri);
        QVERIFY2(PQstatus(connection.get()) == CONNECTION_OK, PQerrorMessage(connection.get()));
        QVERIFY(succeeded(execute(connection.get(), "create table notes (body text)")));
        QVERIFY(succeeded(execute(connection.get(), "insert into notes (body) values ($1)", {"before restart"})));
    }
    const qint64 before = cluster.serverProcessId();

    QVERIFY2(cluster.restart(&error), qPrintable(error));
    // A new process id shows that the server was really replaced and not left running.
    QVERIFY(cluster.serverProcessId() != before);
    QVERIFY(!processAlive(before));

    const Connection connection = connectTo(uri);
    QVERIFY2(PQstatus(connection.get()) == CONNECTION_OK, PQerrorMessage(connection.get()));
    const QueryResult kept = execute(connection.get(), "select body from notes");
    QVERIFY2(succeeded(kept), PQerrorMessage(connection.get()));
    QCOMPARE(PQntuples(kept.get()), 1);
    QCOMPARE(QByteArray(PQgetvalue(kept.get(), 0, 0)), QByteArrayLiteral("before restart"));
}

void TestPostgresCluster::reportsMissingPrograms()
{
    // A folder that is not expected to exist, so start() fails at the first program it needs.
    const QString binDir = QDir::tempPath() + QStringLiteral("/korvane-no-such-postgres/bin");
    PostgresCluster cluster(binDir);
    QString error;
    QVERIFY(!cluster.start(&error));
    // The message must name both the program and the folder searched, so that a reader can tell
    // what to install or set.
    QVERIFY2(error.contains(QLatin1String("initdb")) && error.contains(binDir), qPrintable(error));
    // A failed start leaves the object as if it had not been started.
    QVERIFY(cluster.folder().isEmpty());
    QVERIFY(!cluster.isRunning());
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPostgresCluster)
#include "tst_postgrescluster.moc"

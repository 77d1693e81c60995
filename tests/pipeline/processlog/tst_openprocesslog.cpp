// Which log an address opens: the engine and the place shown to the user,
// for what the command line, the application and the states pass. Nothing
// is opened here, so no server is needed.

#include "PostgresProcessLog.h"
#include "ProcessLog.h"
#include "SqliteProcessLog.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;

namespace {

QString engineOf(const ProcessLog &log)
{
    if (dynamic_cast<const SqliteProcessLog *>(&log))
        return QStringLiteral("sqlite");
    if (dynamic_cast<const PostgresProcessLog *>(&log))
        return QStringLiteral("postgres");
    return QStringLiteral("unknown");
}

// Sets (or, for an empty value, unsets) a variable until the guard goes.
auto environmentFor(const char *name, const QString &value)
{
    const bool had = qEnvironmentVariableIsSet(name);
    const QByteArray before = qgetenv(name);
    if (value.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, value.toUtf8());
    return qScopeGuard([name, had, before] {
        if (had)
            qputenv(name, before);
        else
            qunsetenv(name);
    });
}

} // namespace

class TestOpenProcessLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addressChoosesTheEngineAndThePlace_data();
    void addressChoosesTheEngineAndThePlace();
};

void TestOpenProcessLog::addressChoosesTheEngineAndThePlace_data()
{
    // <home> and <cwd> stand for the scratch home and working folders.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("environment"); // KORVANE_PROCESS_LOG; empty: unset
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("location");
    QTest::newRow("nothing set: the home file") << ""
                                                << ""
                                                << "sqlite"
                                                << "<home>/FileProcessLogDB.db";
    QTest::newRow("variable with a file") << ""
                                          << "/tmp/env.db"
                                          << "sqlite"
                                          << "/tmp/env.db";
    QTest::newRow("variable with a relative file") << ""
                                                   << "logs/env.db"
                                                   << "sqlite"
                                                   << "<cwd>/logs/env.db";
    QTest::newRow("variable with a URI") << ""
                                         << "postgresql://u:s3cr3t@/log?host=/run/postgresql"
                                         << "postgres"
                                         << "postgresql://u@/log?host=/run/postgresql";
    QTest::newRow("absolute file") << "/tmp/given.db"
                                   << ""
                                   << "sqlite"
                                   << "/tmp/given.db";
    QTest::newRow("absolute file, written loosely") << "/tmp//a/../given.db"
                                                    << ""
                                                    << "sqlite"
                                                    << "/tmp/given.db";
    QTest::newRow("relative file") << "given.db"
                                   << ""
                                   << "sqlite"
                                   << "<cwd>/given.db";
    QTest::newRow("relative file above the working folder") << "../elsewhere/given.db"
                                                            << ""
                                                            << "sqlite"
                                                            << "<cwd>/../elsewhere/given.db";
    QTest::newRow("file given wins over the variable") << "/tmp/given.db"
                                                       << "postgresql:///log"
                                                       << "sqlite"
                                                       << "/tmp/given.db";
    QTest::newRow("postgresql URI") << "postgresql://u:s3cr3t@db.example/log"
                                    << ""
                                    << "postgres"
                                    << "postgresql://u@db.example/log";
    QTest::newRow("postgres URI") << "postgres://db.example/log"
                                  << "/tmp/x.db"
                                  << "postgres"
                                  << "postgres://db.example/log";
    QTest::newRow("password as a parameter") << "postgresql:///log?host=/run/postgresql&password=s3cr3t"
                                             << ""
                                             << "postgres"
                                             << "postgresql:///log?host=/run/postgresql";
    QTest::newRow("scheme in capitals") << "PostgreSQL://db.example/log"
                                        << ""
                                        << "postgres"
                                        << "postgresql://db.example/log";
    QTest::newRow("only one slash: a relative file") << "postgresql:/db.example/log"
                                                     << ""
                                                     << "sqlite"
                                                     << "<cwd>/postgresql:/db.example/log";
    QTest::newRow("another scheme: a relative file") << "mysql://db.example/log"
                                                     << ""
                                                     << "sqlite"
                                                     << "<cwd>/mysql:/db.example/log";
    QTest::newRow("a scheme that begins the same: a relative file") << "postgresqlx://db.example/log"
                                                                    << ""
                                                                    << "sqlite"
                                                                    << "<cwd>/postgresqlx:/db.example/log";
    QTest::newRow("a URI inside a path: a file") << "/srv/postgresql://db.example/log"
                                                 << ""
                                                 << "sqlite"
                                                 << "/srv/postgresql:/db.example/log";
}

void TestOpenProcessLog::addressChoosesTheEngineAndThePlace()
{
    QFETCH(QString, address);
    QFETCH(QString, environment);
    QFETCH(QString, engine);
    QFETCH(QString, location);
    QTemporaryDir home;
    QTemporaryDir working;
    QVERIFY(home.isValid() && working.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(working.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
    const auto homeVariable = environmentFor("HOME", home.path());
    const auto logVariable = environmentFor("KORVANE_PROCESS_LOG", environment);
    QString expected = location;
    expected.replace("<home>", home.path()).replace("<cwd>", QDir::currentPath());
    // A file is shown as its plain absolute path.
    if (engine == u"sqlite")
        expected = QDir::cleanPath(expected);

    const std::shared_ptr<ProcessLog> log = openProcessLog(address);
    QVERIFY(log);
    QCOMPARE(engineOf(*log), engine);
    QCOMPARE(log->location(), expected);
    QVERIFY(!log->location().contains("s3cr3t"));
}

QTEST_GUILESS_MAIN(TestOpenProcessLog)
#include "tst_openprocesslog.moc"

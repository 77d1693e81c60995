#pragma once

#include "PostgresCluster.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace korvane::testing {

// A PostgreSQL server started once for a test program, and an empty database
// of its own for each test that asks: `<prefix>1`, `<prefix>2`, … Each test
// starts from nothing, and none has to clean up after itself.
class PostgresLogFixture
{
public:
    explicit PostgresLogFixture(QString databasePrefix);

    // From initTestCase; on failure `error` says why.
    bool start(QString *error = nullptr);
    // The next database; uri() and databaseName() are its own even when it
    // could not be made, so that a test goes on against a database that is
    // not there.
    bool newDatabase(QString *error = nullptr);

    // Made by start().
    PostgresCluster &cluster() { return *m_cluster; }
    // The newest database's.
    const QString &uri() const { return m_uri; }
    const QString &databaseName() const { return m_databaseName; }
    // The maintenance database, for what a test does to its own database
    // from outside (ending connections, renaming it).
    QString adminUri() const { return m_cluster->connectionUri(QStringLiteral("postgres")); }

private:
    QString m_databasePrefix;
    std::unique_ptr<PostgresCluster> m_cluster;
    int m_databases = 0;
    QString m_databaseName;
    QString m_uri;
};

// Every row of a query through a connection of the test's own, NULL as
// "<NULL>"; none when it cannot connect.
QList<QStringList> rowsOf(const QString &uri, const QString &sql);
// A statement (or several) through a connection of the test's own.
bool execute(const QString &uri, const QString &sql);
// The first column of each row `sql` gives, on a connection of the test's
// own; the error as the one value when it fails.
QStringList firstColumnOf(const QString &uri, const QString &sql);

} // namespace korvane::testing

#pragma once

// A database server that hangs: an address on 127.0.0.1 that takes
// connections and never writes a byte, so a client gives up only when its
// connect timeout runs out. Given a server's Unix socket, it first passes
// connections on to it, so that a log works there, until silence() ends
// them and makes it hang from then on. Lives on the thread that made it,
// which must serve events for the passing on (not for the hanging).

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QLocalSocket>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace korvane::testing {

class SilentServer
{
public:
    explicit SilentServer(QString forwardToSocket = {})
        : m_forwardTo(std::move(forwardToSocket))
    {
        // Taken connections are children of the server: held open while it lives.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                m_acceptTimes.append(m_clock.elapsed());
                if (!m_silent && !m_forwardTo.isEmpty())
                    passOn(client);
            }
        });
        m_clock.start();
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    // A PostgreSQL log there.
    QString postgresAddress(const QString &database = QStringLiteral("korvane")) const
    {
        return QStringLiteral("postgresql://korvane@127.0.0.1:%1/%2").arg(port()).arg(database);
    }
    // Connections taken so far, and when (ms since the server was made).
    int accepted() const { return int(m_acceptTimes.size()); }
    const QList<qint64> &acceptTimes() const { return m_acceptTimes; }

    // Ends every connection passed on; new ones hang.
    void silence()
    {
        m_silent = true;
        for (const QPointer<QTcpSocket> &client : std::as_const(m_passedOn)) {
            if (client)
                client->abort();
        }
        m_passedOn.clear();
    }

private:
    void passOn(QTcpSocket *client)
    {
        auto *upstream = new QLocalSocket(client);
        m_passedOn.append(client);
        // Until the server's socket is there, what the client sends waits.
        const auto forward = [client, upstream] {
            if (upstream->state() == QLocalSocket::ConnectedState)
                upstream->write(client->readAll());
        };
        QObject::connect(client, &QTcpSocket::readyRead, upstream, forward);
        QObject::connect(upstream, &QLocalSocket::connected, upstream, forward);
        QObject::connect(upstream, &QLocalSocket::readyRead, client,
                         [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QLocalSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        QObject::connect(client, &QTcpSocket::disconnected, upstream, &QLocalSocket::disconnectFromServer);
        upstream->connectToServer(m_forwardTo);
    }

    const QString m_forwardTo;
    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_passedOn;
    QElapsedTimer m_clock;
    QList<qint64> m_acceptTimes;
    bool m_silent = false;
};

} // namespace korvane::testing

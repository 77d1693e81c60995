/*
 * Runs the listening end of the double on the loopback address. A call to listen() loads the
 * certificate chain and key, sets up a TLS listener and notes its port; sockets that finish their
 * handshake are then wrapped in a DoubleConnection, which gets its answers from the shared
 * DoubleService. Listener and connections are children of this object, so shutdown() ends them by
 * deleting its children.
 */
#include "DoubleServer.h"

#include "DoubleConnection.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

namespace korvane::testing {

DoubleServer::DoubleServer(DoubleService *service) : m_service(service) {}

bool DoubleServer::listen(const TestCertificates &certificates, quint16 port, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificates.serverCertificatePath);
    // An unreadable path and a file without a certificate both end here, as fromPath() returns an
    // empty list for either.
    if (chain.isEmpty())
        return fail(QStringLiteral("cannot read the server certificate"));
    QFile keyFile(certificates.serverKeyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the server key: ") + keyFile.errorString());
    // The key has to be an elliptic curve key in PEM form; an RSA key would come out null and be
    // refused below.
    const QSslKey key(&keyFile, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        return fail(QStringLiteral("cannot load the server key"));

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
    configuration.setProtocol(QSsl::TlsV1_2OrLater);

    m_server = new QSslServer(this);
    m_server->setSslConfiguration(configuration);
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, &DoubleServer::acceptPending);
    // A socket whose handshake failed (a client refusing our certificate) is
    // never handed out; drop it instead of keeping it until shutdown.
    connect(m_server, &QSslServer::errorOccurred, this, [this](QSslSocket *socket, QAbstractSocket::SocketError) {
        if (socket->parent() == m_server)
            socket->deleteLater();
    });
    // With port 0 the system picks a free port, which is why the real one is read back afterwards.
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        // Copied first, because the text has to outlast the listener deleted on the next line.
        const QString why = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return fail(QStringLiteral("cannot listen: ") + why);
    }
    m_port = m_server->serverPort();
    return true;
}

void DoubleServer::acceptPending()
{
    // One signal may stand for several waiting sockets, so the queue is drained on each call.
    while (m_server && m_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server->nextPendingConnection());
        if (socket)
            new DoubleConnection(socket, m_service, this);
    }
}

void DoubleServer::shutdown()
{
    // Connections and the listener are children: deleting them here, on
    // their own thread, closes every socket at once.
    const QObjectList children = this->children();
    // Walks a copy of the list, since each deletion takes the child out of the parent's own list.
    for (QObject *child : children)
        delete child;
    m_server = nullptr;
    m_port = 0;
}

} // namespace korvane::testing

/*
 * Parses a listening address and answers three HTTP routes on it. The constructor registers the
 * routes, and listen() then opens the socket and hands it to the HTTP server. Each handler calls
 * the snapshot function anew and passes the result to the code that makes its text. Until listen()
 * has succeeded there is no socket, so port() gives 0 and url() an empty string.
 */
#include "MonitorServer.h"

#include "Health.h"
#include "MetricsText.h"
#include "MonitorSnapshot.h"
#include "StatusPage.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>

#include <algorithm>

namespace korvane {

std::optional<MonitorAddress> MonitorAddress::parse(const QString &text, QString *problem)
{
    const auto fail = [problem](const QString &why) -> std::optional<MonitorAddress> {
        if (problem)
            *problem = why;
        return std::nullopt;
    };
    // The last colon divides address and port, because an IPv6 address has colons itself:
    // "[::1]:9100" gives "[::1]" and "9100". A result of -1 means no colon and 0 means no address
    // before it; both are refused.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon <= 0)
        return fail(QStringLiteral("ADDRESS:PORT needs an address and a port"));
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    // Signs, blanks and digits outside ASCII, which isDigit() alone would accept, are refused.
    // Five digits can still be too large: 99999 passes here and fails the range test below.
    bool numeric =
        !portText.isEmpty() && portText.size() <= 5
        && std::all_of(portText.cbegin(), portText.cend(), [](QChar c) { return c.isDigit() && c < u'\x80'; });
    const int port = numeric ? portText.toInt() : -1;
    if (port < 0 || port > 65535)
        return fail(QStringLiteral("the port must be a number from 0 to 65535"));
    const bool bracketed = host.startsWith(u'[') && host.endsWith(u']');
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    MonitorAddress where;
    where.port = quint16(port);
    // The name is not looked up: it stands for the IPv4 loopback address.
    if (host == QLatin1String("localhost")) {
        where.address = QHostAddress(QHostAddress::LocalHost);
        return where;
    }
    // An IPv6 address has colons of its own: it is written in brackets.
    if (!where.address.setAddress(host) || (where.address.protocol() == QAbstractSocket::IPv6Protocol && !bracketed))
        return fail(QStringLiteral("not an IP address: %1 (write an IPv6 address in brackets)").arg(host));
    return where;
}

MonitorServer::MonitorServer(std::function<MonitorSnapshot()> snapshot, QObject *parent)
    : QObject(parent)
    , m_snapshot(std::move(snapshot))
    , m_http(std::make_unique<QHttpServer>())
{
    m_http->route(QStringLiteral("/metrics"),
                  [this] { return QHttpServerResponse(QByteArray(kMetricsContentType), metricsText(m_snapshot())); });
    m_http->route(QStringLiteral("/healthz"), [this] {
        const HealthAnswer health = healthOf(m_snapshot().status);
        return QHttpServerResponse(QByteArray("text/plain; charset=utf-8"), (health.reason + u'\n').toUtf8(),
                                   QHttpServerResponse::StatusCode(health.httpStatus));
    });
    m_http->route(QStringLiteral("/"), [this] {
        // Called before the snapshot is taken. The member is read at each request, so it may be
        // set after construction or left empty.
        if (m_pageAsked)
            m_pageAsked();
        return QHttpServerResponse(QByteArray("text/html; charset=utf-8"), statusPage(m_snapshot()));
    });
}

// Defined here because deleting the QHttpServer needs its full type, which the header only
// declares.
MonitorServer::~MonitorServer() = default;

bool MonitorServer::listen(const MonitorAddress &where, QString *problem)
{
    // Held by a unique_ptr until listening has worked, so a failed attempt deletes the socket and
    // leaves m_tcp as it was.
    auto tcp = std::make_unique<QTcpServer>();
    if (!tcp->listen(where.address, where.port)) {
        if (problem)
            *problem = tcp->errorString();
        return false;
    }
    m_tcp = tcp.release();
    m_http->bind(m_tcp);
    return true;
}

quint16 MonitorServer::port() const
{
    // Asks the socket, not the address given to listen(), so that port 0 yields the port really
    // chosen.
    return m_tcp ? m_tcp->serverPort() : 0;
}

QString MonitorServer::url() const
{
    if (!m_tcp)
        return {};
    const QHostAddress address = m_tcp->serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(port());
}

} // namespace korvane

#pragma once

// A plain HTTP GET on the calling thread's event loop, for the tests of the
// monitoring server. Qt's network access manager would run the request on a
// thread of its own, whose hand-overs ThreadSanitizer cannot follow into the
// uninstrumented Qt; here no thread but the server's own is involved.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace korvane::testing {

struct HttpAnswer
{
    int status = 0; // 0: no answer (refused, cut short or too late)
    QByteArray contentType;
    QByteArray body;
};

namespace detail {

// Runs the event loop (the server under test may live on this thread)
// until `enough` says the bytes so far make a whole answer, the server
// closes, or the time is up; whether `enough` was met.
template<typename Enough>
bool readUntil(QTcpSocket &socket, QByteArray &received, const QDeadlineTimer &deadline, Enough enough)
{
    received += socket.readAll();
    if (enough(received))
        return true;
    QEventLoop loop;
    const auto check = [&] {
        received += socket.readAll();
        if (enough(received) || socket.state() == QAbstractSocket::UnconnectedState)
            loop.quit();
    };
    QObject::connect(&socket, &QTcpSocket::connected, &loop, check);
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, check);
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, check);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, check);
    QTimer::singleShot(std::max<qint64>(0, deadline.remainingTime()), &loop, &QEventLoop::quit);
    if (socket.state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    received += socket.readAll();
    return enough(received);
}

// A chunked body decoded; nothing until its last chunk has come.
inline std::optional<QByteArray> dechunked(const QByteArray &chunked)
{
    QByteArray body;
    qsizetype at = 0;
    for (;;) {
        const qsizetype lineEnd = chunked.indexOf("\r\n", at);
        if (lineEnd < 0)
            return std::nullopt;
        bool ok = false;
        const qsizetype size = chunked.mid(at, lineEnd - at).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok)
            return std::nullopt;
        if (size == 0)
            return body;
        if (chunked.size() < lineEnd + 2 + size + 2)
            return std::nullopt;
        body += chunked.mid(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

} // namespace detail

inline HttpAnswer httpGet(const QString &url, int timeoutMs = 30000)
{
    const QUrl address(url);
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray received;
    QTcpSocket socket;
    socket.connectToHost(address.host(), quint16(address.port(80)));
    if (!detail::readUntil(socket, received, deadline,
                           [&](const QByteArray &) { return socket.state() == QAbstractSocket::ConnectedState; }))
        return {};
    QByteArray path = address.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    socket.write("GET " + path + " HTTP/1.1\r\nHost: " + address.authority(QUrl::FullyEncoded).toUtf8()
                 + "\r\nConnection: close\r\n\r\n");

    if (!detail::readUntil(socket, received, deadline,
                           [](const QByteArray &bytes) { return bytes.contains("\r\n\r\n"); }))
        return {};
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    HttpAnswer answer;
    if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/"))
        return {};
    const int status = statusLine.at(1).toInt();
    std::optional<qsizetype> length;
    bool chunked = false;
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-type")
            answer.contentType = value;
        else if (name == "content-length")
            length = value.toLongLong();
        else if (name == "transfer-encoding" && value.toLower().contains("chunked"))
            chunked = true;
    }
    const qsizetype bodyStart = headEnd + 4;
    if (chunked) {
        std::optional<QByteArray> body;
        if (!detail::readUntil(socket, received, deadline, [&](const QByteArray &bytes) {
                return (body = detail::dechunked(bytes.mid(bodyStart))).has_value();
            }))
            return {};
        answer.body = *body;
    } else if (length) {
        if (!detail::readUntil(socket, received, deadline,
                               [&](const QByteArray &bytes) { return bytes.size() - bodyStart >= *length; }))
            return {};
        answer.body = received.mid(bodyStart, *length);
    } else {
        // Without a length the body ends where the server closes.
        detail::readUntil(socket, received, deadline,
                          [&](const QByteArray &) { return socket.state() == QAbstractSocket::UnconnectedState; });
        if (socket.state() != QAbstractSocket::UnconnectedState)
            return {};
        answer.body = received.mid(bodyStart);
    }
    answer.status = status;
    return answer;
}

} // namespace korvane::testing

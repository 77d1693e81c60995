#include "DoubleConnection.h"

#include <QSslSocket>
#include <QTimer>

namespace korvane::testing {

namespace {

// A streamed body is written in pieces of this size, and only while less
// than this is still waiting in the socket.
constexpr qint64 kStreamPiece = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

DoubleConnection::DoubleConnection(QSslSocket *socket, DoubleService *service, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_service(service)
{
    m_socket->setParent(this);
    connect(m_socket, &QSslSocket::readyRead, this, [this] {
        m_parser.append(m_socket->readAll());
        processBuffered();
    });
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, [this] {
        if (m_paced && !m_paced->trickle)
            streamMore();
    });
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        if (!m_paced)
            return;
        if (m_paced->trickle)
            m_paced->trickle->stop(); // nobody to trickle to
        m_service->updatePacedReply(m_paced->record, m_paced->sent, true);
    });
    connect(m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
    // Bytes may have arrived with the end of the handshake, before we listened.
    if (m_socket->bytesAvailable() > 0) {
        m_parser.append(m_socket->readAll());
        processBuffered();
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        deleteLater();
}

DoubleConnection::~DoubleConnection()
{
    // Dropped by the server's shutdown while a body was still going out.
    if (m_paced)
        m_service->updatePacedReply(m_paced->record, m_paced->sent, true);
}

void DoubleConnection::processBuffered()
{
    while (!m_busy && !m_closing) {
        HttpRequest request;
        const HttpRequestParser::Result result = m_parser.next(&request);
        if (result == HttpRequestParser::Result::NeedMore)
            return;
        if (result == HttpRequestParser::Result::ContinueWanted) {
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            return;
        }
        if (result == HttpRequestParser::Result::Invalid) {
            send(m_service->badRequest(), false);
            return;
        }
        const PlannedReply reply = m_service->handle(request);
        if (reply.delayMs > 0) {
            m_busy = true;
            // The connection is the timer's context: a client that gave up
            // and closed takes the pending reply with it.
            QTimer::singleShot(reply.delayMs, this, [this, reply, keepAlive = request.keepAlive] {
                m_busy = false;
                send(reply, keepAlive);
                processBuffered();
            });
            return;
        }
        send(reply, request.keepAlive);
    }
}

void DoubleConnection::send(const PlannedReply &reply, bool keepAlive)
{
    if (reply.closeWithoutReply) {
        closeConnection();
        return;
    }
    const bool paced = reply.trickleIntervalMs > 0 || reply.streamedBodyBytes > 0;
    QByteArray sent = reply.body;
    qint64 announced = reply.streamedBodyBytes > 0 ? reply.streamedBodyBytes : reply.body.size();
    if (reply.closeMidBody && !paced) {
        // Announce the whole body, deliver only its first half.
        announced = qMax<qsizetype>(reply.body.size(), 2);
        sent = reply.body.left(announced / 2);
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.httpStatus) + ' ' + reasonPhrase(reply.httpStatus)
                      + "\r\nContent-Type: " + reply.contentType
                      + "\r\nContent-Length: " + QByteArray::number(announced) + "\r\n";
    for (const auto &[name, value] : reply.extraHeaders)
        head += name + ": " + value + "\r\n";
    if (!keepAlive)
        head += "Connection: close\r\n";
    head += "\r\n";
    if (paced) {
        m_socket->write(head);
        startPaced(reply, announced, keepAlive);
        return;
    }
    m_socket->write(head + sent);
    if (reply.closeMidBody || !keepAlive)
        closeConnection();
}

void DoubleConnection::startPaced(const PlannedReply &reply, qint64 total, bool keepAlive)
{
    m_busy = true;
    PacedBody paced;
    paced.record = m_service->startPacedReply(reply.operation, total);
    paced.body = reply.streamedBodyBytes > 0 ? QByteArray() : reply.body;
    paced.total = total;
    paced.keepAlive = keepAlive;
    if (reply.trickleIntervalMs > 0) {
        paced.trickle = new QTimer(this);
        paced.trickle->setInterval(reply.trickleIntervalMs);
        connect(paced.trickle, &QTimer::timeout, this, [this] { writePaced(1); });
    }
    m_paced = std::move(paced);
    if (m_paced->total == 0) {
        finishPaced();
        return;
    }
    if (m_paced->trickle)
        m_paced->trickle->start();
    else
        streamMore();
}

void DoubleConnection::writePaced(qint64 bytes)
{
    PacedBody &paced = *m_paced;
    bytes = qMin(bytes, paced.total - paced.sent);
    m_socket->write(paced.body.isEmpty() ? QByteArray(bytes, 'x') : paced.body.mid(paced.sent, bytes));
    paced.sent += bytes;
    m_service->updatePacedReply(paced.record, paced.sent, false);
    if (paced.sent == paced.total)
        finishPaced();
}

void DoubleConnection::streamMore()
{
    // Both the plain text not yet encrypted and the encrypted bytes not yet
    // taken by the system count: what the client has not read stays there.
    while (m_paced && m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < kStreamPiece)
        writePaced(kStreamPiece);
}

void DoubleConnection::finishPaced()
{
    m_service->updatePacedReply(m_paced->record, m_paced->sent, true);
    if (m_paced->trickle) {
        // May be inside the timer's own timeout.
        m_paced->trickle->stop();
        m_paced->trickle->deleteLater();
    }
    const bool keepAlive = m_paced->keepAlive;
    m_paced.reset();
    m_busy = false;
    if (!keepAlive) {
        closeConnection();
        return;
    }
    processBuffered();
}

void DoubleConnection::closeConnection()
{
    m_closing = true;
    // Writes what is still buffered, then closes.
    m_socket->disconnectFromHost();
}

} // namespace korvane::testing

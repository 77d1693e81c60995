#include "DoubleConnection.h"

#include <QSslSocket>
#include <QTimer>

namespace korvane::testing {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

DoubleConnection::DoubleConnection(QSslSocket *socket, DoubleService *service, QObject *parent)
    : QObject(parent), m_socket(socket), m_service(service)
{
    m_socket->setParent(this);
    connect(m_socket, &QSslSocket::readyRead, this, [this] {
        m_parser.append(m_socket->readAll());
        processBuffered();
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
    QByteArray sent = reply.body;
    qsizetype announced = reply.body.size();
    if (reply.closeMidBody) {
        // Announce the whole body, deliver only its first half.
        announced = qMax<qsizetype>(reply.body.size(), 2);
        sent = reply.body.left(announced / 2);
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.httpStatus) + ' ' + reasonPhrase(reply.httpStatus)
                      + "\r\nContent-Type: " + reply.contentType
                      + "\r\nContent-Length: " + QByteArray::number(announced) + "\r\n";
    if (!keepAlive)
        head += "Connection: close\r\n";
    head += "\r\n";
    m_socket->write(head + sent);
    if (reply.closeMidBody || !keepAlive)
        closeConnection();
}

void DoubleConnection::closeConnection()
{
    m_closing = true;
    // Writes what is still buffered, then closes.
    m_socket->disconnectFromHost();
}

} // namespace korvane::testing

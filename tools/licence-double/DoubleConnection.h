#pragma once

#include "DoubleService.h"
#include "HttpRequestParser.h"

#include <QObject>

class QSslSocket;

namespace korvane::testing {

// One accepted TLS connection: reads requests, hands them to the service and
// writes the planned replies, one at a time and in order (a delayed reply
// holds back the requests behind it, as HTTP/1.1 requires).
class DoubleConnection : public QObject
{
    Q_OBJECT
public:
    DoubleConnection(QSslSocket *socket, DoubleService *service, QObject *parent);

private:
    void processBuffered();
    void send(const PlannedReply &reply, bool keepAlive);
    void closeConnection();

    QSslSocket *m_socket;
    DoubleService *m_service;
    HttpRequestParser m_parser;
    bool m_busy = false;
    bool m_closing = false;
};

} // namespace korvane::testing

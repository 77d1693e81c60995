#pragma once

#include "DoubleService.h"
#include "HttpRequestParser.h"

#include <QObject>

#include <optional>

class QSslSocket;
class QTimer;

namespace korvane::testing {

// One accepted TLS connection: reads requests, hands them to the service and
// writes the planned replies, one at a time and in order (a delayed reply
// holds back the requests behind it, as HTTP/1.1 requires).
class DoubleConnection : public QObject
{
    Q_OBJECT
public:
    DoubleConnection(QSslSocket *socket, DoubleService *service, QObject *parent);
    ~DoubleConnection() override;

private:
    // A body going out piece by piece; it holds the connection as a delayed
    // reply does.
    struct PacedBody
    {
        quint64 record = 0;
        QByteArray body; // empty: filler
        qint64 total = 0;
        qint64 sent = 0;
        bool keepAlive = true;
        QTimer *trickle = nullptr; // one byte per tick; none: as fast as the client reads
    };

    void processBuffered();
    void send(const PlannedReply &reply, bool keepAlive);
    void startPaced(const PlannedReply &reply, qint64 total, bool keepAlive);
    void writePaced(qint64 bytes);
    void streamMore();
    void finishPaced();
    void closeConnection();

    QSslSocket *m_socket;
    DoubleService *m_service;
    HttpRequestParser m_parser;
    bool m_busy = false;
    bool m_closing = false;
    std::optional<PacedBody> m_paced;
};

} // namespace korvane::testing

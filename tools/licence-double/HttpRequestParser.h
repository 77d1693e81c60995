#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace korvane::testing {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;
    bool keepAlive = true;

    // First header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
};

// Incremental HTTP/1.1 request reader for one connection: bodies framed by
// Content-Length (none means no body). Several requests may follow each
// other on a kept-alive connection.
class HttpRequestParser
{
public:
    // ContinueWanted: the headers ask for "100 Continue" before the body is
    // sent; reported once per request, then NeedMore until the body is in.
    enum class Result { NeedMore, ContinueWanted, Request, Invalid };

    void append(const QByteArray &bytes) { m_buffer += bytes; }
    // Takes the next complete request out of the buffer.
    Result next(HttpRequest *request);
    bool isEmpty() const { return m_buffer.isEmpty(); }

private:
    QByteArray m_buffer;
    bool m_continueReported = false;
};

} // namespace korvane::testing

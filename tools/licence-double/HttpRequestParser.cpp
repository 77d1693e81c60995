/*
 * Turns the bytes collected from one connection into HTTP requests. A request leaves the buffer
 * only when its headers and body are complete; until then each call to next() parses the headers
 * anew, so the buffer and one flag are all the state kept between calls. Invalid input stays in
 * the buffer, so the connection cannot be resumed by simply calling again.
 */
#include "HttpRequestParser.h"

namespace korvane::testing {

namespace {

// Generous limits: the double only has to survive a confused client.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;

bool readLength(const QByteArray &text, qint64 *value)
{
    const QByteArray t = text.trimmed();
    // Eighteen digits always fit in a qint64, so the conversion cannot overflow; the digit check
    // below also refuses signs.
    if (t.isEmpty() || t.size() > 18)
        return false;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return false;
    }
    *value = t.toLongLong();
    return true;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

HttpRequestParser::Result HttpRequestParser::next(HttpRequest *request)
{
    // Tolerate stray line breaks between kept-alive requests.
    while (m_buffer.startsWith("\r\n"))
        m_buffer.remove(0, 2);

    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return m_buffer.size() > kMaxHeaderBytes ? Result::Invalid : Result::NeedMore;

    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    HttpRequest r;
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // Exactly three parts are accepted: "POST /a HTTP/1.1" passes, but a doubled space makes four
    // parts and is refused.
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return Result::Invalid;
    r.method = requestLine.at(0);
    r.path = requestLine.at(1);
    r.version = requestLine.at(2);
    // Sets the default for the version; a Connection header further down can override it either
    // way.
    r.keepAlive = r.version != "HTTP/1.0";

    qint64 length = 0;
    bool haveLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // Splitting at the line feed leaves the carriage return on each line but the last, whose
        // line break was cut off at headEnd.
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return Result::Invalid;
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        r.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            qint64 v = 0;
            // A repeated length is tolerated if it agrees: 5 and 5 pass, 5 and 6 do not.
            if (!readLength(value, &v) || (haveLength && v != length))
                return Result::Invalid;
            length = v;
            haveLength = true;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            return Result::Invalid; // our clients always send a length
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            const QByteArray v = value.toLower();
            if (v.contains("close"))
                r.keepAlive = false;
            else if (v.contains("keep-alive"))
                r.keepAlive = true;
        }
    }
    // Refuses an oversized body on its announced length, before waiting for it to arrive.
    if (length > kMaxBodyBytes)
        return Result::Invalid;

    const qsizetype bodyStart = headEnd + 4;
    if (m_buffer.size() - bodyStart < length) {
        if (!m_continueReported && r.header("Expect").toLower() == "100-continue") {
            m_continueReported = true;
            return Result::ContinueWanted;
        }
        return Result::NeedMore;
    }
    m_continueReported = false;
    r.body = m_buffer.mid(bodyStart, length);
    // Bytes beyond this body belong to the next request and stay for the following call.
    m_buffer.remove(0, bodyStart + length);
    *request = std::move(r);
    return Result::Request;
}

} // namespace korvane::testing

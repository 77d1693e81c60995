#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QHttpServer;
class QTcpServer;

namespace korvane {

struct MonitorSnapshot;

// Where the monitor listens: ADDRESS:PORT, the address an IPv4 or
// bracketed IPv6 address or "localhost", the port from 0 (any free one)
// to 65535.
struct MonitorAddress
{
    QHostAddress address;
    quint16 port = 0;

    // Nothing, with the reason in `problem`, for anything else.
    static std::optional<MonitorAddress> parse(const QString &text, QString *problem = nullptr);
};

// Serves /metrics, the status page / and /healthz over HTTP, bound to one
// address only, on the interface thread; each answer is made from a fresh
// snapshot and never waits for the log or the network.
class MonitorServer : public QObject
{
    Q_OBJECT
public:
    explicit MonitorServer(std::function<MonitorSnapshot()> snapshot, QObject *parent = nullptr);
    ~MonitorServer() override;

    // False, with the system's reason in `problem`, when the address cannot
    // be listened on (a port taken, an address not this machine's).
    bool listen(const MonitorAddress &where, QString *problem = nullptr);
    // The port listened on (the one chosen for port 0).
    quint16 port() const;
    // http://ADDRESS:PORT/
    QString url() const;
    // Told before each status page is made (the page alone lists the
    // registry, whose reading is started then).
    void setPageAsked(std::function<void()> pageAsked) { m_pageAsked = std::move(pageAsked); }

private:
    std::function<MonitorSnapshot()> m_snapshot;
    std::function<void()> m_pageAsked;
    std::unique_ptr<QHttpServer> m_http;
    QTcpServer *m_tcp = nullptr; // owned by m_http once bound
};

} // namespace korvane

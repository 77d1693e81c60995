#pragma once

#include "DoubleService.h"
#include "TestCertificates.h"

#include <QObject>

class QSslServer;

namespace korvane::testing {

// The listening side of the double. Lives on the double's own thread; its
// methods are called there.
class DoubleServer : public QObject
{
    Q_OBJECT
public:
    explicit DoubleServer(DoubleService *service);

    bool listen(const TestCertificates &certificates, quint16 port, QString *error);
    quint16 port() const { return m_port; }
    // Stops listening and drops every open connection at once.
    void shutdown();

private:
    void acceptPending();

    DoubleService *m_service;
    QSslServer *m_server = nullptr;
    quint16 m_port = 0;
};

} // namespace korvane::testing

#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace korvane {

class AutoEncryptionState;
class MonitorServer;
class WatchMonitor;

// The desktop application's counterpart of `watch --metrics`: while turned
// on, the automatic screen's watcher is served (/metrics, the status page,
// /healthz) on one address. Off by default; the choice is an application
// setting, kept for every account alike. Interface thread.
class MetricsService : public QObject
{
    Q_OBJECT
public:
    static constexpr char kDefaultAddress[] = "127.0.0.1:9464";

    // `state` must outlive the service.
    explicit MetricsService(AutoEncryptionState &state, QObject *parent = nullptr);
    ~MetricsService() override;

    // Serves at `address` (ADDRESS:PORT), stopping what was served before;
    // false, with the reason in `problem`, when it cannot.
    bool serve(const QString &address, QString *problem = nullptr);
    void stop();
    bool isServing() const { return m_server != nullptr; }
    // http://ADDRESS:PORT/ while serving.
    QString url() const;

    // The setting as last chosen.
    struct Setting
    {
        bool on = false;
        QString address = QString::fromLatin1(kDefaultAddress);
    };
    static Setting setting();
    static void rememberSetting(const Setting &setting);

private:
    AutoEncryptionState &m_state;
    std::unique_ptr<WatchMonitor> m_monitor;
    std::unique_ptr<MonitorServer> m_server;
};

} // namespace korvane

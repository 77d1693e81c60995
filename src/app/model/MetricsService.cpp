/*
 * Serves a monitor of the automatic encryption state over a network address, and stores the user's
 * choice about it. The server's callbacks point into the monitor, so the two are created, kept and
 * dropped as a pair; storing a setting neither starts nor stops the serving.
 */
#include "MetricsService.h"

#include "MonitorServer.h"
#include "MonitorSnapshot.h"
#include "WatchMonitor.h"

#include <QSettings>

namespace korvane {

MetricsService::MetricsService(AutoEncryptionState &state, QObject *parent)
    : QObject(parent)
    , m_state(state)
{
}

MetricsService::~MetricsService()
{
    stop();
}

bool MetricsService::serve(const QString &address, QString *problem)
{
    // Frees the old address first, so the same one can be bound again. It also means that a failed
    // call leaves nothing served.
    stop();
    const std::optional<MonitorAddress> where = MonitorAddress::parse(address.trimmed(), problem);
    if (!where)
        return false;
    auto monitor = std::make_unique<WatchMonitor>(m_state);
    // The raw pointer stays valid when the monitor moves into its member below, since moving a
    // unique_ptr does not move the object.
    auto server = std::make_unique<MonitorServer>([watch = monitor.get()] { return watch->snapshot(); });
    server->setPageAsked([watch = monitor.get()] { watch->pageAsked(); });
    if (!server->listen(*where, problem))
        return false;
    m_monitor = std::move(monitor);
    m_server = std::move(server);
    return true;
}

void MetricsService::stop()
{
    // The server first: no request reaches a monitor that has gone.
    m_server.reset();
    m_monitor.reset();
}

QString MetricsService::url() const
{
    return m_server ? m_server->url() : QString();
}

MetricsService::Setting MetricsService::setting()
{
    QSettings settings;
    Setting setting;
    setting.on = settings.value(QStringLiteral("metrics/serve"), false).toBool();
    // The member's own default serves as the fallback when no address is stored.
    setting.address = settings.value(QStringLiteral("metrics/address"), setting.address).toString();
    return setting;
}

void MetricsService::rememberSetting(const Setting &setting)
{
    QSettings settings;
    settings.setValue(QStringLiteral("metrics/serve"), setting.on);
    settings.setValue(QStringLiteral("metrics/address"), setting.address);
}

} // namespace korvane

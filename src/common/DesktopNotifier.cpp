#include "DesktopNotifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace korvane {

DesktopNotifier::DesktopNotifier(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

bool DesktopNotifier::notify(const QString &summary, const QString &body)
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's default).
    call << QString::fromLatin1(kApplicationName) << uint(0) << QString() << summary << body << QStringList()
         << QVariantMap() << int(-1);
    // Sent, not called: the answer (or the bus's "no such service") is never
    // waited for, so a service that is absent or slow to start holds up nothing.
    return m_bus.send(call);
}

} // namespace korvane

#pragma once

#include <QDBusConnection>
#include <QString>

namespace korvane {

// Shows a desktop notification through org.freedesktop.Notifications on a
// session bus, as "Korvane". The call is sent without waiting for an answer:
// a missing or hung notification service never holds up the caller, and a
// notice that cannot be shown is simply lost. Never give it a secret.
class DesktopNotifier
{
public:
    static constexpr const char *kApplicationName = "Korvane";

    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus());

    // False when there is no bus to send on (nothing was sent).
    bool notify(const QString &summary, const QString &body);

private:
    QDBusConnection m_bus;
};

} // namespace korvane

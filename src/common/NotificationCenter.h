#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace korvane {

inline const QString kProcessingStatusChanged = QStringLiteral("ProcessingStatusChanged");
inline const QString kWatchingStatusChanged = QStringLiteral("WatchingStatusChanged");

// The in-process notification centre. Posting may happen on any thread;
// observers are called on the thread of their context object (for the
// screens: the interface thread), queued when posted from another thread.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    static NotificationCenter &instance();

    void post(const QString &name, const QVariantMap &userInfo);

    // Calls `observer` with the user-info of every notification named `name`
    // until `context` is destroyed or the returned connection is disconnected.
    QMetaObject::Connection addObserver(const QString &name, QObject *context,
                                        std::function<void(const QVariantMap &)> observer);

Q_SIGNALS:
    void posted(const QString &name, const QVariantMap &userInfo);

private:
    NotificationCenter() = default;
};

} // namespace korvane

/*
 * Delivers named notifications over one shared Qt signal: every post emits it, whatever the name,
 * and each observer's connection filters for its own.
 */
#include "NotificationCenter.h"

namespace korvane {

NotificationCenter &NotificationCenter::instance()
{
    static NotificationCenter *center = new NotificationCenter; // lives until exit
    return *center;
}

void NotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    Q_EMIT posted(name, userInfo);
}

QMetaObject::Connection NotificationCenter::addObserver(const QString &name, QObject *context,
                                                        std::function<void(const QVariantMap &)> observer)
{
    return connect(this, &NotificationCenter::posted, context,
                   [name, observer = std::move(observer)](const QString &posted, const QVariantMap &info) {
                       // Runs for every post in the context's thread, so an observer of another
                       // name costs one string comparison.
                       if (posted == name)
                           observer(info);
                   });
}

} // namespace korvane

#pragma once

// The folders of the tests that run real watchers side by side: a home,
// two watched folders "a" and "b" with their outputs "out-a" and "out-b",
// and "holds", where the stand-in packager waits on a file while
// "holds/<name>.hold" is there. Each watcher looks every second with a
// one-second stable time.

#include "WatchProcess.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace korvane::testing {

class ShortLookWatchers
{
public:
    struct Account
    {
        QString email;
        QString authString;
    };

    // From init: a fresh set of folders; false when one could not be made.
    bool makeFolders()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        if (!m_dir->isValid())
            return false;
        for (const char *folder : {"home", "a", "b", "out-a", "out-b", "holds"}) {
            if (!QDir().mkpath(path(QLatin1String(folder))))
                return false;
        }
        return true;
    }

    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString root() const { return m_dir->path(); }
    QString home() const { return path(QStringLiteral("home")); }

    // `program watch` over `folder` into "out-<folder>" with `log`.
    std::unique_ptr<WatchProcess> start(const QString &program, const Account &account, const QString &folder,
                                        const QString &log, const QStringList &extraArguments = {},
                                        const QStringList &extraEnvironment = {}) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), account.authString);
        environment.insert(QStringLiteral("KORVANE_STANDIN_HOLD_EACH"), path(QStringLiteral("holds")));
        for (const QString &pair : extraEnvironment)
            environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        return std::make_unique<WatchProcess>(
            program,
            QStringList{QStringLiteral("watch"), QStringLiteral("--watch"), path(folder), QStringLiteral("--output"),
                        path(QStringLiteral("out-") + folder), QStringLiteral("--right"), QStringLiteral("5"),
                        QStringLiteral("--stable-seconds"), QStringLiteral("1"), QStringLiteral("--look-seconds"),
                        QStringLiteral("1"), QStringLiteral("--process-log"), log, QStringLiteral("--email"),
                        account.email}
                + extraArguments,
            environment);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

} // namespace korvane::testing

/*
 * Locates the resource folder from the environment or the executable's place and checks it on disk
 * at every call.
 */
#include "ResourceFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvane {

std::optional<QString> resourceFolder()
{
    QString path = qEnvironmentVariable("KORVANE_RESOURCE_DIR");
    if (path.isEmpty()) {
        const QString appDir = QCoreApplication::applicationDirPath();
        if (appDir.isEmpty())
            return std::nullopt;
        path = appDir + QStringLiteral("/../share/korvane");
    }
    const QFileInfo info(path);
    if (!info.isDir())
        return std::nullopt;
    // /opt/k/bin/../share/korvane becomes /opt/k/share/korvane; symbolic links stay unresolved.
    return QDir::cleanPath(info.absoluteFilePath());
}

} // namespace korvane

/*
 * Hands files over to the desktop, either to be shown in the file browser over D-Bus or to be
 * opened through QDesktopServices. Without a session bus, or when the D-Bus call fails, the
 * containing folder is opened instead, with no file selected.
 */
#include "FileBrowser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace korvane {

namespace {

void openContainingFolder(const QString &path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

void showInFileBrowser(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openContainingFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs, so the path is made absolute and percent-encoded; a space becomes %20.
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)}
         << QString();
    // Asynchronous: a file browser that has to be started first must not
    // freeze the window while it comes up.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), nullptr);
    // The path is captured by value, since the caller has returned by the time the reply comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher *w) {
        if (w->isError())
            openContainingFolder(path);
        // The watcher has no parent and must free itself, and deleteLater() waits until its own
        // signal has been delivered.
        w->deleteLater();
    });
}

void openWithDefaultApplication(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace korvane

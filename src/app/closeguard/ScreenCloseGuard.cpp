/*
 * Keeps a window's close guard in step with whether a screen's work is running. Attaching installs
 * a first guard from the caller's flag and subscribes to the status notification; every accepted
 * status then passes through onStatus to install, which builds a fresh guard instead of changing
 * the old one. The window refers to the guard weakly, so the shared pointer held here keeps it in
 * force.
 */
#include "ScreenCloseGuard.h"

#include "GuardedWindow.h"
#include "NotificationCenter.h"

namespace korvane {

ScreenCloseGuard::ScreenCloseGuard(TaskType taskType, WindowDelegate::CloseAction closeAction, QObject *parent)
    : QObject(parent)
    , m_taskType(taskType)
    , m_closeAction(std::move(closeAction))
{
}

ScreenCloseGuard::~ScreenCloseGuard()
{
    QObject::disconnect(m_observer);
}

QString ScreenCloseGuard::notificationName() const
{
    return m_taskType == TaskType::manualEncryption ? kProcessingStatusChanged : kWatchingStatusChanged;
}

QString ScreenCloseGuard::userInfoKey() const
{
    return m_taskType == TaskType::manualEncryption ? QStringLiteral("isProcessing") : QStringLiteral("isWatching");
}

void ScreenCloseGuard::attachWindowDelegate(GuardedWindow *window, bool isRunning, bool isChinese)
{
    if (!window)
        return;
    // Both members are set before install, which reads them.
    m_window = window;
    m_isChinese = isChinese;
    install(isRunning);
    // One observer per screen: showing the screen again only refreshes what
    // it remembers, which is what a second observer would do anyway.
    QObject::disconnect(m_observer);
    m_observer = NotificationCenter::instance().addObserver(
        notificationName(), this, [this](const QVariantMap &userInfo) { onStatus(userInfo); });
}

void ScreenCloseGuard::detach()
{
    QObject::disconnect(m_observer);
    m_observer = {};
    // Compared by identity, so a guard that another screen has installed in the meantime stays in
    // the window.
    if (m_window && m_window->delegate() == m_windowDelegate)
        m_window->clearDelegate();
    m_window.clear();
    m_windowDelegate.reset();
    Q_EMIT windowDelegateChanged();
}

void ScreenCloseGuard::install(bool isRunning)
{
    // The new guard replaces (and so releases) the previous one.
    m_windowDelegate = std::make_shared<const WindowDelegate>(isRunning, m_isChinese, m_taskType, m_closeAction);
    if (m_window)
        m_window->setDelegate(m_windowDelegate);
    Q_EMIT windowDelegateChanged();
}

void ScreenCloseGuard::onStatus(const QVariantMap &userInfo)
{
    const auto entry = userInfo.constFind(userInfoKey());
    // A missing key, or a value not stored as a bool (the number 1, say), leaves the present guard
    // in place.
    if (entry == userInfo.constEnd() || entry->typeId() != QMetaType::Bool)
        return;
    install(entry->toBool());
}

} // namespace korvane

#pragma once

#include "TaskType.h"
#include "WindowDelegate.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace korvane {

class GuardedWindow;

// A screen's part in guarding the window: builds and owns the screen's
// WindowDelegate (`windowDelegate`), installs it in the window and follows
// the screen's status notification (ProcessingStatusChanged for the manual
// screen, WatchingStatusChanged for the automatic one). Interface thread only.
class ScreenCloseGuard : public QObject
{
    Q_OBJECT
public:
    ScreenCloseGuard(TaskType taskType, WindowDelegate::CloseAction closeAction, QObject *parent = nullptr);
    ~ScreenCloseGuard() override;

    TaskType taskType() const { return m_taskType; }
    QString notificationName() const;
    QString userInfoKey() const;

    // Installs a guard built from the screen's running flag and the user's
    // region in `window` and observes the status notification. Without a
    // window nothing is installed and nothing is observed.
    void attachWindowDelegate(GuardedWindow *window, bool isRunning, bool isChinese);

    // Stops following the notification and takes the guard out of the
    // window; used when the screen is retired (sign-out).
    void detach();

    const std::shared_ptr<const WindowDelegate> &windowDelegate() const { return m_windowDelegate; }

Q_SIGNALS:
    void windowDelegateChanged();

private:
    void install(bool isRunning);
    void onStatus(const QVariantMap &userInfo);

    const TaskType m_taskType;
    const WindowDelegate::CloseAction m_closeAction;
    std::shared_ptr<const WindowDelegate> m_windowDelegate;
    QPointer<GuardedWindow> m_window;
    bool m_isChinese = false;
    QMetaObject::Connection m_observer;
};

} // namespace korvane

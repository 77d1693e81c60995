#include "GuardedWindow.h"

#include "WindowDelegate.h"

namespace korvane {

GuardedWindow::GuardedWindow(QObject *parent)
    : QObject(parent)
{
}

void GuardedWindow::setDelegate(const std::shared_ptr<const WindowDelegate> &delegate)
{
    m_delegate = delegate;
}

void GuardedWindow::clearDelegate()
{
    m_delegate.reset();
}

bool GuardedWindow::windowShouldClose(UserPrompt &prompt) const
{
    // Held for the whole question: a status notification that arrives while
    // the alert is open replaces the screen's guard, and the guard being asked
    // must not go away under its own feet.
    const std::shared_ptr<const WindowDelegate> guard = m_delegate.lock();
    return guard ? guard->windowShouldClose(prompt) : true;
}

bool GuardedWindow::windowShouldSignOut(UserPrompt &prompt) const
{
    const std::shared_ptr<const WindowDelegate> guard = m_delegate.lock();
    return guard ? guard->windowShouldSignOut(prompt) : true;
}

} // namespace korvane

#pragma once

#include "TaskType.h"

#include <QString>

#include <functional>

namespace korvane {

class UserPrompt;

// The main window's close guard. Built once with all four values and never
// changed: a change of state is a new guard installed in place of the old
// one. The screen that built it owns it; the window only refers to it.
class WindowDelegate
{
public:
    using CloseAction = std::function<void()>;

    WindowDelegate(bool isProcessing, bool isChinese, TaskType taskType, CloseAction onWindowClose);
    WindowDelegate(const WindowDelegate &) = delete;
    WindowDelegate &operator=(const WindowDelegate &) = delete;

    bool isProcessing() const { return m_isProcessing; }
    bool isChinese() const { return m_isChinese; }
    TaskType taskType() const { return m_taskType; }
    bool hasCloseAction() const { return bool(m_onWindowClose); }

    // Asked before the window closes: true lets it close. While work runs the
    // user is asked first; whenever the answer is true the close action runs.
    bool windowShouldClose(UserPrompt &prompt) const;
    // The same decision before the user signs out, asked with its own texts.
    bool windowShouldSignOut(UserPrompt &prompt) const;

private:
    bool shouldEndWork(UserPrompt &prompt, const QString &titleKey, const QString &messageKey,
                       const QString &confirmKey) const;

    const bool m_isProcessing;
    const bool m_isChinese;
    const TaskType m_taskType;
    const CloseAction m_onWindowClose;
};

} // namespace korvane

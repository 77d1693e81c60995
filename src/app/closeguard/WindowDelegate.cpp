/*
 * Decides whether the window may close or the user may sign out. Both questions run through
 * shouldEndWork and differ only in the text keys they pass. The running flag is fixed at
 * construction, so an idle guard agrees without touching the prompt, while a busy one depends on
 * the user's answer.
 */
#include "WindowDelegate.h"

#include "Localization.h"
#include "UserPrompt.h"

namespace korvane {

WindowDelegate::WindowDelegate(bool isProcessing, bool isChinese, TaskType taskType, CloseAction onWindowClose)
    : m_isProcessing(isProcessing)
    , m_isChinese(isChinese)
    , m_taskType(taskType)
    , m_onWindowClose(std::move(onWindowClose))
{
}

bool WindowDelegate::windowShouldClose(UserPrompt &prompt) const
{
    return shouldEndWork(prompt, QStringLiteral("close_window_title"), QStringLiteral("close_window_message"),
                         QStringLiteral("confirm"));
}

bool WindowDelegate::windowShouldSignOut(UserPrompt &prompt) const
{
    return shouldEndWork(prompt, QStringLiteral("sign_out_confirmation_title"),
                         QStringLiteral("sign_out_confirmation_message"), QStringLiteral("sign_out"));
}

bool WindowDelegate::shouldEndWork(UserPrompt &prompt, const QString &titleKey, const QString &messageKey,
                                   const QString &confirmKey) const
{
    if (m_isProcessing) {
        // Return keeps the work going: ending it takes a deliberate choice.
        const bool confirmed = prompt.askToConfirmStop(
            localized(titleKey, m_isChinese), localized(messageKey, m_isChinese), localized(confirmKey, m_isChinese),
            localized(QStringLiteral("cancel"), m_isChinese));
        if (!confirmed)
            return false;
    }
    // Runs before the caller hears true, and not at all after a refusal. Calling an empty
    // std::function would throw, hence the test.
    if (m_onWindowClose)
        m_onWindowClose();
    return true;
}

} // namespace korvane

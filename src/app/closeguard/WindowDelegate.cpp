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
    if (m_isProcessing) {
        const bool confirmed = prompt.askToConfirm(
            localized(QStringLiteral("close_window_title"), m_isChinese),
            localized(QStringLiteral("close_window_message"), m_isChinese),
            localized(QStringLiteral("confirm"), m_isChinese), localized(QStringLiteral("cancel"), m_isChinese));
        if (!confirmed)
            return false;
    }
    if (m_onWindowClose)
        m_onWindowClose();
    return true;
}

} // namespace korvane

/*
 * Batch notices are sent at once or dropped, while failures of watch passes are added up in
 * m_heldFailures. Both passFinished and the single-shot timer lead to sendHeldFailures, which
 * sends the sum, drops it because the window is active, or arms the timer for the rest of the
 * interval.
 */
#include "WorkNotices.h"

#include "WatchPass.h"
#include "BatchProgress.h"
#include "BatchProgressText.h"
#include "Localization.h"

namespace korvane {

using std::chrono::milliseconds;

WorkNotices::WorkNotices(Send send, std::function<bool()> windowActive, bool isChinese, QObject *parent)
    : QObject(parent)
    , m_send(std::move(send))
    , m_windowActive(std::move(windowActive))
    , m_isChinese(isChinese)
{
    // A single-shot timer is already inactive when its slot runs, so sendHeldFailures can arm it
    // again.
    m_heldTimer.setSingleShot(true);
    connect(&m_heldTimer, &QTimer::timeout, this, &WorkNotices::sendHeldFailures);
}

QString WorkNotices::text(const char *key) const
{
    return localized(QString::fromLatin1(key), m_isChinese);
}

void WorkNotices::batchFinished(const BatchProgress &progress)
{
    if (m_windowActive())
        return;
    m_send(text(progress.isCancelled() ? "notice_batch_cancelled" : "notice_batch_finished"),
           batchProgressLine(progress, m_isChinese));
}

void WorkNotices::passFinished(const PassSummary &pass)
{
    if (pass.failed <= 0)
        return;
    if (m_windowActive()) {
        m_heldFailures = 0; // the screen shows them
        return;
    }
    m_heldFailures += pass.failed;
    sendHeldFailures();
}

void WorkNotices::sendHeldFailures()
{
    if (m_heldFailures == 0)
        return;
    const auto now = m_clock();
    if (m_lastFailureNotice && now - *m_lastFailureNotice < m_failureInterval) {
        // With a notice sent at 0 s and a failure at 20 s, the wait is 60 - 20 = 40 s.
        armHeldTimer(std::chrono::duration_cast<milliseconds>(m_failureInterval - (now - *m_lastFailureNotice)));
        return;
    }
    // Cleared before the window is asked, so failures already seen there are not announced later.
    const int failures = m_heldFailures;
    m_heldFailures = 0;
    if (m_windowActive())
        return;
    m_lastFailureNotice = now;
    m_send(text("notice_watch_failed"), text("notice_watch_failed_body").arg(failures));
}

void WorkNotices::armHeldTimer(milliseconds wait)
{
    if (!m_heldTimer.isActive())
        m_heldTimer.start(wait);
}

} // namespace korvane

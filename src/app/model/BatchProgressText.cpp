/*
 * Turns a batch's progress into one line of localized parts. The finished count leads, failures
 * follow if there are some, and the rest depends on whether the batch still runs: pace and time
 * left, or the time it took.
 */
#include "BatchProgressText.h"

#include "BatchProgress.h"
#include "DurationText.h"
#include "Localization.h"

#include <QLocale>
#include <QStringList>

namespace korvane {

QString batchProgressLine(const BatchProgress &progress, bool isChinese)
{
    if (!progress.hasStarted())
        return {};
    const auto text = [isChinese](const char *key) { return localized(QString::fromLatin1(key), isChinese); };
    QStringList parts{text("batch_progress_done").arg(progress.finished()).arg(progress.total())};
    if (progress.failed() > 0)
        parts << text("batch_progress_failed").arg(progress.failed());
    // A pace of 3100000 bytes per second is written as 3.1 MB; one below 1 is left out.
    if (progress.isRunning()) {
        // Nothing to say of the pace while only empty files have finished.
        if (const auto rate = progress.bytesPerSecond(); rate && *rate >= 1) {
            // Decimal units, like the table's sizes.
            parts << text("batch_progress_rate")
                         .arg(QLocale::c().formattedDataSize(qint64(*rate), 1, QLocale::DataSizeSIFormat));
        }
        // Without an estimate the line simply ends earlier.
        if (const auto left = progress.timeLeft())
            parts << text("batch_progress_left").arg(approximateDuration(*left, isChinese));
    } else {
        const QString took = approximateDuration(progress.elapsed(), isChinese);
        // A cancelled batch reports its elapsed time too, in a different text.
        parts << (progress.isCancelled() ? text("batch_progress_cancelled").arg(took)
                                         : text("batch_progress_took").arg(took));
    }
    return parts.join(QStringLiteral(" · "));
}

} // namespace korvane

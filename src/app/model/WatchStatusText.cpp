/*
 * Builds the line from a snapshot of the watch and the caller's clock reading, appending one part
 * after another in a fixed order. Nothing is kept between calls, so the countdown moves on only
 * when the caller asks for the line again.
 */
#include "WatchStatusText.h"

#include "Localization.h"

namespace korvane {

QString watchStatusLine(const WatchStatus &status, std::chrono::steady_clock::time_point now, bool isChinese)
{
    const auto text = [isChinese](const char *key) { return localized(QString::fromLatin1(key), isChinese); };
    QString line = text("watch_status_counts")
                       .arg(status.since.toString(QStringLiteral("HH:mm")))
                       .arg(status.encrypted)
                       .arg(status.failed);
    // The retry time is optional and is read below, so this part needs it as well as a count.
    if (status.backingOff > 0 && status.nextRetry)
        line += QStringLiteral(" · ")
                + text("watch_status_backing_off")
                      .arg(status.backingOff)
                      .arg(status.nextRetry->toLocalTime().toString(QStringLiteral("HH:mm")));
    line += QStringLiteral(" · ");
    // Kept in milliseconds until the rounding below: 3001 ms reads as 4 s, and 4000 ms stays 4 s.
    const std::optional<std::chrono::milliseconds> nextLook = status.timeUntilNextLook(now);
    if (status.looking || !nextLook || nextLook->count() <= 0) {
        line += text("watch_status_looking");
    } else {
        // Whole seconds, rounded up: "in 0 s" would read as "now".
        line += text("watch_status_next_look").arg((nextLook->count() + 999) / 1000);
    }
    // How the folder is watched, once the first look has found out.
    if (status.method == WatchMethod::events)
        line += QStringLiteral(" · ") + text("watch_status_by_events");
    else if (!status.methodReason.isEmpty())
        line += QStringLiteral(" · ") + text("watch_status_by_looking");
    return line;
}

} // namespace korvane

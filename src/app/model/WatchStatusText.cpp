#include "WatchStatusText.h"

#include "Localization.h"

namespace korvane {

QString watchStatusLine(const WatchTally &tally, std::optional<std::chrono::milliseconds> nextLook, bool looking,
                        bool isChinese)
{
    const auto text = [isChinese](const char *key) { return localized(QString::fromLatin1(key), isChinese); };
    QString line = text("watch_status_counts")
                       .arg(tally.since.toString(QStringLiteral("HH:mm")))
                       .arg(tally.encrypted)
                       .arg(tally.failed);
    line += QStringLiteral(" · ");
    if (looking || !nextLook || nextLook->count() <= 0) {
        line += text("watch_status_looking");
    } else {
        // Whole seconds, rounded up: "in 0 s" would read as "now".
        line += text("watch_status_next_look").arg((nextLook->count() + 999) / 1000);
    }
    return line;
}

} // namespace korvane

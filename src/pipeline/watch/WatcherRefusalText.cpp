/*
 * Builds the on-screen refusal message from one of two localized templates, filling its
 * placeholders in order; each reason other than noIdentity gets the overlap text.
 */
#include "WatcherRefusalText.h"

#include "Localization.h"

namespace korvane {

QString watcherRefusalText(const WatcherRefusal &refusal, bool isChinese)
{
    if (refusal.reason == WatcherRefusal::Reason::noIdentity)
        return localized(QStringLiteral("watch_no_library_mark_message"), isChinese)
            .arg(refusal.ourFolder, QLatin1String(kLibraryMarkerName), refusal.problem);
    return localized(QStringLiteral("watch_overlap_message"), isChinese)
        .arg(refusal.otherHost, refusal.otherFolder, refusal.ourFolder);
}

} // namespace korvane

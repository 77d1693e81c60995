#include "DurationText.h"

#include "Localization.h"

namespace korvane {

QString approximateDuration(std::chrono::milliseconds duration, bool isChinese)
{
    using namespace std::chrono;
    const auto text = [isChinese](const char *key) { return localized(QString::fromLatin1(key), isChinese); };
    if (duration < minutes(1))
        return text("duration_under_minute");
    // Nearest minute, halves up.
    const qint64 wholeMinutes = duration_cast<minutes>(duration + seconds(30)).count();
    if (wholeMinutes < 60)
        return text("duration_minutes").arg(wholeMinutes);
    // Past an hour, minutes are only worth saying to the nearest five.
    const qint64 fives = (wholeMinutes + 2) / 5;
    const qint64 hours = fives / 12;
    const qint64 restMinutes = (fives % 12) * 5;
    if (restMinutes == 0)
        return text("duration_hours").arg(hours);
    return text("duration_hours_minutes").arg(hours).arg(restMinutes);
}

} // namespace korvane

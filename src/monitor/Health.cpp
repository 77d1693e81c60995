/*
 * Turns a watch status into an HTTP status code and a one-line reason, where the first failing
 * check decides the answer.
 */
#include "Health.h"

#include "WatchStatus.h"

namespace korvane {

namespace {

// Reasons keep to one line, whatever the system said.
QString oneLine(QString text)
{
    // A "\r\n" pair becomes two spaces.
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    return text;
}

} // namespace

HealthAnswer healthOf(const WatchStatus &status)
{
    if (!status.watching)
        return {503, QStringLiteral("not watching")};
    // If the log has a problem too, only this one is reported.
    if (status.watchedFolderProblem)
        return {503, QStringLiteral("the watched folder cannot be listed: ") + oneLine(*status.watchedFolderProblem)};
    if (status.logProblem)
        return {503, QStringLiteral("the processing log cannot be used: ") + oneLine(*status.logProblem)};
    return {200, QStringLiteral("watching")};
}

} // namespace korvane

// `status`: the watchers registered in the processing log and the log's
// totals, for people or scripts, and as a monitoring probe by its exit
// status. Over the log alone: no sign-in.

#include "CliText.h"
#include "CommandLine.h"
#include "Commands.h"

#include "Diagnostics.h"
#include "FleetText.h"
#include "ProcessLog.h"

#include <QJsonDocument>
#include <QTextStream>

namespace korvane::cli {

int runStatusCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("status"), QStringLiteral("[--process-log URL] [--json]"),
                     QStringLiteral("Lists the watchers registered in the processing log and the log's totals; "
                                    "exits 1 when one of them is stalled or gone."));
    line.addFlag(QStringLiteral("json"), QStringLiteral("Write one JSON object instead of columns."));
    line.addProcessLogOption();
    line.setUsageLineOnError(true);
    if (const auto exit = line.parse(args))
        return *exit;
    // Standard output carries the answer, for scripts.
    setDiagnosticsToStandardError(true);
    const std::shared_ptr<ProcessLog> log = chosenProcessLog(line);
    if (!log)
        return line.usageError(kEmptyProcessLogMessage);
    const FleetView fleet = log->fleet();
    if (!fleet.readable) {
        QTextStream(stderr) << logUnusableLine(log->location(), fleet.problem) << '\n';
        return kExitFailure;
    }
    QTextStream out(stdout);
    if (line.isSet(QStringLiteral("json")))
        out << QJsonDocument(fleetJson(fleet, log->location())).toJson(QJsonDocument::Indented);
    else
        out << fleetTable(fleet);
    return fleetIsHealthy(fleet) ? kExitSuccess : kExitFailure;
}

} // namespace korvane::cli

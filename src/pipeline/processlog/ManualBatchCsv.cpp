/*
 * Turns manual batch records into one CSV text, using csvField for the quoting so that both
 * exports treat risky text alike. With no records the result is the header row alone.
 */
#include "ManualBatchCsv.h"

#include "HistoryCsv.h"

#include <QStringList>

namespace korvane {

QString manualBatchCsv(const QList<ManualBatchRecord> &records)
{
    const auto row = [](const QStringList &fields) {
        QStringList written;
        for (const QString &field : fields)
            written << csvField(field);
        return written.join(u',') + QStringLiteral("\r\n");
    };
    // Titles and values are matched by position only, so a column added or moved here must change
    // in the same place in the loop below.
    QString csv = row({QStringLiteral("File"), QStringLiteral("Output"), QStringLiteral("Licence profile"),
                       QStringLiteral("Licence profile name"), QStringLiteral("Time"), QStringLiteral("Outcome"),
                       QStringLiteral("Reason")});
    for (const ManualBatchRecord &record : records)
        csv += row({record.filePath, record.outputPath, record.licenseProfileId, record.licenseProfileName, record.time,
                    record.completed ? QStringLiteral("completed") : QStringLiteral("failed"), record.reason});
    return csv;
}

} // namespace korvane

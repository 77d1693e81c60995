#include "HistoryCsv.h"

#include <QStringList>

namespace korvane {

QString csvField(const QString &text)
{
    QString field = text;
    if (!field.isEmpty() && QStringView(u"=+-@").contains(field.front()))
        field.prepend(u'\'');
    if (field.contains(u',') || field.contains(u'"') || field.contains(u'\r') || field.contains(u'\n')) {
        field.replace(u'"', QStringLiteral("\"\""));
        field = u'"' + field + u'"';
    }
    return field;
}

QString historyCsv(const QList<HistoryRecord> &records)
{
    const auto row = [](const QStringList &fields) {
        QStringList quoted;
        for (const QString &field : fields)
            quoted << csvField(field);
        return quoted.join(u',') + QStringLiteral("\r\n");
    };
    QString csv = row(
        {QStringLiteral("File"), QStringLiteral("Folder"), QStringLiteral("Licence profile"), QStringLiteral("Time")});
    for (const HistoryRecord &record : records)
        csv += row({record.filePath, record.folderName, record.licenseProfileId, record.time});
    return csv;
}

} // namespace korvane

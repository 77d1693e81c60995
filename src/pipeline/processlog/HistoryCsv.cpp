/*
 * Turns history records into one CSV text. Each value goes through csvField, which first marks
 * text a spreadsheet might run and then quotes it; historyCsv joins the results into rows beneath
 * a fixed header.
 */
#include "HistoryCsv.h"

#include <QStringList>

namespace korvane {

namespace {

// What a spreadsheet may take as the start of a formula.
bool opensFormula(QChar c)
{
    return QStringView(u"=+-@\t\r").contains(c);
}

// Where a spreadsheet may split a field into cells of its own.
bool splitsCells(QChar c)
{
    return QStringView(u";,\t").contains(c);
}

bool mightRunAsFormula(const QString &text)
{
    if (text.isEmpty())
        return false;
    if (opensFormula(text.front()))
        return true;
    // Starts at 1 because the first character was tested above. "a;=1" matches, since the = at
    // index 2 follows the ; at index 1, while "a=1" does not: no separator stands before its =.
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (splitsCells(text.at(i - 1)) && opensFormula(text.at(i)))
            return true;
    }
    return false;
}

} // namespace

QString csvField(const QString &text)
{
    QString field = text;
    if (mightRunAsFormula(field))
        field.prepend(u'\'');
    // Inner quotes are doubled before the outer pair goes on, or the outer pair would be doubled
    // too: a"b becomes "a""b".
    field.replace(u'"', QStringLiteral("\"\""));
    return u'"' + field + u'"';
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

#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane {

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF,
// its quotes doubled. A field starting with = + - or @ gets a leading ' first,
// so that a spreadsheet shows it as text instead of running it as a formula
// (file and folder names come from outside).
QString csvField(const QString &text);

// The history as CSV: a header row, then one row per record (file, folder,
// licence profile, time), each ended by CRLF.
QString historyCsv(const QList<HistoryRecord> &records);

} // namespace korvane

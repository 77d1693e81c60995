#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane {

// One CSV field (RFC 4180), always quoted, its quotes doubled. A field that
// starts with = + - @, a tab or CR, or has one of them after a ; , or tab
// (where a spreadsheet that splits on those starts a cell), gets a leading '
// first, so that it is shown as text instead of run as a formula (file and
// folder names come from outside). Every CSV the tool writes goes through it.
QString csvField(const QString &text);

// The history as CSV: a header row, then one row per record (file, folder,
// licence profile, time), each ended by CRLF.
QString historyCsv(const QList<HistoryRecord> &records);

} // namespace korvane

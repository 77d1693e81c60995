#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// Replaces the first line of QCommandLineParser's help, which names the
// executable by the path it was started with, by `usage`.
QString withUsageLine(const QString &parserHelp, const QString &usage);

// The option called `name` as it was written among `args` ("-x", "--name"),
// without a value after "=", for a message that names it.
QString writtenOption(const QStringList &args, const QString &name);

// True for an argument that reads as an option: "-x", "--name", "--name=v".
bool looksLikeOption(const QString &argument);
// The option's name without dashes or value: "--email=a" gives "email".
QString optionName(const QString &argument);

} // namespace korvane

/*
 * String helpers for command-line messages, which work on the raw arguments and the finished help
 * text without asking the parser.
 */
#include "CommandLineText.h"

namespace korvane {

namespace {

QString optionToken(const QString &argument)
{
    const qsizetype equals = argument.indexOf(u'=');
    return equals < 0 ? argument : argument.left(equals);
}

} // namespace

QString withUsageLine(const QString &parserHelp, const QString &usage)
{
    const qsizetype firstBreak = parserHelp.indexOf(u'\n');
    // The rest begins with the line break itself, so usage is passed without one.
    return usage + (firstBreak < 0 ? QStringLiteral("\n") : parserHelp.mid(firstBreak));
}

bool looksLikeOption(const QString &argument)
{
    // A lone "-" is not an option, but "-5" counts as one.
    return argument.size() > 1 && argument.startsWith(u'-');
}

QString optionName(const QString &argument)
{
    QString token = optionToken(argument);
    while (token.startsWith(u'-'))
        token.remove(0, 1);
    return token;
}

QString writtenOption(const QStringList &args, const QString &name)
{
    for (const QString &argument : args) {
        if (looksLikeOption(argument) && optionName(argument) == name)
            return optionToken(argument);
    }
    // Nothing written matches, so the long form stands in.
    return QStringLiteral("--") + name;
}

} // namespace korvane

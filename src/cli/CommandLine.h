#pragma once

#include "CliSession.h"
#include "ProcessLog.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace korvane::cli {

// The options of one korvane-batch command. Every command takes -h/--help;
// a usage error names the offending argument. Options may be written
// --name VALUE, --name=VALUE or with a single dash.
class CommandLine
{
public:
    // `synopsis`: what follows the command name on the usage line.
    CommandLine(const QString &command, const QString &synopsis, const QString &description);

    void addFlag(const QString &name, const QString &description);
    void addValue(const QString &name, const QString &valueName, const QString &description);
    // Arguments that are no option (after "--" even those that look like
    // one), shown as `name` in the help; without this call any is an error.
    void addPositional(const QString &name, const QString &description);
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }
    // --china and --email EMAIL, which every command that signs in takes.
    void addSignInOptions();
    // --process-log WHERE, which every command that uses the log takes.
    void addProcessLogOption();
    // --jobs N, which encrypt and watch take: how many files are encrypted
    // at once.
    void addJobsOption();
    // --packager PATH, which encrypt and watch take: the packager program,
    // over KORVANE_PACKAGER and the resource folder.
    void addPackagerOption();
    // Usage: "`command` needs --a, --b and --c (missing: --b)" when any of
    // `required` (option names) was not given; nothing when all were.
    std::optional<int> requireOptions(const QString &needs, const QStringList &required) const;
    // Usage errors end with the usage line (encrypt and watch print it).
    void setUsageLineOnError(bool on) { m_usageLineOnError = on; }

    // `args`: the arguments after the command name. Returns the exit status
    // when the command ends here (its help was asked for, or a usage error),
    // or nothing when it goes on.
    std::optional<int> parse(const QStringList &args);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    std::optional<QString> value(const QString &name) const;
    CliSignInOptions signInOptions() const;
    // The files at once that --jobs asks for, 1 without it; nothing when its
    // value is not a whole number from 1 to PackagerPool::kLargestCapacity
    // (jobsUsageError then says so).
    std::optional<int> jobs() const;
    int jobsUsageError() const;

    QString helpText() const;
    // Writes the message (and the usage line, when set) to standard error
    // and returns the usage exit status.
    int usageError(const QString &message) const;

private:
    std::optional<QString> findParseError(const QStringList &args, bool parsed) const;

    QString m_command;
    QString m_synopsis;
    QCommandLineParser m_parser;
    QStringList m_valueOptions;
    QStringList m_flagOptions;
    bool m_usageLineOnError = false;
    bool m_takesPositional = false;
};

// The packager that --packager (else KORVANE_PACKAGER, else the resource
// folder) names, checked once before anything starts: nothing when it can
// be run, else the failure status after one line on standard error that
// says where it was looked for and how to provide it.
std::optional<int> checkPackager(const CommandLine &line);

// The log --process-log names (a relative file against the current folder),
// else the one the environment or the default says; null when the value is
// empty (a usage error).
std::shared_ptr<ProcessLog> chosenProcessLog(const CommandLine &line, const ProcessLogOptions &options = {});
// history and forget read a log that is there: a --process-log file that
// does not exist is said (the failure status), never made empty.
std::optional<int> refuseMissingProcessLogFile(const CommandLine &line, const ProcessLog &log);
inline const QString kEmptyProcessLogMessage =
    QStringLiteral("--process-log needs a database URI or a file, not an empty value");

// The usage line of the help texts: "Usage: korvane-batch " + `rest`.
QString usageLine(const QString &rest);

} // namespace korvane::cli

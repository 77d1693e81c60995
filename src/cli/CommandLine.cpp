/*
 * Declares, parses and checks the options of one korvane-batch command on top of
 * QCommandLineParser, and settles the log and packager they name. A command first adds its
 * options, which also records each name as a flag or a value option, then calls parse(), and only
 * then reads values. parse() uses the recorded names to word errors precisely and to refuse
 * repeats. parse(), requireOptions() and the packager and log file checks return a status when the
 * command must end and nothing when it goes on; jobs() differs, as nothing there means a bad
 * value.
 */
#include "CommandLine.h"

#include "CliText.h"

#include "CommandLineText.h"
#include "Commands.h"
#include "PackagerPool.h"
#include "PostgresConnection.h"
#include "SqliteProcessLog.h"
#include "TerminalText.h"

#include <QFileInfo>
#include <QTextStream>

namespace korvane::cli {

namespace {

const QString kHelp = QStringLiteral("help");
const QString kJobs = QStringLiteral("jobs");
const QString kPackager = QStringLiteral("packager");
const QString kProcessLog = QStringLiteral("process-log");

} // namespace

QString usageLine(const QString &rest)
{
    return QStringLiteral("Usage: korvane-batch ") + rest;
}

CommandLine::CommandLine(const QString &command, const QString &synopsis, const QString &description)
    : m_command(command)
    , m_synopsis(synopsis)
{
    // One dash works as two (-email), as in Qt's own programs: there are no
    // bundles of one-letter options to take apart.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.setApplicationDescription(description);
    // Added to the parser directly, so help is in neither m_flagOptions nor m_valueOptions and the
    // checks on repeats pass it by.
    m_parser.addOption(QCommandLineOption({QStringLiteral("h"), kHelp}, QStringLiteral("Show this help and exit.")));
}

void CommandLine::addFlag(const QString &name, const QString &description)
{
    m_parser.addOption(QCommandLineOption(name, description));
    // findParseError goes through this list to tell a flag given a value or given twice; a flag
    // added to m_parser alone would miss both checks.
    m_flagOptions << name;
}

void CommandLine::addValue(const QString &name, const QString &valueName, const QString &description)
{
    // The value name is what makes the parser expect a value; with an empty one the option would
    // be a flag.
    m_parser.addOption(QCommandLineOption(name, description, valueName));
    m_valueOptions << name;
}

void CommandLine::addPositional(const QString &name, const QString &description)
{
    m_parser.addPositionalArgument(name, description);
    m_takesPositional = true;
}

void CommandLine::addSignInOptions()
{
    addFlag(QStringLiteral("china"), QStringLiteral("Use the China region of the licence service."));
    addValue(QStringLiteral("email"), QStringLiteral("EMAIL"),
             QStringLiteral("Sign in as EMAIL (else the saved sign-in)."));
}

void CommandLine::addProcessLogOption()
{
    addValue(QStringLiteral("process-log"), QStringLiteral("URL"),
             QStringLiteral("The log: a postgresql:// URI or a SQLite file."));
}

void CommandLine::addJobsOption()
{
    addValue(kJobs, QStringLiteral("N"),
             QStringLiteral("Files encrypted at once, 1 to %1 (default 1).").arg(PackagerPool::kLargestCapacity));
}

void CommandLine::addPackagerOption()
{
    addValue(kPackager, QStringLiteral("PATH"), QStringLiteral("The packager to run (else KORVANE_PACKAGER)."));
}

// Collects every missing name before reporting, so one run tells the user all of them. With
// "input" and "output" required and only --input given, the message ends in " (missing:
// --output)". An option given with an empty value counts as given.
std::optional<int> CommandLine::requireOptions(const QString &needs, const QStringList &required) const
{
    QStringList missing;
    for (const QString &name : required) {
        if (!m_parser.isSet(name))
            missing << QStringLiteral("--") + name;
    }
    if (missing.isEmpty())
        return std::nullopt;
    return usageError(needs + QStringLiteral(" (missing: ") + missing.join(QStringLiteral(", ")) + u')');
}

std::optional<int> CommandLine::parse(const QStringList &args)
{
    // QCommandLineParser skips the first entry as the program's name, so one is put in front;
    // without it the first real argument would be lost.
    const bool parsed = m_parser.parse(QStringList{QStringLiteral("korvane-batch")} + args);
    // Help wins over repeated options and stray arguments, which are checked below, but not over
    // arguments the parser itself rejects: --help beside an unknown option is still a usage error.
    if (parsed && m_parser.isSet(kHelp)) {
        QTextStream(stdout) << helpText();
        return kExitSuccess;
    }
    // Both results matter: a successful parse can still hold a repeat or a stray argument, and a
    // failed one may have no wording of its own, in which case the parser's text is used.
    if (const std::optional<QString> error = findParseError(args, parsed); !parsed || error)
        return usageError(error.value_or(m_parser.errorText()));
    return std::nullopt;
}

// Looks for the error in a fixed order and returns the first found: unknown names, then a missing
// or unwanted value if parsing failed, then repeats and stray arguments if it succeeded.
std::optional<QString> CommandLine::findParseError(const QStringList &args, bool parsed) const
{
    if (const QStringList unknown = m_parser.unknownOptionNames(); !unknown.isEmpty())
        return QStringLiteral("unknown argument: ") + writtenOption(args, unknown.first());
    if (!parsed) {
        // The parser takes the argument after a value option as its value,
        // whatever it looks like, so only the last one can lack it.
        if (!args.isEmpty() && looksLikeOption(args.last()) && !args.last().contains(u'=')
            && m_valueOptions.contains(optionName(args.last())))
            return args.last() + QStringLiteral(" needs a value");
        for (const QString &argument : args) {
            // For example, --china=yes fails to parse because china was added without a value
            // name, and is reported here as taking no value.
            if (looksLikeOption(argument) && argument.contains(u'=') && m_flagOptions.contains(optionName(argument)))
                return writtenOption({argument}, optionName(argument)) + QStringLiteral(" takes no value");
        }
        // Reached by --help=1, for instance, as help is not among the recorded flags; parse() then
        // falls back to the parser's own message.
        return std::nullopt;
    }
    for (const QString &name : m_valueOptions) {
        if (m_parser.values(name).size() > 1)
            return QStringLiteral("--") + name + QStringLiteral(" given twice");
    }
    // A flag given twice is as likely a slip as a value given twice.
    const QStringList given = m_parser.optionNames();
    // A flag has no values to count, so its occurrences are counted in optionNames(), which lists
    // a name once for each time it was given.
    for (const QString &name : m_flagOptions) {
        if (given.count(name) > 1)
            return QStringLiteral("--") + name + QStringLiteral(" given twice");
    }
    if (!m_takesPositional && !m_parser.positionalArguments().isEmpty())
        return QStringLiteral("unknown argument: ") + m_parser.positionalArguments().first();
    return std::nullopt;
}

// Keeps an absent option (nothing) apart from one given as --name= (an empty string), a difference
// that chosenProcessLog and checkPackager depend on.
std::optional<QString> CommandLine::value(const QString &name) const
{
    if (!m_parser.isSet(name))
        return std::nullopt;
    return m_parser.value(name);
}

// Fills only china and email; remember and updatesSavedSignIn keep their false defaults unless the
// caller sets them.
CliSignInOptions CommandLine::signInOptions() const
{
    CliSignInOptions options;
    options.china = m_parser.isSet(QStringLiteral("china"));
    options.email = value(QStringLiteral("email"));
    return options;
}

std::optional<int> CommandLine::jobs() const
{
    const std::optional<QString> text = value(kJobs);
    if (!text)
        return 1;
    // Zero, a sign or other text gives nothing rather than the default of 1, so a mistyped count
    // is never quietly replaced.
    const std::optional<qint64> jobs = wholeNumberIn(*text, 1, PackagerPool::kLargestCapacity);
    if (!jobs)
        return std::nullopt;
    return int(*jobs);
}

int CommandLine::jobsUsageError() const
{
    // Each arg() fills the lowest marker left, so the typed text goes in last: a "%1" or "%2"
    // within it stays as it is.
    return usageError(QStringLiteral("--jobs needs a whole number of files from 1 to %1, not: %2")
                          .arg(PackagerPool::kLargestCapacity)
                          .arg(withControlCharactersShown(value(kJobs).value_or(QString()))));
}

QString CommandLine::helpText() const
{
    return withUsageLine(m_parser.helpText(), usageLine(m_command + u' ' + m_synopsis));
}

int CommandLine::usageError(const QString &message) const
{
    QTextStream err(stderr);
    err << "korvane-batch: " << message << '\n';
    if (m_usageLineOnError)
        err << "usage: korvane-batch " << m_command << ' ' << m_synopsis << '\n';
    return kExitUsage;
}

std::shared_ptr<ProcessLog> chosenProcessLog(const CommandLine &line, const ProcessLogOptions &options)
{
    const std::optional<QString> where = line.value(kProcessLog);
    if (!where)
        return openProcessLog(QString(), options);
    // Null stands for --process-log= with an empty value. It must not reach openProcessLog, where
    // an empty string is what an absent option passes; callers have to test for null before using
    // the log.
    if (where->isEmpty())
        return nullptr;
    // Any user of the machine can read a command line; only its own user
    // reads ~/.pgpass or the environment.
    if (holdsPassword(*where))
        QTextStream(stderr) << "korvane-batch: ⚠️ the processing log's address holds a password, which every user "
                               "of this machine can read in the process list; keep the password in ~/.pgpass, or "
                               "the whole address in KORVANE_PROCESS_LOG, instead"
                            << Qt::endl;
    return openProcessLog(*where, options);
}

} // namespace korvane::cli

namespace korvane::cli {

std::optional<int> checkPackager(const CommandLine &line)
{
    if (const std::optional<QString> named = line.value(kPackager)) {
        if (named->isEmpty())
            return line.usageError(QStringLiteral("--packager needs a program, not an empty value"));
        // Has to come before defaultPackager() is asked, so that the check below concerns the
        // program named on the command line.
        setNamedPackagerProgram(*named);
    }
    const std::optional<PackagerProblem> problem = defaultPackager()->programProblem();
    if (!problem)
        return std::nullopt;
    QTextStream(stderr) << "korvane-batch: " << withControlCharactersShown(packagerProblemLine(*problem)) << Qt::endl;
    return kExitFailure;
}

std::optional<int> refuseMissingProcessLogFile(const CommandLine &line, const ProcessLog &log)
{
    // Applies only to a log named by the option and kept in SQLite; any other log passes without a
    // look at the disk.
    if (!line.value(kProcessLog) || !dynamic_cast<const SqliteProcessLog *>(&log))
        return std::nullopt;
    const QFileInfo file(log.location());
    if (file.exists())
        return std::nullopt;
    QTextStream(stderr) << "korvane-batch: there is no processing log at " << withControlCharactersShown(log.location())
                        << "; name an existing log with --process-log (watch and the application make one)" << Qt::endl;
    return kExitFailure;
}

} // namespace korvane::cli

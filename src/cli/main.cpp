/*
 * Turns the command line into one command's run. The parser reads options only up to the command
 * name; whatever follows goes untouched to the table entry with that name, and the entry's result
 * becomes the exit status. Usage errors go to standard error with kExitUsage, while help and
 * version go to standard output with kExitSuccess. The process is closed to inspection and the
 * environment is dealt with before the Qt application object is built.
 */
#include "CliSession.h"
#include "CommandLine.h"
#include "CommandLineText.h"
#include "Commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <sys/prctl.h>

using namespace korvane;
using namespace korvane::cli;

namespace {

// `run` gets the arguments after the command name, without the name itself, and what it returns is
// the exit status of the process.
struct Command
{
    const char *name;
    int (*run)(const QStringList &args);
};

// A command is reachable only through this table. The help text below is kept by hand, so a new
// entry needs its line there too.
constexpr Command kCommands[] = {
    {"sign-in", runSignInCommand},  {"profiles", runProfilesCommand}, {"rights", runRightsCommand},
    {"encrypt", runEncryptCommand}, {"watch", runWatchCommand},       {"forget", runForgetCommand},
    {"history", runHistoryCommand}, {"status", runStatusCommand},
};

const char *const kDescription = "Encrypts media and web files in bulk for the licence service.\n"
                                 "\n"
                                 "Commands:\n"
                                 "  sign-in   Sign in and check the account; --remember saves the sign-in\n"
                                 "  profiles  List the account's licence profiles\n"
                                 "  rights    List the account's rights\n"
                                 "  encrypt   Encrypt every file below a folder with one licence profile\n"
                                 "  watch     Watch a folder and encrypt each new file once\n"
                                 "  forget    Remove files' records from the processing log\n"
                                 "  history   List the files of the processing log, newest first\n"
                                 "  status    List the watchers of the processing log and what they do\n"
                                 "\n"
                                 "Run 'korvane-batch COMMAND --help' for the options of a command.\n"
                                 "With --email the authentication string is read from KORVANE_AUTH_STRING,\n"
                                 "or from the file KORVANE_AUTH_STRING_FILE names (a regular file only its\n"
                                 "owner can read), or else from standard input without echo. Without\n"
                                 "--email the saved sign-in is used.";

} // namespace

int main(int argc, char **argv)
{
    // The process holds the authentication string: no core dump, and no
    // other process of the same user (a debugger) may read its memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Stays ahead of QCoreApplication: changing the environment is not safe once other threads may
    // read it, and main has started none yet.
    takeAuthStringFromEnvironment();
    QCoreApplication app(argc, argv);
    // Qt derives its default settings and data locations from the organization and application
    // names, so both are set before a command runs; changing one moves those locations.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Batch Encryption Tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));

    QCommandLineParser parser;
    // A single dash may start a long name: `-version` means `--version`, not the bundled letters
    // v, e, r and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Everything from the command name on belongs to the command.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the program's version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    // Taken after both addOption calls, because helpText() lists just the options known at that
    // moment.
    const QString helpText = withUsageLine(parser.helpText(), usageLine(QStringLiteral("COMMAND [OPTIONS]")));
    QTextStream err(stderr);

    // parse() reports failure through its result, whereas process() would print its own message
    // and end the program.
    const bool parsed = parser.parse(QCoreApplication::arguments());
    if (!parsed) {
        const QStringList unknown = parser.unknownOptionNames();
        // Not every parse error has an unknown name: `--help=x` gives a value to an option that
        // takes none, and then errorText() is what explains it. mid(1) drops the program's own
        // path.
        err << "korvane-batch: "
            << (unknown.isEmpty() ? parser.errorText()
                                  : QStringLiteral("unknown argument: ")
                                        + writtenOption(QCoreApplication::arguments().mid(1), unknown.first()))
            << '\n'
            << helpText;
        return kExitUsage;
    }
    // Version is looked at first, so `-v -h` prints the version alone.
    if (parser.isSet(version)) {
        QTextStream(stdout) << "korvane-batch " << QCoreApplication::applicationVersion() << '\n';
        return kExitSuccess;
    }
    if (parser.isSet(help)) {
        QTextStream(stdout) << helpText;
        return kExitSuccess;
    }
    QStringList args = parser.positionalArguments();
    if (args.isEmpty()) {
        err << helpText;
        return kExitUsage;
    }
    // For `encrypt --help` the name is `encrypt` and args is left as `--help`, for the command to
    // read.
    const QString name = args.takeFirst();
    for (const Command &command : kCommands) {
        // The match is exact and case-sensitive: `Encrypt` ends as an unknown command.
        if (name == QLatin1String(command.name))
            return command.run(args);
    }
    err << "korvane-batch: unknown command: " << name << '\n' << helpText;
    return kExitUsage;
}

#include "CommandLineText.h"
#include "MainWindow.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QTextStream>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kExitUsage = 2;
// As korvane-batch's: stopped by a signal before the work had ended.
constexpr int kExitInterrupted = 130;

// The options of `korvane` besides Qt's own (-platform, -style, …), which
// QApplication takes out of the arguments.
struct ProgramOptions
{
    ProgramOptions()
    {
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.setApplicationDescription(
            QStringLiteral("The desktop application of the Korvane Batch Encryption Tool.\n"
                           "Qt's standard options (-platform, -style, ...) are accepted too."));
        parser.addOption(help);
        parser.addOption(version);
    }

    QString helpText() const
    {
        return korvane::withUsageLine(parser.helpText(), QStringLiteral("Usage: korvane [OPTIONS]"));
    }

    QCommandLineParser parser;
    const QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit.")};
    const QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the program's version and exit.")};
};

// --help and --version, answered before the GUI application object exists,
// so that they work without a display. Qt's own options are not known yet
// and are left for later.
std::optional<int> answerWithoutDisplay(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    ProgramOptions options;
    options.parser.parse(arguments);
    if (options.parser.isSet(options.version)) {
        QTextStream(stdout) << "korvane " << KORVANE_VERSION << '\n';
        return 0;
    }
    if (options.parser.isSet(options.help)) {
        QTextStream(stdout) << options.helpText();
        return 0;
    }
    return std::nullopt;
}

// What is left once QApplication has taken its own options must all be ours.
std::optional<int> refuseUnknownArguments(const QStringList &arguments)
{
    ProgramOptions options;
    if (options.parser.parse(arguments) && options.parser.positionalArguments().isEmpty())
        return std::nullopt;
    const QStringList unknown = options.parser.unknownOptionNames();
    const QString offending = !unknown.isEmpty() ? korvane::writtenOption(arguments.mid(1), unknown.first())
                              : !options.parser.positionalArguments().isEmpty()
                                  ? options.parser.positionalArguments().first()
                                  : options.parser.errorText();
    QTextStream(stderr) << "korvane: unknown argument: " << offending << '\n' << options.helpText();
    return kExitUsage;
}

// The application never reads KORVANE_AUTH_STRING (korvane-batch's), but a
// value left in it would reach every program it starts (the packager) and
// stay in the block the process started with, which /proc/PID/environ shows:
// it is wiped there, every entry of that name, then removed.
void dropAuthStringFromEnvironment()
{
    constexpr char name[] = "KORVANE_AUTH_STRING";
    constexpr std::size_t nameLength = sizeof name - 1;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=') {
            char *bytes = *entry + nameLength + 1;
            ::explicit_bzero(bytes, std::strlen(bytes));
        }
    }
    ::unsetenv(name);
}

} // namespace

int main(int argc, char **argv)
{
    // The process holds the authentication string once signed in: no core
    // dump, and no other process of the same user (a debugger) may read its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    dropAuthStringFromEnvironment();
    if (const auto exit = answerWithoutDisplay(argc, argv))
        return *exit;

    QApplication app(argc, argv);
    if (const auto exit = refuseUnknownArguments(QCoreApplication::arguments()))
        return *exit;
    // The same names as korvane-batch: both read the same saved sign-in.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Batch Encryption Tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("example.korvane.BatchEncryptionTool"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("example.korvane.BatchEncryptionTool"),
                                                 QIcon(QStringLiteral(":/korvane/app.png"))));
    // The window closing is not the end: running work ends first.
    app.setQuitOnLastWindowClosed(false);

    korvane::MainWindow window;
    QObject::connect(&window, &korvane::MainWindow::readyToQuit, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // Ctrl+C or a polite kill ends the application the way closing its window
    // does, without a question: work stops before its next file and the
    // application waits for a running packager instead of cutting it off.
    korvane::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &korvane::TerminationSignals::received, &window,
                     &korvane::MainWindow::shutDown);
    // Asked a second time, it leaves at once; the running packager, in its
    // own process group, still finishes its file.
    terminationSignals.leaveAtOnceWhenRepeated(kExitInterrupted, "korvane: asked again to stop; leaving now, the "
                                                                 "running packager finishes its file by itself\n");
    window.show();
    return app.exec();
}

// korvane-licence-double: runs the local licence-service double until SIGINT
// or SIGTERM, for the demo and for command-line tests. The authentication
// string is read from a file or the environment, never from the arguments,
// so that it does not show in the process list.

#include "LicenceServiceDouble.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using korvane::testing::DoubleAccount;
using korvane::testing::DoubleEntry;
using korvane::testing::DoubleOptions;
using korvane::testing::LicenceServiceDouble;

namespace {

// The two ends of a socket pair once main() has made it: the handler writes to [1], the event loop
// watches [0]. Global, because a signal handler is given no context pointer.
int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here. write() is one, QCoreApplication::quit() is not,
// so the handler just wakes the event loop and the notifier in main() does the quitting. The value
// of the byte does not matter.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// Splits at the first colon, so a name may contain more of them: 7:Video: HD gives the id 7 and
// the name "Video: HD". An empty id is refused, an empty name accepted. On failure bad receives
// the refused value, and entries keeps what was appended before it.
bool parseEntries(const QStringList &values, QList<DoubleEntry> *entries, QString *bad)
{
    for (const QString &value : values) {
        const qsizetype colon = value.indexOf(u':');
        if (colon <= 0) {
            *bad = value;
            return false;
        }
        entries->append({value.left(colon), value.mid(colon + 1)});
    }
    return true;
}

// Status 2 stands for a failure before the service is started; from start() on, main() reports
// failures with 1.
int usageError(const QString &message)
{
    std::fprintf(stderr, "korvane-licence-double: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane-licence-double"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local HTTPS stand-in for the licence service. The authentication string comes from "
        "--auth-string-file or the environment variable KORVANE_DOUBLE_AUTH_STRING."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port (0: any free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption emailOption(QStringLiteral("email"), QStringLiteral("Account e-mail address."),
                                         QStringLiteral("E"));
    const QCommandLineOption authFileOption(QStringLiteral("auth-string-file"),
                                            QStringLiteral("File holding the authentication string."),
                                            QStringLiteral("F"));
    const QCommandLineOption accountIdOption(QStringLiteral("account-id"),
                                             QStringLiteral("Account ID returned at sign-in."), QStringLiteral("ID"));
    const QCommandLineOption profileOption(QStringLiteral("profile"),
                                           QStringLiteral("Licence profile (repeatable)."), QStringLiteral("ID:NAME"));
    const QCommandLineOption rightOption(QStringLiteral("right"), QStringLiteral("Right (repeatable)."),
                                         QStringLiteral("ID:NAME"));
    const QCommandLineOption readyFileOption(QStringLiteral("ready-file"),
                                             QStringLiteral("Write the listening line to this file too."),
                                             QStringLiteral("PATH"));
    const QCommandLineOption logOption(QStringLiteral("log-requests"),
                                       QStringLiteral("Print one line per request received on standard error."));
    const QCommandLineOption untrustedOption(QStringLiteral("untrusted-certificate"),
                                             QStringLiteral("Serve a certificate the printed CA did not sign."));
    parser.addOptions({portOption, emailOption, authFileOption, accountIdOption, profileOption, rightOption,
                       readyFileOption, logOption, untrustedOption});
    // parse() leaves errors to the caller, whereas process() would print them and exit with status
    // 1 by itself. For the same reason the help option has to be handled by hand below; showHelp()
    // does not return.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());

    // Each option that is not given leaves the default from DoubleAccount in place.
    DoubleAccount account;
    if (parser.isSet(emailOption))
        account.email = parser.value(emailOption);
    if (parser.isSet(accountIdOption))
        account.accountId = parser.value(accountIdOption);
    // The file takes precedence over the environment variable. A variable that is set but empty
    // still counts as set and replaces the default with an empty string.
    if (parser.isSet(authFileOption)) {
        QFile file(parser.value(authFileOption));
        if (!file.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        QString text = QString::fromUtf8(file.readAll());
        // A file written by echo ends in a line break that is not part of it.
        while (text.endsWith(u'\n') || text.endsWith(u'\r'))
            text.chop(1);
        account.authString = text;
    } else if (qEnvironmentVariableIsSet("KORVANE_DOUBLE_AUTH_STRING")) {
        account.authString = qEnvironmentVariable("KORVANE_DOUBLE_AUTH_STRING");
    }
    QString bad;
    if (!parseEntries(parser.values(profileOption), &account.profiles, &bad)
        || !parseEntries(parser.values(rightOption), &account.rights, &bad))
        return usageError(QStringLiteral("expected ID:NAME, got ") + bad);
    bool portOk = false;
    // toUInt() rejects text and negative numbers. The upper limit matters because of the quint16
    // cast at start(): 65536 would wrap to 0 and silently mean any free port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return usageError(QStringLiteral("invalid port ") + parser.value(portOption));

    // Set up before start(), which blocks while the certificates are made. A SIGTERM arriving in
    // that time leaves its byte in the socket, and the event loop quits as soon as it runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return usageError(QStringLiteral("cannot set up signal handling"));
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    // The byte is not read back, since a single wake-up is enough to end the loop.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls that can be restarted carry on after the signal instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    DoubleOptions options;
    options.untrustedCertificate = parser.isSet(untrustedOption);
    LicenceServiceDouble service(account, options);
    if (parser.isSet(logOption)) {
        // Method, path, operation and size only: bodies carry credentials.
        service.setRequestObserver([](const korvane::testing::ReceivedRequest &r) {
            // A request in which no operation was found shows a dash, so the line keeps its
            // columns. The cast is there because the width of qsizetype depends on the platform,
            // while %lld needs a long long.
            std::fprintf(stderr, "request %s %s %s (%lld bytes)\n", r.method.constData(), r.path.constData(),
                         r.operation.isEmpty() ? "-" : qPrintable(r.operation), static_cast<long long>(r.body.size()));
            std::fflush(stderr);
        });
    }
    QString error;
    if (!service.start(quint16(port), &error)) {
        std::fprintf(stderr, "korvane-licence-double: %s\n", qPrintable(error));
        return 1;
    }

    // Can be built only after start(), because with port 0 the number is not known earlier.
    // encodeName() gives the path in the encoding of the file system. The ready file and standard
    // output get the same bytes.
    const QByteArray line =
        "listening " + service.hostAndPort().toUtf8() + " ca=" + QFile::encodeName(service.caCertificatePath()) + '\n';
    if (parser.isSet(readyFileOption)) {
        // Written whole and renamed into place, so a watcher never reads half a line.
        QSaveFile ready(parser.value(readyFileOption));
        // Until commit() succeeds nothing changes under the final name, so a failed write leaves
        // an older ready file as it was.
        if (!ready.open(QIODevice::WriteOnly) || ready.write(line) != line.size() || !ready.commit()) {
            std::fprintf(stderr, "korvane-licence-double: cannot write %s\n",
                         qPrintable(parser.value(readyFileOption)));
            return 1;
        }
    }
    // Printed after the ready file is in place, so whoever reads this line can count on that file.
    // The flush is needed because standard output is fully buffered when it is a pipe, and the
    // line would otherwise stay in the buffer while the event loop runs.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);

    // Requests are answered on the double's own thread, so this loop merely waits for a signal.
    // quit() makes exec() return 0, so a stop by SIGINT or SIGTERM ends with a success status.
    const int status = app.exec();
    service.stop();
    return status;
}

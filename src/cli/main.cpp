#include "Commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace korvane::cli;

namespace {

void printUsage()
{
    QTextStream err(stderr);
    err << "Usage: korvane-batch COMMAND [OPTIONS]\n"
           "\n"
           "Commands:\n"
           "  sign-in  [--china] --email EMAIL [--remember]\n"
           "  profiles [--china] [--email EMAIL]\n"
           "  rights   [--china] [--email EMAIL]\n"
           "  encrypt  --profile ID --input DIR --output DIR [--no-profile-folder] [--china] [--email EMAIL]\n"
           "  watch    --watch DIR --output DIR [--right ID] [--china] [--email EMAIL]\n"
           "\n"
           "With --email the authentication string is read from KORVANE_AUTH_STRING, or\n"
           "else from standard input without echo. Without --email the saved sign-in is used.\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Batch Encryption Tool"));

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        printUsage();
        return args.isEmpty() ? kExitUsage : kExitSuccess;
    }
    const QString command = args.takeFirst();
    if (command == QLatin1String("sign-in"))
        return runSignInCommand(args);
    if (command == QLatin1String("profiles"))
        return runProfilesCommand(args);
    if (command == QLatin1String("rights"))
        return runRightsCommand(args);
    if (command == QLatin1String("encrypt"))
        return runEncryptCommand(args);
    if (command == QLatin1String("watch"))
        return runWatchCommand(args);
    printUsage();
    return kExitUsage;
}

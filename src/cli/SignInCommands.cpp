#include "CliSession.h"
#include "Commands.h"

#include "Catalogues.h"

#include <QDir>
#include <QEventLoop>
#include <QTextStream>

namespace korvane::cli {

namespace {

int usageError(const QString &message)
{
    QTextStream(stderr) << "korvane-batch: " << message << '\n';
    return kExitUsage;
}

// Parses the options every catalogue command shares; false on a usage error.
bool parseCommandOptions(QStringList args, CliSignInOptions &options, QString *error)
{
    if (!takeSignInOptions(args, options, error))
        return false;
    if (!args.isEmpty()) {
        *error = QStringLiteral("unknown argument: ") + args.first();
        return false;
    }
    return true;
}

template<typename Entry>
void printEntries(const QList<Entry> &entries)
{
    QTextStream out(stdout);
    for (const Entry &entry : entries)
        out << entry.id << " || " << entry.name << '\n';
}

// Waits in a local event loop until the catalogue's load has been applied.
template<typename Catalogue, typename Start>
bool loadAndWait(Catalogue &catalogue, Start start)
{
    bool succeeded = false;
    QEventLoop loop;
    QObject::connect(&catalogue, &Catalogue::loadFinished, &loop, [&](bool ok) {
        succeeded = ok;
        loop.quit();
    });
    start();
    loop.exec();
    return succeeded;
}

} // namespace

int runSignInCommand(const QStringList &args)
{
    QStringList rest = args;
    CliSignInOptions options;
    options.updatesSavedSignIn = true;
    options.remember = rest.removeAll(QStringLiteral("--remember")) > 0;
    QString error;
    if (!parseCommandOptions(rest, options, &error))
        return usageError(error);
    if (!options.email)
        return usageError(QStringLiteral("sign-in needs --email EMAIL"));
    return signInForCommand(options) ? kExitSuccess : kExitFailure;
}

int runProfilesCommand(const QStringList &args)
{
    CliSignInOptions options;
    QString error;
    if (!parseCommandOptions(args, options, &error))
        return usageError(error);
    const auto user = signInForCommand(options);
    if (!user)
        return kExitFailure;

    LicenseProfileCatalogue catalogue;
    if (!loadAndWait(catalogue, [&] { catalogue.load(user); })) {
        QTextStream(stderr) << "korvane-batch: the licence profiles could not be loaded\n";
        return kExitFailure;
    }
    printEntries(catalogue.licenseProfiles());
    return kExitSuccess;
}

int runRightsCommand(const QStringList &args)
{
    CliSignInOptions options;
    QString error;
    if (!parseCommandOptions(args, options, &error))
        return usageError(error);
    const auto user = signInForCommand(options);
    if (!user)
        return kExitFailure;

    RightCatalogue catalogue;
    // The processing log's place, as the automatic screen reports it.
    const QString databasePath = QDir::homePath() + QStringLiteral("/FileProcessLogDB.db");
    if (!loadAndWait(catalogue, [&] { catalogue.load(user, databasePath); })) {
        QTextStream(stderr) << "korvane-batch: the rights could not be loaded\n";
        return kExitFailure;
    }
    printEntries(catalogue.rights());
    return kExitSuccess;
}

} // namespace korvane::cli

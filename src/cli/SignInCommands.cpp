#include "CliSession.h"
#include "CommandLine.h"
#include "Commands.h"

#include "Catalogues.h"
#include "Diagnostics.h"
#include "ProcessLog.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace korvane::cli {

namespace {

const QString kJson = QStringLiteral("json");

// The options of the two catalogue commands; --json also sends the
// diagnostics to standard error, so that standard output holds the JSON only.
const QString kCatalogueSynopsis = QStringLiteral("[--china] [--email EMAIL] [--json]");

void addCatalogueOptions(CommandLine &line)
{
    line.addSignInOptions();
    line.addFlag(kJson, QStringLiteral("Print one JSON array of {\"id\", \"name\"} objects."));
}

template <typename Entry> void printEntries(const QList<Entry> &entries, bool json)
{
    QTextStream out(stdout);
    if (json) {
        QJsonArray array;
        for (const Entry &entry : entries)
            array.append(QJsonObject{{QStringLiteral("id"), entry.id}, {QStringLiteral("name"), entry.name}});
        out << QJsonDocument(array).toJson(QJsonDocument::Compact) << '\n';
        return;
    }
    for (const Entry &entry : entries)
        out << entry.id << " || " << entry.name << '\n';
}

// Waits in a local event loop until the catalogue's load has been applied.
template <typename Catalogue, typename Start> bool loadAndWait(Catalogue &catalogue, Start start)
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
    CommandLine line(QStringLiteral("sign-in"), QStringLiteral("[--china] --email EMAIL [--remember]"),
                     QStringLiteral("Signs in to the licence service and checks the account."));
    line.addSignInOptions();
    line.addFlag(QStringLiteral("remember"), QStringLiteral("Save the sign-in for later commands."));
    if (const auto exit = line.parse(args))
        return *exit;
    CliSignInOptions options = line.signInOptions();
    options.updatesSavedSignIn = true;
    options.remember = line.isSet(QStringLiteral("remember"));
    if (!options.email)
        return line.usageError(QStringLiteral("sign-in needs --email EMAIL"));
    return signInForCommand(options) ? kExitSuccess : kExitFailure;
}

int runProfilesCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("profiles"), kCatalogueSynopsis,
                     QStringLiteral("Lists the account's licence profiles."));
    addCatalogueOptions(line);
    if (const auto exit = line.parse(args))
        return *exit;
    const bool json = line.isSet(kJson);
    setDiagnosticsToStandardError(json);
    const auto user = signInForCommand(line.signInOptions());
    if (!user)
        return kExitFailure;

    LicenseProfileCatalogue catalogue;
    if (!loadAndWait(catalogue, [&] { catalogue.load(user); })) {
        QTextStream(stderr) << "korvane-batch: the licence profiles could not be loaded\n";
        return kExitFailure;
    }
    printEntries(catalogue.licenseProfiles(), json);
    return kExitSuccess;
}

int runRightsCommand(const QStringList &args)
{
    CommandLine line(QStringLiteral("rights"), kCatalogueSynopsis, QStringLiteral("Lists the account's rights."));
    addCatalogueOptions(line);
    if (const auto exit = line.parse(args))
        return *exit;
    const bool json = line.isSet(kJson);
    setDiagnosticsToStandardError(json);
    const auto user = signInForCommand(line.signInOptions());
    if (!user)
        return kExitFailure;

    RightCatalogue catalogue;
    // The processing log's place, as the automatic screen reports it.
    const QString logLocation = defaultProcessLog()->location();
    if (!loadAndWait(catalogue, [&] { catalogue.load(user, logLocation); })) {
        QTextStream(stderr) << "korvane-batch: the rights could not be loaded\n";
        return kExitFailure;
    }
    printEntries(catalogue.rights(), json);
    return kExitSuccess;
}

} // namespace korvane::cli

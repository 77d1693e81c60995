/*
 * Signs in to the licence service and, for two of the three commands, prints a catalogue of the
 * account. Those two share one template that parses the options, signs in, waits for the load and
 * prints the entries; each supplies its catalogue type, a way to load it and a way to read it. The
 * sign-in command stops after the account check and is the one that touches the saved sign-in.
 */
#include "CliSession.h"
#include "CommandLine.h"
#include "Commands.h"

#include "Catalogues.h"
#include "Diagnostics.h"
#include "ProcessLog.h"
#include "TerminalText.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace korvane::cli {

namespace {

const QString kJson = QStringLiteral("json");

// Works for any entry type with an id and a name. An empty list prints [] as JSON but nothing at
// all as text, so a script can parse the JSON form either way.
template<typename Entry>
void printEntries(const QList<Entry> &entries, bool json)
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
        // Catalogue texts come from the service: no escape sequence reaches the terminal.
        out << withControlCharactersShown(entry.id) << " || " << withControlCharactersShown(entry.name) << '\n';
}

// Waits in a local event loop until the catalogue's load has been applied.
template<typename Catalogue, typename Start>
bool loadAndWait(Catalogue &catalogue, Start start)
{
    bool succeeded = false;
    QEventLoop loop;
    // Connected before start runs, so that the result cannot arrive unheard. The loop is the
    // connection's context: once it is destroyed on return, a later loadFinished no longer reaches
    // the locals captured here.
    QObject::connect(&catalogue, &Catalogue::loadFinished, &loop, [&](bool ok) {
        succeeded = ok;
        loop.quit();
    });
    start();
    loop.exec();
    return succeeded;
}

// profiles and rights: sign in, load the catalogue, print its entries. With
// --json the diagnostics go to standard error, so that standard output holds
// the JSON only.
template<typename Catalogue, typename Load, typename Entries>
int runCatalogueCommand(const QString &command, const QString &description, const QStringList &args, Load load,
                        Entries entries, const QString &failure)
{
    CommandLine line(command, QStringLiteral("[--china] [--email EMAIL] [--json]"), description);
    line.addSignInOptions();
    line.addFlag(kJson, QStringLiteral("Print one JSON array of {\"id\", \"name\"} objects."));
    if (const auto exit = line.parse(args))
        return *exit;
    const bool json = line.isSet(kJson);
    // Set before the sign-in, so that diagnostics written during it already stay out of the JSON.
    setDiagnosticsToStandardError(json);
    const auto user = signInForCommand(line.signInOptions());
    if (!user)
        return signInFailureStatus();

    Catalogue catalogue;
    if (!loadAndWait(catalogue, [&] { load(catalogue, user); })) {
        QTextStream(stderr) << failure << '\n';
        return kExitFailure;
    }
    printEntries(entries(catalogue), json);
    return kExitSuccess;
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
    // Set here and not by the catalogue commands, which pass their sign-in options on unchanged.
    // The remember choice is written on both paths, so leaving out --remember gives an explicit
    // false.
    options.updatesSavedSignIn = true;
    options.remember = line.isSet(QStringLiteral("remember"));
    // The other commands take --email as optional, so the shared options do not enforce it and
    // this command has to.
    if (!options.email)
        return line.usageError(QStringLiteral("sign-in needs --email EMAIL"));
    return signInForCommand(options) ? kExitSuccess : signInFailureStatus();
}

int runProfilesCommand(const QStringList &args)
{
    // Only the catalogue type is named, as no argument would reveal it; the types of the two
    // lambdas are deduced.
    return runCatalogueCommand<LicenseProfileCatalogue>(
        QStringLiteral("profiles"), QStringLiteral("Lists the account's licence profiles."), args,
        [](LicenseProfileCatalogue &catalogue, const OptionalUser &user) { catalogue.load(user); },
        [](const LicenseProfileCatalogue &catalogue) { return catalogue.licenseProfiles(); },
        QStringLiteral("korvane-batch: the licence profiles could not be loaded"));
}

int runRightsCommand(const QStringList &args)
{
    return runCatalogueCommand<RightCatalogue>(
        QStringLiteral("rights"), QStringLiteral("Lists the account's rights."), args,
        // The processing log's place, as the automatic screen reports it.
        [](RightCatalogue &catalogue, const OptionalUser &user) {
            catalogue.load(user, openProcessLog(QString())->location());
        },
        [](const RightCatalogue &catalogue) { return catalogue.rights(); },
        QStringLiteral("korvane-batch: the rights could not be loaded"));
}

} // namespace korvane::cli

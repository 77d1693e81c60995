// Security checks over the whole system: values that try to break out of the
// SOAP envelope reach the service escaped; no file name or service reply runs
// a command or leads a write outside the output folder; the authentication
// string never shows up where others can read it; every request verifies the
// service's certificate.

#include "AutoEncryptionState.h"
#include "CredentialStore.h"
#include "FaultMatrixFixture.h"
#include "FileNaming.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "ServiceOperations.h"
#include "UserPrompt.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 120000;
const QString kSecret = QStringLiteral("Zx-Secret-Auth-3141592653");

// Starts an operation and waits for its completion (which runs on the
// network thread); absent also when it never came.
std::optional<OptionalText> callAndWait(const std::function<void(SoapCompletion)> &start)
{
    auto done = std::make_shared<QSemaphore>();
    auto result = std::make_shared<OptionalText>();
    start([done, result](OptionalText text) {
        *result = std::move(text);
        done->release();
    });
    if (!done->tryAcquire(1, 60000))
        return std::nullopt;
    return *result;
}

// The six operations, each started for `user` with `value` where the
// operation takes a text of its own.
using Operation = std::function<void(const User &, const QString &, SoapCompletion)>;
const QList<std::pair<QString, Operation>> &operations()
{
    static const QList<std::pair<QString, Operation>> list = {
        {"WebServiceLogin",
         [](const User &u, const QString &, SoapCompletion c) {
             webServiceLogin(u.isChineseVersion, u.adminemail, u.webServiceCode, std::move(c));
         }},
        {"ListLicenseProfilesAsString",
         [](const User &u, const QString &, SoapCompletion c) { listLicenseProfilesAsString(u, std::move(c)); }},
        {"ListRightsAsString",
         [](const User &u, const QString &, SoapCompletion c) { listRightsAsString(u, std::move(c)); }},
        {"AddLicenseProfile",
         [](const User &u, const QString &v, SoapCompletion c) { addLicenseProfile(u, v, "12", std::move(c)); }},
        {"AddRightToLicenseProfile",
         [](const User &u, const QString &v, SoapCompletion c) { addRightToLicenseProfile(u, v, v, std::move(c)); }},
        {"GetPackagerEncryptedParams",
         [](const User &u, const QString &v, SoapCompletion c) { getPackagerEncryptedParams(u, v, std::move(c)); }},
    };
    return list;
}

// Answers every question with No and keeps the messages of the alerts.
class RecordingPrompt : public UserPrompt
{
public:
    QStringList informed;
    bool askToConfirm(const QString &, const QString &, const QString &, const QString &) override { return false; }
    void inform(const QString &, const QString &message, const QString &) override { informed << message; }
};

struct ParsedEnvelope
{
    QString error;                 // empty when well-formed
    QStringList elements;          // every element's local name, in document order
    QHash<QString, QString> texts; // the text of each element without child elements
};

ParsedEnvelope parseEnvelope(const QByteArray &body)
{
    ParsedEnvelope parsed;
    QXmlStreamReader reader(body);
    QStringList open;
    QString text;
    bool hasChildren = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            parsed.elements << reader.name().toString();
            open << reader.name().toString();
            text.clear();
            hasChildren = false;
        } else if (reader.isCharacters()) {
            text += reader.text();
        } else if (reader.isEndElement()) {
            if (!hasChildren)
                parsed.texts.insert(open.last(), text);
            open.removeLast();
            hasChildren = true;
            text.clear();
        }
    }
    if (reader.hasError())
        parsed.error = reader.errorString();
    return parsed;
}

// The forms in which a secret could be written down.
QList<QByteArray> formsOf(const QString &secret)
{
    const QByteArray utf8 = secret.toUtf8();
    return {utf8, utf8.toBase64(), utf8.toHex(), utf8.toPercentEncoding(),
            QByteArray(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2)};
}

// Every place below `folder` (paths relative) whose bytes hold the secret.
QStringList filesHolding(const QString &folder, const QString &secret)
{
    QStringList found;
    for (const QString &relative : treeOf(folder)) {
        const QString path = folder + u'/' + relative;
        if (!QFileInfo(path).isFile())
            continue;
        const QByteArray bytes = readFile(path);
        for (const QByteArray &form : formsOf(secret)) {
            if (bytes.contains(form))
                found << relative;
        }
    }
    return found;
}

bool holdsSecret(const QByteArray &bytes)
{
    for (const QByteArray &form : formsOf(kSecret)) {
        if (bytes.contains(form))
            return true;
    }
    return false;
}

} // namespace

class TestSecurity
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
public:
    // One level below the temporary folder, so that a path that climbs out
    // of the output folder still ends inside it, where the test looks.
    TestSecurity()
        : FaultMatrixFixture(QStringLiteral("work"))
    {
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void breakOutValuesReachTheServiceEscaped_data();
    void breakOutValuesReachTheServiceEscaped();
    void folderNameReachesTheServiceUnchanged();
    void serviceRepliesCannotLeadOutsideTheOutputFolder_data();
    void serviceRepliesCannotLeadOutsideTheOutputFolder();
    void profileIdCannotLeadOutsideTheOutputFolder_data();
    void profileIdCannotLeadOutsideTheOutputFolder();
    void authenticationStringNeverLeaks();
    void everyRequestVerifiesTheCertificate_data();
    void everyRequestVerifiesTheCertificate();
    void everyCommandRefusesAnUntrustedService_data();
    void everyCommandRefusesAnUntrustedService();
    void watchedLinksStayInsideTheWatchedFolder_data();
    void watchedLinksStayInsideTheWatchedFolder();
    void manualBatchFollowsLinksToRegularFilesOnly();
    void folderReachedTwiceIsScannedOnce();
    void nestedFolderRepeatingTheInputNeverSharesAnOutput();
    void outputInsideWhatIsReadIsRefused_data();
    void outputInsideWhatIsReadIsRefused();
    void runningProgramsKeepOthersOutOfTheirMemory_data();
    void runningProgramsKeepOthersOutOfTheirMemory();
    void authenticationStringLeavesTheEnvironment_data();
    void authenticationStringLeavesTheEnvironment();
    void newProcessingLogIsPrivate_data();
    void newProcessingLogIsPrivate();
    void signalAtThePromptTurnsEchoBackOn_data();
    void signalAtThePromptTurnsEchoBackOn();
    void controlCharactersFromOutsideReachTheTerminalShown_data();
    void controlCharactersFromOutsideReachTheTerminalShown();

private:
    QString outside() const { return work() + "/private"; }
    // The administrator's own files beside the drop folder, and entries that
    // others could drop into it: links out of it and files that are not
    // regular files.
    bool makeHostileEntries(const QString &folder);
    // korvane-batch encrypt over the watched folder with the row's account.
    QStringList encryptArguments() const
    {
        return {"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email};
    }
};

void TestSecurity::initTestCase()
{
    m_account.authString = kSecret;
    m_account.profiles = {{"7", "Basic"}};
    m_account.rights = {{"5", "Standard"}};
    startService();
}

void TestSecurity::init()
{
    startRow();
    // The rows look at every file that appears below the row's folder: the
    // stand-in keeps no record of its runs there.
    m_record.reset();
}

void TestSecurity::cleanup()
{
    endRow();
}

void TestSecurity::breakOutValuesReachTheServiceEscaped_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("asEmail"); // else as the operation's own value (or the auth string)

    const QStringList values = {
        QStringLiteral("</AdminEmail><x>"),
        QStringLiteral("]]>"),
        QStringLiteral("&amp; &lt;x&gt; &#60; &#x3c; &unknown;"),
        QStringLiteral("<![CDATA[<x/>]]>"),
        QStringLiteral("\"' onclick=\"x\" '"),
        QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]>&e;"),
    };
    for (const QString &value : values) {
        for (const auto &[name, operation] : operations()) {
            Q_UNUSED(operation);
            QTest::addRow("%s, AdminEmail %s", qPrintable(name), qPrintable(value))
                << name << "AdminEmail" << value << true;
        }
        QTest::addRow("WebServiceLogin, WebServiceAuthStr %s", qPrintable(value))
            << "WebServiceLogin"
            << "WebServiceAuthStr" << value << false;
        QTest::addRow("AddLicenseProfile, ProfileName %s", qPrintable(value)) << "AddLicenseProfile"
                                                                              << "ProfileName" << value << false;
        QTest::addRow("GetPackagerEncryptedParams, ProfileID %s", qPrintable(value)) << "GetPackagerEncryptedParams"
                                                                                     << "ProfileID" << value << false;
    }
}

void TestSecurity::breakOutValuesReachTheServiceEscaped()
{
    QFETCH(QString, operation);
    QFETCH(QString, element);
    QFETCH(QString, value);
    QFETCH(bool, asEmail);

    User user = m_user;
    if (asEmail)
        user.adminemail = value;
    else if (element == "WebServiceAuthStr")
        user.webServiceCode = value;
    Operation start;
    for (const auto &[name, op] : operations()) {
        if (name == operation)
            start = op;
    }
    QVERIFY(start);
    const auto delivered = callAndWait(
        [&](SoapCompletion completion) { start(user, asEmail ? QStringLiteral("12") : value, std::move(completion)); });
    QVERIFY(delivered.has_value()); // a result or absent, but a completion
    const QList<ReceivedRequest> received = m_double->requests(operation);
    QCOMPARE(received.size(), 1);

    const ParsedEnvelope parsed = parseEnvelope(received.first().body);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error + "\n" + received.first().body));
    QVERIFY2(!parsed.elements.contains("x"), received.first().body.constData());
    QCOMPARE(parsed.elements.count(element), 1);
    QCOMPARE(parsed.texts.value(element), value);
    // The envelope is the one fixed shape: nothing but the template's elements.
    QCOMPARE(parsed.elements.mid(0, 3), (QStringList{"Envelope", "Body", operation}));
}

// The folder name of a watched sub-folder is sent as the profile's name,
// escaped in the envelope and unchanged at the service.
void TestSecurity::folderNameReachesTheServiceUnchanged()
{
    // A folder name cannot hold "/", so no closing tag: the rest of the kit.
    const QString name = QStringLiteral("12_<x y='1'>]]>&amp;&#60;\"' <![CDATA[ $(touch pwned)");
    QVERIFY(writeFile(watched() + u'/' + name + "/a.mp4", "film"));
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    state.prepareDatabase();
    aimAtRow(state);
    runPass(state);
    runPass(state);

    const QList<ReceivedRequest> received = m_double->requests("AddLicenseProfile");
    QCOMPARE(received.size(), 1);
    const ParsedEnvelope parsed = parseEnvelope(received.first().body);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(parsed.texts.value("ProfileName"), name);
    QCOMPARE(parsed.texts.value("YourProductID"), QStringLiteral("12"));
    QCOMPARE(m_double->createdProfiles().last().name, name);
    QCOMPARE(state.files().size(), 1);
    QCOMPARE(state.files().first().status, FileStatus::completed);
    QVERIFY(state.files().first().outputPath.startsWith(output() + u'/'));
    QVERIFY(!QFile::exists(m_dir->filePath("pwned")));
}

bool TestSecurity::makeHostileEntries(const QString &folder)
{
    const auto link = [](const QString &target, const QString &at) {
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
    };
    return writeFile(outside() + "/id_ed25519", "private key") && writeFile(outside() + "/photos/me.mp4", "me")
           && writeFile(folder + "/real.mp4", "film") && link(outside() + "/id_ed25519", folder + "/notes.pdf")
           && link(outside(), folder + "/h") && link("/dev/zero", folder + "/zeros.mp4")
           && ::mkfifo(QFile::encodeName(folder + "/pipe.mp4").constData(), 0600) == 0
           && writeFile(folder + "/inner/x.mp4", "inner") && link(folder + "/inner/x.mp4", folder + "/again.mp4");
}

void TestSecurity::watchedLinksStayInsideTheWatchedFolder_data()
{
    QTest::addColumn<int>("passes");
    QTest::newRow("two passes") << 2;
    QTest::newRow("five passes: each link is reported once") << 5;
}

// In a drop folder that others can write to, a link out of it must not get
// the administrator's files encrypted into the output, and a FIFO or device
// named like a media file must not hold or flood the packager.
void TestSecurity::watchedLinksStayInsideTheWatchedFolder()
{
    QFETCH(int, passes);
    QVERIFY(makeHostileEntries(watched() + "/12_A"));
    QVERIFY(::symlink(QFile::encodeName(outside()).constData(), QFile::encodeName(watched() + "/13_Mine").constData())
            == 0);
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    aimAtRow(state);
    state.prepareDatabase();
    DiagnosticCapture capture;
    for (int pass = 0; pass < passes; ++pass)
        runPass(state);

    QStringList done;
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        done << item.inputPath.mid(watched().size() + 1);
    }
    done.sort();
    QCOMPARE(done, (QStringList{"12_A/again.mp4", "12_A/inner/x.mp4", "12_A/real.mp4"}));
    const QString line = QStringLiteral("Not following link that leads outside the watched folder: ");
    QStringList reported = capture.lines().filter(line);
    reported.sort();
    QCOMPARE(reported, (QStringList{line + watched() + "/12_A/h", line + watched() + "/12_A/notes.pdf",
                                    line + watched() + "/13_Mine"}));
    // No profile for the linked product, nothing of the private folder written.
    for (const ReceivedRequest &request : m_double->requests())
        QVERIFY2(!request.body.contains("13_Mine"), request.body.constData());
    for (const QString &path : treeOf(output()))
        QVERIFY2(!path.contains("id_ed25519") && !path.contains("me") && !path.contains("zeros")
                     && !path.contains("pipe"),
                 qPrintable(path));
}

// The administrator chose the input folder: its links are followed, but
// only to regular files.
void TestSecurity::manualBatchFollowsLinksToRegularFilesOnly()
{
    QVERIFY(makeHostileEntries(watched()));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(watched());
    state.setOutputDirectory(output());
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    QStringList names;
    for (const FileItem &item : state.files())
        names << item.inputPath.mid(watched().size() + 1);
    names.sort();
    QCOMPARE(names, (QStringList{"again.mp4", "h/photos/me.mp4", "inner/x.mp4", "notes.pdf", "real.mp4"}));
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    for (const FileItem &item : state.files())
        QCOMPARE(item.status, FileStatus::completed);
}

// k levels of two links each to the next level: 2^k listings and as many
// copies of the deepest file, unless each folder is entered once.
void TestSecurity::folderReachedTwiceIsScannedOnce()
{
    constexpr int levels = 14;
    for (int level = 0; level <= levels; ++level) {
        const QString folder = work() + QStringLiteral("/levels/%1").arg(level);
        QVERIFY(writeFile(folder + QStringLiteral("/file%1.mp4").arg(level), "x"));
        if (level == levels)
            break;
        const QString next = work() + QStringLiteral("/levels/%1").arg(level + 1);
        QVERIFY(QFile::link(next, folder + "/a"));
        QVERIFY(QFile::link(next, folder + "/b"));
    }
    ManualEncryptionState state(m_user);
    state.setInputDirectory(work() + "/levels/0");
    state.loadFiles();
    QSet<QString> names;
    for (const FileItem &item : state.files())
        names.insert(item.name);
    QCOMPARE(state.files().size(), levels + 1);
    QCOMPARE(names.size(), levels + 1);
}

// /in/x/in/y.mp4 and /in/x/y.mp4 are two files: neither copy may overwrite
// the other while both show as completed.
void TestSecurity::nestedFolderRepeatingTheInputNeverSharesAnOutput()
{
    const QString input = watched();
    QVERIFY(writeFile(input + "/x" + input + "/y.mp4", "deep"));
    QVERIFY(writeFile(input + "/x/y.mp4", "shallow"));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(input);
    state.setOutputDirectory(output());
    state.setCreateFolders(false);
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    QCOMPARE(state.files().size(), 2);
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QSet<QString> outputs;
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        outputs.insert(item.outputPath);
        const QByteArray expected = item.inputPath.endsWith(input + "/y.mp4") ? "deep" : "shallow";
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                 std::optional<QByteArray>(expected));
    }
    QCOMPARE(outputs.size(), 2);
}

void TestSecurity::outputInsideWhatIsReadIsRefused_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("output"); // below the read folder {W}
    QTest::newRow("watch: output is the watched folder") << "watch"
                                                         << "";
    QTest::newRow("watch: output inside the watched folder") << "watch"
                                                             << "/out";
    QTest::newRow("watch: output reached through a link") << "watch"
                                                          << "@link";
    QTest::newRow("encrypt: output is the input folder") << "encrypt"
                                                         << "";
    QTest::newRow("encrypt: output inside the input folder") << "encrypt"
                                                             << "/12_A/out";
}

// Copies written where they are read again: new products and licence
// profiles every pass, or inputs overwritten. Refused before signing in.
void TestSecurity::outputInsideWhatIsReadIsRefused()
{
    QFETCH(QString, mode);
    QFETCH(QString, output);
    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film"));
    QString out = watched() + output;
    if (output == u"@link") {
        out = work() + "/link-to-watched";
        QVERIFY(QFile::link(watched(), out));
    }
    QVERIFY(QDir().mkpath(out));
    const qsizetype requestsBefore = m_double->requests().size();
    const QStringList arguments =
        mode == u"watch" ? QStringList{"watch", "--watch", watched(), "--output", out, "--email", m_account.email}
                         : QStringList{"encrypt",  "--profile", "7",       "--input",      watched(),
                                       "--output", out,         "--email", m_account.email};
    const CliRun run = runCli(arguments, cliEnvironment(home(), m_account.authString));
    QCOMPARE(run.exitCode, 2);
    QVERIFY(!run.err.isEmpty());
    QVERIFY2(run.err.first().startsWith("korvane-batch: the output folder must lie outside the "),
             qPrintable(run.err.join(u'\n')));
    QCOMPARE(m_double->requests().size(), requestsBefore);

    // The screens' states refuse as well, and explain through the prompt.
    RecordingPrompt prompt;
    if (mode == u"watch") {
        AutoEncryptionState state(m_user, openProcessLog(dbPath()));
        state.setWatchDirectory(watched());
        state.setOutputDirectory(out);
        state.startWatching(prompt);
        QVERIFY(!state.isWatching());
        QCOMPARE(prompt.informed, QStringList{localized("output_inside_watch_message", false)});
    } else {
        ManualEncryptionState state(m_user);
        state.setInputDirectory(watched());
        state.setOutputDirectory(out);
        state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
        state.loadFiles();
        state.startEncryption(prompt);
        QVERIFY(!state.isProcessing());
        QCOMPARE(prompt.informed, QStringList{localized("output_inside_input_message", false)});
    }
    QCOMPARE(m_double->requests().size(), requestsBefore);
}

void TestSecurity::serviceRepliesCannotLeadOutsideTheOutputFolder_data()
{
    QTest::addColumn<QString>("licenseId"); // AddLicenseProfile's reply
    QTest::addColumn<QString>("parameter"); // GetPackagerEncryptedParams' reply
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("licence ID climbing out with ../") << "../../escape"
                                                      << "P1" << false;
    // @TEMP@: this test's temporary folder.
    QTest::newRow("licence ID that is an absolute path") << QString("@TEMP@/korvane-escape") << "P2" << false;
    QTest::newRow("licence ID with a slash inside") << "12/../../../escape"
                                                    << "P3" << false;
    QTest::newRow("licence ID with shell text") << "$(touch pwned);touch pwned;`touch pwned`"
                                                << "P4" << true;
    QTest::newRow("licence ID of dots") << ".."
                                        << "P5" << true;
    QTest::newRow("parameter with shell text and ../") << "4711"
                                                       << "$(touch pwned); ../../x `touch pwned` | touch pwned" << true;
    QTest::newRow("parameter that looks like options") << "4712"
                                                       << "-input_file_utf8_base64_encoded Lw==" << true;
}

void TestSecurity::serviceRepliesCannotLeadOutsideTheOutputFolder()
{
    QFETCH(QString, licenseId);
    QFETCH(QString, parameter);
    QFETCH(bool, encrypted);
    licenseId.replace("@TEMP@", m_dir->path());

    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film"));
    ScriptedReply created;
    created.resultText = licenseId.toHtmlEscaped();
    m_double->scriptNextReply("AddLicenseProfile", created);
    ScriptedReply fetched;
    fetched.resultText = "1";
    fetched.encryptedParam = parameter.toHtmlEscaped();
    m_double->scriptNextReply("GetPackagerEncryptedParams", fetched);
    // Entity references arrive undecoded: only texts without them are asked for.
    QCOMPARE(licenseId.toHtmlEscaped(), licenseId);

    const QStringList before = treeOf(m_dir->path());
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    aimAtRow(state);
    DiagnosticCapture capture;
    state.prepareDatabase();
    runPass(state);
    runPass(state);

    QCOMPARE(state.files().size(), 1);
    const FileItem &item = state.files().first();
    if (encrypted) {
        QCOMPARE(item.status, FileStatus::completed);
        QCOMPARE(decryptWithStandin(parameter, item.outputPath), std::optional<QByteArray>("film"));
    } else {
        QCOMPARE(item.status, FileStatus::failed);
        const QString reason = QStringLiteral("the licence ID “%1” cannot be part of a folder name").arg(licenseId);
        QCOMPARE(item.errorMessage, "Failed to create directory: " + reason);
        QVERIFY(capture.contains("Failed to create output directory: " + reason));
        QVERIFY(!QFile::exists(QDir::cleanPath(output() + u'/' + licenseId + "_12_A")));
    }
    // Whatever changed lies in the output folder or is the processing log.
    QStringList changed;
    for (const QString &path : treeOf(m_dir->path())) {
        if (!before.contains(path) && !path.startsWith("work/out/") && path != "work/out"
            && !path.startsWith("work/FileProcessLogDB.db"))
            changed << path;
    }
    QCOMPARE(changed, QStringList{});
    QVERIFY(!QFile::exists(m_dir->filePath("korvane-escape_12_A")));
    QVERIFY(!QFile::exists(m_dir->filePath("escape_12_A")));
    for (const QString &path : treeOf(m_dir->path()))
        QVERIFY2(path.section(u'/', -1) != "pwned", qPrintable(path));
}

void TestSecurity::profileIdCannotLeadOutsideTheOutputFolder_data()
{
    QTest::addColumn<QString>("profileId");
    QTest::newRow("../") << "../../escape";
    QTest::newRow("absolute path") << "@TEMP@/korvane-escape"; // @TEMP@: this test's temporary folder
    QTest::newRow("shell text") << "$(touch pwned);touch pwned";
}

// The licence profile ID of a manual batch comes from the service's
// catalogue or the command line and names the profile folder.
void TestSecurity::profileIdCannotLeadOutsideTheOutputFolder()
{
    QFETCH(QString, profileId);
    profileId.replace("@TEMP@", m_dir->path());
    QVERIFY(writeFile(watched() + "/a.mp4", "film"));
    // The service knows this id, so the batch gets as far as the folder.
    ScriptedReply fetched;
    fetched.resultText = "1";
    fetched.encryptedParam = "P";
    m_double->scriptNextReply("GetPackagerEncryptedParams", fetched);
    const CliRun run = runCli(
        {"encrypt", "--profile", profileId, "--input", watched(), "--output", output(), "--email", m_account.email},
        cliEnvironment(home(), m_account.authString));
    if (profileId.contains(u'/')) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.contains(
            QStringLiteral("❌ Failed to create output subfolder: the licence profile ID “%1” cannot be part of a "
                           "folder name")
                .arg(profileId)));
        QCOMPARE(treeOf(output()), QStringList{});
    } else {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(treeOf(output()), (QStringList{profileId + "_watched", profileId + "_watched/a_P.mp4"}));
    }
    QVERIFY(!QFile::exists(m_dir->filePath("korvane-escape_watched")));
    QVERIFY(!QFile::exists(m_dir->filePath("escape_watched")));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"work"});
    for (const QString &path : treeOf(m_dir->path()))
        QVERIFY2(path.section(u'/', -1) != "pwned", qPrintable(path));
}

// Signed in with the string typed once (remembered in the keyring), then
// watching and encrypting: the string is in no file, no output, no process's
// arguments or environment, and not in what a crash leaves.
void TestSecurity::authenticationStringNeverLeaks()
{
    // The saved sign-in of korvane-batch lives under fixed names in the
    // shared test keyring: leave it as empty as it was.
    const CredentialStore keyring(QStringLiteral("Korvane Batch Encryption Tool"));
    keyring.remove(QStringLiteral("savedWebServiceCode"));
    auto forget = qScopeGuard([&keyring] { keyring.remove(QStringLiteral("savedWebServiceCode")); });
    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film a"));
    QVERIFY(writeFile(watched() + "/12_A/b.mp4", "film b"));
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    base.insert("HOME", home());
    base.remove("XDG_CONFIG_HOME");
    base.remove("KORVANE_AUTH_STRING");
    QByteArray everything; // all the tool wrote on its standard output and error

    // 1. sign-in --remember, the string typed on standard input.
    {
        QProcess signIn;
        signIn.setProcessEnvironment(base);
        signIn.start(KORVANE_BATCH_EXECUTABLE, {"sign-in", "--email", m_account.email, "--remember"});
        QVERIFY(signIn.waitForStarted());
        const QByteArray cmdline = readFile(QStringLiteral("/proc/%1/cmdline").arg(signIn.processId()));
        signIn.write(kSecret.toUtf8() + "\n");
        signIn.closeWriteChannel();
        QVERIFY(signIn.waitForFinished(kWaitMs));
        QCOMPARE(signIn.exitCode(), 0);
        everything += signIn.readAllStandardOutput() + signIn.readAllStandardError();
        QVERIFY(!holdsSecret(cmdline));
    }
    QCOMPARE(filesHolding(home(), kSecret), QStringList{});
    QVERIFY2(!treeOf(home()).filter(".conf").isEmpty(), "the sign-in was saved in a settings file");

    // 2. watch with the saved sign-in; looked at while its packager runs,
    // held until the test has looked.
    const QString hold = m_dir->filePath("hold");
    const auto letGo = qScopeGuard([&hold] { QFile::remove(hold); });
    QVERIFY(writeFile(hold, "held"));
    QProcessEnvironment held = base;
    held.insert("KORVANE_STANDIN_HOLD", hold);
    QProcess watch;
    watch.setProcessEnvironment(held);
    watch.start(KORVANE_BATCH_EXECUTABLE, {"watch", "--watch", watched(), "--output", output()});
    QVERIFY(watch.waitForStarted());
    QList<qint64> packagers;
    QTRY_VERIFY_WITH_TIMEOUT(!(packagers = childProcesses("mp4encrypt", watch.processId())).isEmpty(), kWaitMs);
    const QByteArray watchArgs = readFile(QStringLiteral("/proc/%1/cmdline").arg(watch.processId()));
    const QByteArray packagerArgs = readFile(QStringLiteral("/proc/%1/cmdline").arg(packagers.first()));
    const QByteArray packagerEnvironment = readFile(QStringLiteral("/proc/%1/environ").arg(packagers.first()));
    QVERIFY(packagerArgs.contains("-server_domain"));
    QVERIFY2(!holdsSecret(watchArgs), watchArgs.constData());
    QVERIFY2(!holdsSecret(packagerArgs), packagerArgs.constData());
    QVERIFY(!packagerEnvironment.isEmpty());
    QVERIFY(!holdsSecret(packagerEnvironment));
    // Stopped by a crash in the middle of its work: whatever it leaves holds
    // nothing either.
    QCOMPARE(::kill(pid_t(watch.processId()), SIGSEGV), 0);
    QVERIFY(watch.waitForFinished(kWaitMs));
    QCOMPARE(watch.exitStatus(), QProcess::CrashExit);
    everything += watch.readAllStandardOutput() + watch.readAllStandardError();
    QVERIFY(QFile::remove(hold)); // the packager it left behind ends

    // 3. encrypt with the string in KORVANE_AUTH_STRING: the packager, an
    // outside program, does not inherit it.
    QProcessEnvironment withVariable = base;
    withVariable.insert("KORVANE_AUTH_STRING", kSecret);
    QProcessEnvironment heldWithVariable = withVariable;
    heldWithVariable.insert("KORVANE_STANDIN_HOLD", hold);
    QVERIFY(writeFile(hold, "held"));
    QProcess encrypt;
    encrypt.setProcessEnvironment(heldWithVariable);
    encrypt.start(KORVANE_BATCH_EXECUTABLE, {"encrypt", "--profile", "7", "--input", watched(), "--output", output(),
                                             "--email", m_account.email});
    QVERIFY(encrypt.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!(packagers = childProcesses("mp4encrypt", encrypt.processId())).isEmpty(), kWaitMs);
    const QByteArray inherited = readFile(QStringLiteral("/proc/%1/environ").arg(packagers.first()));
    QVERIFY(!inherited.isEmpty());
    QVERIFY2(!holdsSecret(inherited), "the packager inherited the authentication string");
    QVERIFY(!holdsSecret(readFile(QStringLiteral("/proc/%1/cmdline").arg(packagers.first()))));
    QVERIFY(QFile::remove(hold));
    QVERIFY(encrypt.waitForFinished(kWaitMs));
    QCOMPARE(encrypt.exitCode(), 0);
    everything += encrypt.readAllStandardOutput() + encrypt.readAllStandardError();

    // 4. A packager that crashes: its failure text and the tool's lines.
    QProcessEnvironment crashing = withVariable;
    crashing.insert("KORVANE_STANDIN_SIGNAL", "11");
    const CliRun crashed = runCli(encryptArguments(), crashing);
    QCOMPARE(crashed.exitCode, 1);
    everything += crashed.out.join('\n').toUtf8() + crashed.err.join('\n').toUtf8();

    QVERIFY(everything.contains("✅ Login successful"));
    QVERIFY2(!holdsSecret(everything), everything.constData());
    QCOMPARE(filesHolding(home(), kSecret), QStringList{}); // settings and the processing log
    QVERIFY(QFile::exists(home() + "/FileProcessLogDB.db"));
    QCOMPARE(filesHolding(output(), kSecret), QStringList{});
    // The double did get it, inside the envelopes: it was sent where it belongs.
    QVERIFY(!m_double->requests("WebServiceLogin").isEmpty());
    for (const ReceivedRequest &request : m_double->requests()) {
        QVERIFY(request.body.contains(kSecret.toUtf8()));
        for (const auto &[name, value] : request.headers)
            QVERIFY2(!holdsSecret(value), name.constData());
        QVERIFY(!holdsSecret(request.path));
    }
}

void TestSecurity::everyRequestVerifiesTheCertificate_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("chinese");
    for (const auto &[name, operation] : operations()) {
        Q_UNUSED(operation);
        QTest::addRow("%s, international host", qPrintable(name)) << name << false;
        QTest::addRow("%s, China host", qPrintable(name)) << name << true;
    }
}

void TestSecurity::everyRequestVerifiesTheCertificate()
{
    QFETCH(QString, operation);
    QFETCH(bool, chinese);
    DoubleOptions options;
    options.untrustedCertificate = true;
    LicenceServiceDouble untrusted(m_account, options);
    QVERIFY(untrusted.start());
    untrusted.applyToEnvironment();
    auto restore = qScopeGuard([this] { m_double->applyToEnvironment(); });

    Operation start;
    for (const auto &[name, op] : operations()) {
        if (name == operation)
            start = op;
    }
    User user = m_user;
    user.isChineseVersion = chinese;
    DiagnosticCapture capture;
    const auto delivered =
        callAndWait([&](SoapCompletion completion) { start(user, QStringLiteral("7"), std::move(completion)); });
    QVERIFY(delivered.has_value());
    QVERIFY(!delivered->has_value());
    QVERIFY(untrusted.requests().isEmpty()); // refused at the handshake: not a byte of the envelope went out
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains("请求失败: "), qPrintable(capture.lines().first()));
}

void TestSecurity::everyCommandRefusesAnUntrustedService_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("sign-in") << QStringList{"sign-in", "--email", "admin@korvane.example"};
    QTest::newRow("profiles") << QStringList{"profiles", "--email", "admin@korvane.example"};
    QTest::newRow("rights") << QStringList{"rights", "--email", "admin@korvane.example"};
    QTest::newRow("encrypt") << QStringList{
        "encrypt", "--profile", "7", "--input", "{W}", "--output", "{O}", "--email", "admin@korvane.example"};
    QTest::newRow("watch") << QStringList{
        "watch", "--watch", "{W}", "--output", "{O}", "--email", "admin@korvane.example"};
}

void TestSecurity::everyCommandRefusesAnUntrustedService()
{
    QFETCH(QStringList, arguments);
    QVERIFY(writeFile(watched() + "/12_A/a.mp4", "film"));
    DoubleOptions options;
    options.untrustedCertificate = true;
    LicenceServiceDouble untrusted(m_account, options);
    QVERIFY(untrusted.start());
    untrusted.applyToEnvironment();
    auto restore = qScopeGuard([this] { m_double->applyToEnvironment(); });
    for (QString &argument : arguments) {
        argument.replace("{W}", watched());
        argument.replace("{O}", output());
    }
    const CliRun run = runCli(arguments, cliEnvironment(home(), m_account.authString));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out.size(), 2);
    QVERIFY2(run.out.first().startsWith("请求失败: "), qPrintable(run.out.first()));
    QCOMPARE(run.out.last(), QStringLiteral("❌ Login failed or parsing failed"));
    QVERIFY(untrusted.requests().isEmpty());
    QCOMPARE(treeOf(output()), QStringList{});
}

namespace {

// A program of the tool that holds the authentication string, kept running
// until finish(): korvane-batch encrypt with it in KORVANE_AUTH_STRING, its
// packager held, or the desktop application started with that variable set.
class SecretHolder
{
public:
    SecretHolder(bool desktop, QString hold)
        : m_desktop(desktop)
        , m_hold(std::move(hold))
    {
    }
    ~SecretHolder() { QFile::remove(m_hold); }

    QProcess &process() { return m_process; }

    // Starts it and waits until it is well past its start: korvane-batch
    // encrypt runs its packager; the desktop application catches SIGTERM,
    // which it sets up once its window is there.
    bool start(QProcessEnvironment environment, const QStringList &encryptArguments)
    {
        if (!writeFile(m_hold, "held"))
            return false;
        environment.insert("KORVANE_STANDIN_HOLD", m_hold);
        m_process.setProcessEnvironment(environment);
#ifdef KORVANE_EXECUTABLE
        if (m_desktop)
            m_process.start(QStringLiteral(KORVANE_EXECUTABLE), {});
        else
#endif
            m_process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), encryptArguments);
        if (!m_process.waitForStarted())
            return false;
        return QTest::qWaitFor(
            [&] {
                if (m_process.state() != QProcess::Running)
                    return false;
                return m_desktop ? catchesSignal(m_process.processId(), SIGTERM)
                                 : !childProcesses("mp4encrypt", m_process.processId()).isEmpty();
            },
            kWaitMs);
    }

    // The held packager lets go, or the desktop application is asked to quit;
    // true once it has ended normally.
    bool finish()
    {
        if (m_desktop)
            ::kill(pid_t(m_process.processId()), SIGTERM);
        else
            QFile::remove(m_hold);
        return m_process.waitForFinished(kWaitMs) && m_process.exitStatus() == QProcess::NormalExit;
    }

private:
    bool m_desktop;
    QString m_hold;
    QProcess m_process;
};

} // namespace

void TestSecurity::runningProgramsKeepOthersOutOfTheirMemory_data()
{
    QTest::addColumn<bool>("desktop");
    QTest::newRow("korvane-batch encrypt, while its packager runs") << false;
#ifdef KORVANE_EXECUTABLE
    QTest::newRow("korvane, with its window open") << true;
#endif
}

// Another program of the same user (a debugger, a crash reporter, anything
// the user runs) cannot look into the memory of a running program that holds
// the authentication string, and no core dump holds it.
void TestSecurity::runningProgramsKeepOthersOutOfTheirMemory()
{
    QFETCH(bool, desktop);
    QVERIFY(writeFile(watched() + "/a.mp4", "film"));

    // A program of the same user without special rights, which the probe
    // must be able to look into: it shows that a refusal below comes from the
    // program itself.
    QProcess plain;
    startWithoutCapabilities(plain);
    plain.start(QStringLiteral("cat"), {});
    QVERIFY(plain.waitForStarted());
    const auto endPlain = qScopeGuard([&plain] {
        plain.closeWriteChannel();
        plain.waitForFinished(kWaitMs);
    });
    if (openAsPlainUser(plain.processId(), "environ") != 0)
        QSKIP("the programs this test starts keep rights that a program without them may not look past");

    SecretHolder program(desktop, m_dir->filePath("hold"));
    startWithoutCapabilities(program.process());
    QVERIFY(program.start(cliEnvironment(home(), kSecret), encryptArguments()));

    QCOMPARE(openAsPlainUser(program.process().processId(), "environ"), EACCES);
    QCOMPARE(openAsPlainUser(program.process().processId(), "mem"), EACCES);
    QVERIFY(program.finish());
}

void TestSecurity::authenticationStringLeavesTheEnvironment_data()
{
    QTest::addColumn<bool>("desktop");
    QTest::newRow("korvane-batch encrypt and its packager") << false;
#ifdef KORVANE_EXECUTABLE
    QTest::newRow("korvane, which does not use the variable") << true;
#endif
}

// Given in KORVANE_AUTH_STRING, the string is wiped from the environment
// block the program started with (what /proc/PID/environ shows while it
// runs), and the packager, an outside program, finds no such variable.
void TestSecurity::authenticationStringLeavesTheEnvironment()
{
    QFETCH(bool, desktop);
    QVERIFY(writeFile(watched() + "/a.mp4", "film"));
    const QString record = m_dir->filePath("auth-variable");
    QProcessEnvironment environment = cliEnvironment(home(), kSecret);
    environment.insert("KORVANE_STANDIN_RECORD_AUTH", record);
    SecretHolder program(desktop, m_dir->filePath("hold"));
    QVERIFY(program.start(environment, encryptArguments()));

    const QByteArray block = readFile(QStringLiteral("/proc/%1/environ").arg(program.process().processId()));
    if (block.isEmpty()) {
        program.finish();
        QSKIP("this test may not read the environment of a program that is not dumpable (no CAP_SYS_PTRACE)");
    }
    // The right block: the one the test gave.
    QVERIFY(block.split('\0').contains("HOME=" + QFile::encodeName(home())));
    QVERIFY2(!holdsSecret(block), "the environment block still holds the authentication string");

    QVERIFY(program.finish());
    if (!desktop) {
        QCOMPARE(program.process().exitCode(), 0);
        QCOMPARE(readFile(record), QByteArray("unset\n"));
    }
}

void TestSecurity::newProcessingLogIsPrivate_data()
{
    QTest::addColumn<bool>("byWatch");     // else AutoEncryptionState::prepareDatabase in this process
    QTest::addColumn<int>("existingMode"); // -1: no file yet
    QTest::addColumn<int>("expectedMode");
    QTest::newRow("made by prepareDatabase") << false << -1 << 0600;
    QTest::newRow("made by a first korvane-batch watch") << true << -1 << 0600;
    QTest::newRow("an existing log keeps its mode, prepareDatabase") << false << 0644 << 0644;
    QTest::newRow("an existing log keeps its mode, korvane-batch watch") << true << 0640 << 0640;
}

// The processing log lists every file and folder worked on: a new one is
// readable by its owner only, whatever the umask; one that is already there
// keeps the mode it has.
void TestSecurity::newProcessingLogIsPrivate()
{
    QFETCH(bool, byWatch);
    QFETCH(int, existingMode);
    QFETCH(int, expectedMode);
    const mode_t previousMask = ::umask(022);
    const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });
    const QString log = byWatch ? home() + "/FileProcessLogDB.db" : dbPath();
    const QByteArray nativeLog = QFile::encodeName(log);
    if (existingMode >= 0) {
        QVERIFY(writeFile(log, QByteArray())); // an empty file is an empty database
        QCOMPARE(::chmod(nativeLog.constData(), mode_t(existingMode)), 0);
    }

    if (byWatch) {
        QProcess watch;
        watch.setProcessEnvironment(cliEnvironment(home(), kSecret));
        watch.start(KORVANE_BATCH_EXECUTABLE,
                    {"watch", "--watch", watched(), "--output", output(), "--email", m_account.email});
        QVERIFY(watch.waitForStarted());
        // Its tables are in the log, and it stops on SIGTERM, once it is
        // ready for the first pass.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log).size() > 0 && catchesSignal(watch.processId(), SIGTERM), kWaitMs);
        QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
        QVERIFY(watch.waitForFinished(kWaitMs));
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
    } else {
        AutoEncryptionState state(m_user, openProcessLog(log));
        state.prepareDatabase();
        QVERIFY(QFileInfo(log).size() > 0);
    }
    struct stat st = {};
    QCOMPARE(::stat(nativeLog.constData(), &st), 0);
    QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(expectedMode, 8));
}

void TestSecurity::signalAtThePromptTurnsEchoBackOn_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("typedInterrupt"); // else sent with kill()
    QTest::addColumn<QByteArray>("typedBefore");
    QTest::newRow("Ctrl+C typed at the prompt") << int(SIGINT) << true << QByteArray();
    QTest::newRow("SIGINT") << int(SIGINT) << false << QByteArray();
    QTest::newRow("SIGTERM after part of the string was typed") << int(SIGTERM) << false << QByteArray("half-typ");
    QTest::newRow("SIGHUP") << int(SIGHUP) << false << QByteArray();
}

// A signal while korvane-batch asks for the string on the terminal, typing
// not echoed: the terminal echoes again afterwards, and the program ends the
// way that signal ends it (a shell sees 128 + the signal's number).
void TestSecurity::signalAtThePromptTurnsEchoBackOn()
{
    QFETCH(int, signal);
    QFETCH(bool, typedInterrupt);
    QFETCH(QByteArray, typedBefore);
    PseudoTerminal terminal;
    QVERIFY(terminal.isOpen());
    const std::optional<termios> before = terminal.settings();
    QVERIFY(before);
    QVERIFY(before->c_lflag & ECHO);
    QVERIFY(before->c_lflag & ISIG);

    QProcessEnvironment environment = cliEnvironment(home(), QString());
    environment.remove("KORVANE_AUTH_STRING");
    QProcess signIn;
    signIn.setProcessEnvironment(environment);
    terminal.attach(signIn);
    signIn.start(KORVANE_BATCH_EXECUTABLE, {"sign-in", "--email", m_account.email});
    QVERIFY(signIn.waitForStarted());
    QVERIFY(terminal.waitFor("Authentication string: ", kWaitMs));
    const std::optional<termios> asking = terminal.settings();
    QVERIFY(asking);
    QVERIFY(!(asking->c_lflag & ECHO));

    if (!typedBefore.isEmpty())
        QVERIFY(terminal.type(typedBefore));
    if (typedInterrupt)
        QVERIFY(terminal.type(QByteArray(1, char(before->c_cc[VINTR]))));
    else
        QCOMPARE(::kill(pid_t(signIn.processId()), signal), 0);
    QVERIFY(signIn.waitForFinished(kWaitMs));
    QCOMPARE(signIn.exitStatus(), QProcess::CrashExit);
    QCOMPARE(signIn.exitCode(), signal);

    const std::optional<termios> after = terminal.settings();
    QVERIFY(after);
    QVERIFY2(after->c_lflag & ECHO, "the terminal was left without echo");
    QCOMPARE(after->c_lflag, before->c_lflag);
    QVERIFY(m_double->requests("WebServiceLogin").isEmpty());
}

void TestSecurity::controlCharactersFromOutsideReachTheTerminalShown_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("name");    // of the one file, below {W}/12_A
    QTest::addColumn<QString>("message"); // the packager's, which then fails; none: it succeeds
    // Lines (or, ending in "…", beginnings of lines) that standard output and
    // standard error must hold; {W} and {O} are the watched and output folders.
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");

    const QString colour = QStringLiteral("a\x1b[31mred\x1b[0m.mp4");
    const QString colourShown = QStringLiteral("a\\x1b[31mred\\x1b[0m");
    const QString title = QStringLiteral("\x1b]0;owned\x07\x1b[2Jrefused\n");
    const QString titleShown = QStringLiteral("\\x1b]0;owned\\x07\\x1b[2Jrefused");
    QTest::newRow("encrypt: escape sequence in a file name")
        << "encrypt" << colour << ""
        << QStringList{"Input: {W}/12_A/" + colourShown + ".mp4",
                       "Output: {O}/7_watched/12_A/" + colourShown + "_P.mp4",
                       "✅ Encryption completed: {W}/12_A/" + colourShown + ".mp4"}
        << QStringList{"[1/1] completed 12_A/" + colourShown + ".mp4"};
    QTest::newRow("encrypt: escape sequences in the packager's output")
        << "encrypt"
        << "a.mp4" << title << QStringList{"❌ Encryption failed: " + titleShown}
        << QStringList{"[1/1] failed 12_A/a.mp4: " + titleShown};
    QTest::newRow("encrypt: C1 control character in a file name")
        << "encrypt" << QStringLiteral("b\u009b31m.mp4") << ""
        << QStringList{"✅ Encryption completed: {W}/12_A/b\\x9b31m.mp4"}
        << QStringList{"[1/1] completed 12_A/b\\x9b31m.mp4"};
    QTest::newRow("watch: escape sequence in a file name")
        << "watch" << colour << ""
        << QStringList{"✅ File processing record added successfully: " + colourShown + ".mp4"}
        << QStringList{"processing {W}/12_A/" + colourShown + ".mp4",
                       "completed {W}/12_A/" + colourShown + ".mp4 -> {O}/…"};
    QTest::newRow("watch: escape sequences in the packager's output")
        << "watch"
        << "a.mp4" << title << QStringList{"Encryption failed: " + titleShown}
        << QStringList{"failed {W}/12_A/a.mp4: " + titleShown};
}

// File names and what the packager writes come from outside: korvane-batch
// writes their control characters as \xNN, so that none of their escape
// sequences reaches the terminal (a title, a cleared screen, colours).
void TestSecurity::controlCharactersFromOutsideReachTheTerminalShown()
{
    QFETCH(QString, command);
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);

    QVERIFY(writeFile(watched() + "/12_A/" + name, "film"));
    QStringList faults;
    if (!message.isEmpty())
        faults << "KORVANE_STANDIN_MESSAGE=" + message << "KORVANE_STANDIN_EXIT=1";
    const QProcessEnvironment environment = cliEnvironment(home(), m_account.authString, faults);
    QByteArray outBytes, errBytes;
    if (command == "encrypt") {
        QProcess encrypt;
        encrypt.setProcessEnvironment(environment);
        encrypt.start(KORVANE_BATCH_EXECUTABLE, {"encrypt", "--profile", "7", "--input", watched(), "--output",
                                                 output(), "--email", m_account.email});
        QVERIFY(encrypt.waitForFinished(kWaitMs));
        QCOMPARE(encrypt.exitCode(), message.isEmpty() ? 0 : 1);
        outBytes = encrypt.readAllStandardOutput();
        errBytes = encrypt.readAllStandardError();
    } else {
        QProcess watch;
        watch.setProcessEnvironment(environment);
        watch.start(KORVANE_BATCH_EXECUTABLE,
                    {"watch", "--watch", watched(), "--output", output(), "--email", m_account.email});
        QVERIFY(watch.waitForStarted(kWaitMs));
        const QByteArray ended = message.isEmpty() ? "\ncompleted " : "\nfailed ";
        QTRY_VERIFY_WITH_TIMEOUT((errBytes += watch.readAllStandardError()).contains(ended), kWaitMs);
        QCOMPARE(::kill(pid_t(watch.processId()), SIGTERM), 0);
        QVERIFY(watch.waitForFinished(kWaitMs));
        outBytes = watch.readAllStandardOutput();
        errBytes += watch.readAllStandardError();
    }

    for (const QByteArray &bytes : {outBytes, errBytes}) {
        const QString text = QString::fromUtf8(bytes);
        const auto control = std::find_if(text.cbegin(), text.cend(), [](QChar c) {
            return (c.unicode() < 0x20 && c != u'\n' && c != u'\t') || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
        });
        QVERIFY2(control == text.cend(), qPrintable(QString(text).replace(QChar(0x1b), QStringLiteral("<ESC>"))));
    }
    const auto holds = [&](const QByteArray &bytes, QString pattern) {
        pattern.replace("{W}", watched()).replace("{O}", output());
        const QStringList lines = outputLines(bytes);
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&](const QString &line) { return lineMatches(line, pattern); });
    };
    for (const QString &pattern : std::as_const(out))
        QVERIFY2(holds(outBytes, pattern), qPrintable(pattern + "\nnot in\n" + QString::fromUtf8(outBytes)));
    for (const QString &pattern : std::as_const(err))
        QVERIFY2(holds(errBytes, pattern), qPrintable(pattern + "\nnot in\n" + QString::fromUtf8(errBytes)));
}

KORVANE_RELIABILITY_MAIN(TestSecurity)
#include "tst_security.moc"

// Security checks over the whole system, what goes to and comes from the
// licence service: values that try to break out of the SOAP envelope reach
// the service escaped; no service reply or profile ID runs a command or
// leads a write outside the output folder; every request and every command
// verifies the service's certificate.

#include "AutoEncryptionState.h"
#include "LicenceServiceDouble.h"
#include "SecurityFixture.h"
#include "ServiceOperations.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QXmlStreamReader>

#include <functional>
#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Starts an operation and waits for its completion (which runs on the
// network thread); absent also when it never came.
std::optional<OptionalText> callAndWait(const std::function<void(SoapCompletion)> &start)
{
    // Both are shared with the completion rather than captured by reference: after a timeout this
    // function has returned, and a completion that comes late must still find a live semaphore and
    // result to write to.
    auto done = std::make_shared<QSemaphore>();
    auto result = std::make_shared<OptionalText>();
    // The text is stored before the semaphore is released, and the waiting thread reads it only
    // after acquiring. That order is what makes the hand-over between the two threads sound; do
    // not swap the two steps.
    start([done, result](OptionalText text) {
        *result = std::move(text);
        done->release();
    });
    // Two layers of absence reach the caller: the outer one is empty when 60 seconds pass without
    // a completion, the inner one when the completion came but carried no text. Tests check them
    // separately.
    if (!done->tryAcquire(1, 60000))
        return std::nullopt;
    return *result;
}

// The six operations, each started for `user` with `value` where the
// operation takes a text of its own.
using Operation = std::function<void(const User &, const QString &, SoapCompletion)>;
// The table behind both the row tables and the tests. Each name serves three purposes: it labels
// the rows, finds the function to start, and is the name by which the double's requests and the
// envelope's operation element are compared. A name that differs from the one in the envelope
// makes those checks fail.
const QList<std::pair<QString, Operation>> &operations()
{
    // Built on the first call and kept for the whole run, so the returned reference and the
    // entries that callers loop over stay valid.
    static const QList<std::pair<QString, Operation>> list = {
        {"WebServiceLogin",
         [](const User &u, const QString &, SoapCompletion c) {
             // This operation takes the user's fields one by one, so the break-out values for the
             // email and the authentication string reach it through the User; the text argument is
             // ignored here.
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

// What a test needs to know about an envelope after a real XML parser has read it: its structure
// and its decoded texts. Comparing decoded texts proves the escaping without fixing which escape
// was used.
struct ParsedEnvelope
{
    QString error;                 // empty when well-formed
    QStringList elements;          // every element's local name, in document order
    QHash<QString, QString> texts; // the text of each element without child elements
};

// Walks the document once, with a stack of open elements. For <a><b>t</b></a> it records the
// elements a and b, and the text t for b only, since a has a child. If an element name occurs
// twice, the later text replaces the earlier one, so callers that care also check the count.
ParsedEnvelope parseEnvelope(const QByteArray &body)
{
    ParsedEnvelope parsed;
    QXmlStreamReader reader(body);
    QStringList open;
    QString text;
    // Tells, when an element closes, whether it had children. A start tag clears it; an end tag
    // sets it, because the element around the one just closed now has a child.
    bool hasChildren = false;
    // The reader also counts as being at its end after an error, so a malformed body ends the loop
    // instead of spinning in it; elements then holds what came before the error.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            parsed.elements << reader.name().toString();
            open << reader.name().toString();
            text.clear();
            hasChildren = false;
        } else if (reader.isCharacters()) {
            // Appended, not assigned: the reader may hand over one element's text in several
            // pieces, for instance around a CDATA section.
            text += reader.text();
        } else if (reader.isEndElement()) {
            if (!hasChildren)
                parsed.texts.insert(open.last(), text);
            // The stack cannot be empty here: the reader reports an end element only for a
            // matching start, and treats a mismatch as an error.
            open.removeLast();
            hasChildren = true;
            text.clear();
        }
    }
    if (reader.hasError())
        parsed.error = reader.errorString();
    return parsed;
}

} // namespace

// QObject has to stay the first base class, as moc requires. QTest runs init() and cleanup()
// around each row, so every row gets its own start and end, while initTestCase() runs once.
class TestSecurityService
    : public QObject
    , private SecurityFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { startSecurityService(); }
    void init() { startSecurityRow(); }
    void cleanup() { endRow(); }

    void breakOutValuesReachTheServiceEscaped_data();
    void breakOutValuesReachTheServiceEscaped();
    void folderNameReachesTheServiceUnchanged();
    void serviceRepliesCannotLeadOutsideTheOutputFolder_data();
    void serviceRepliesCannotLeadOutsideTheOutputFolder();
    void profileIdCannotLeadOutsideTheOutputFolder_data();
    void profileIdCannotLeadOutsideTheOutputFolder();
    void everyRequestVerifiesTheCertificate_data();
    void everyRequestVerifiesTheCertificate();
    void everyCommandRefusesAnUntrustedService_data();
    void everyCommandRefusesAnUntrustedService();
};

// Six values, each tried in the email of all six operations and in three fields of particular
// operations: 6 × (6 + 3) = 54 rows.
void TestSecurityService::breakOutValuesReachTheServiceEscaped_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("asEmail"); // else as the operation's own value (or the auth string)

    // Some values would add an element x if they went in raw. Others are already escaped and must
    // be escaped again: a plain "&amp;" has to travel as "&amp;amp;", or the service would read
    // just "&".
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

void TestSecurityService::breakOutValuesReachTheServiceEscaped()
{
    QFETCH(QString, operation);
    QFETCH(QString, element);
    QFETCH(QString, value);
    QFETCH(bool, asEmail);

    // A copy, so that the hostile email or authentication string does not stay in the fixture's
    // user.
    User user = m_user;
    if (asEmail)
        user.adminemail = value;
    else if (element == "WebServiceAuthStr")
        user.webServiceCode = value;
    // Stays empty if no operation has the row's name; the check after the loop then fails the row
    // before an empty function is called.
    Operation start;
    for (const auto &[name, op] : operations()) {
        if (name == operation)
            start = op;
    }
    QVERIFY(start);
    // When the email carries the hostile value, the operation's own text is a harmless 12, so only
    // one field is under test at a time.
    const auto delivered = callAndWait(
        [&](SoapCompletion completion) { start(user, asEmail ? QStringLiteral("12") : value, std::move(completion)); });
    QVERIFY(delivered.has_value()); // a result or absent, but a completion
    const QList<ReceivedRequest> received = m_double->requests(operation);
    QCOMPARE(received.size(), 1);

    const ParsedEnvelope parsed = parseEnvelope(received.first().body);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error + "\n" + received.first().body));
    // A value that broke out of its element would show up here as an element of its own.
    QVERIFY2(!parsed.elements.contains("x"), received.first().body.constData());
    // Needed beside the text comparison below, which sees only the last element of that name: a
    // second, injected one would go unnoticed there.
    QCOMPARE(parsed.elements.count(element), 1);
    QCOMPARE(parsed.texts.value(element), value);
    // The envelope is the one fixed shape: nothing but the template's elements.
    QCOMPARE(parsed.elements.mid(0, 3), (QStringList{"Envelope", "Body", operation}));
}

// The folder name of a watched sub-folder is sent as the profile's name,
// escaped in the envelope and unchanged at the service.
void TestSecurityService::folderNameReachesTheServiceUnchanged()
{
    // A folder name cannot hold "/", so no closing tag: the rest of the kit.
    const QString name = QStringLiteral("12_<x y='1'>]]>&amp;&#60;\"' <![CDATA[ $(touch pwned)");
    // The part before the underscore becomes the product ID, as the check on YourProductID below
    // shows; the profile name is the whole folder name, prefix included.
    QVERIFY(writeFile(watched() + u'/' + name + "/a.mp4", "film"));
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    state.prepareDatabase();
    aimAtRow(state);
    runPass(state);
    runPass(state);

    const QList<ReceivedRequest> received = m_double->requests("AddLicenseProfile");
    // Two passes, one request: the second pass must not create the profile again.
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

// The rows with a slash in the licence ID are expected to fail, those without one to encrypt.
void TestSecurityService::serviceRepliesCannotLeadOutsideTheOutputFolder_data()
{
    QTest::addColumn<QString>("licenseId"); // AddLicenseProfile's reply
    QTest::addColumn<QString>("parameter"); // GetPackagerEncryptedParams' reply
    QTest::addColumn<bool>("encrypted");

    // The output folder is work/out in the temporary folder, so work/out/../../escape_12_A would
    // be escape_12_A at its top, which the test looks for.
    QTest::newRow("licence ID climbing out with ../") << "../../escape"
                                                      << "P1" << false;
    // @TEMP@: this test's temporary folder.
    QTest::newRow("licence ID that is an absolute path") << QString("@TEMP@/korvane-escape") << "P2" << false;
    QTest::newRow("licence ID with a slash inside") << "12/../../../escape"
                                                    << "P3" << false;
    QTest::newRow("licence ID with shell text") << "$(touch pwned);touch pwned;`touch pwned`"
                                                << "P4" << true;
    // Accepted although it is made of dots: the source folder's name is appended, and ".._12_A" is
    // an ordinary name, not a step up.
    QTest::newRow("licence ID of dots") << ".."
                                        << "P5" << true;
    QTest::newRow("parameter with shell text and ../") << "4711"
                                                       << "$(touch pwned); ../../x `touch pwned` | touch pwned" << true;
    QTest::newRow("parameter that looks like options") << "4712"
                                                       << "-input_file_utf8_base64_encoded Lw==" << true;
}

void TestSecurityService::serviceRepliesCannotLeadOutsideTheOutputFolder()
{
    QFETCH(QString, licenseId);
    QFETCH(QString, parameter);
    QFETCH(bool, encrypted);
    // Filled in here because QTest builds the row table before init() runs for the row.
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

    // Taken after the source file is written and before the processing log is opened, so that what
    // the passes create counts as new.
    const QStringList before = treeOf(m_dir->path());
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    aimAtRow(state);
    // Set up before the passes so that it catches the message about the refused folder.
    DiagnosticCapture capture;
    state.prepareDatabase();
    runPass(state);
    runPass(state);

    QCOMPARE(state.files().size(), 1);
    const FileItem &item = state.files().first();
    if (encrypted) {
        QCOMPARE(item.status, FileStatus::completed);
        // The bytes written at the top must come back when decrypting with the full parameter
        // text, shell text and option look-alikes included.
        QCOMPARE(decryptWithStandin(parameter, item.outputPath), std::optional<QByteArray>("film"));
    } else {
        QCOMPARE(item.status, FileStatus::failed);
        const QString reason = QStringLiteral("the licence ID “%1” cannot be part of a folder name").arg(licenseId);
        // The same reason appears under two different prefixes: this one on the file's entry, the
        // other in the diagnostics.
        QCOMPARE(item.errorMessage, "Failed to create directory: " + reason);
        QVERIFY(capture.contains("Failed to create output directory: " + reason));
        QVERIFY(!QFile::exists(QDir::cleanPath(output() + u'/' + licenseId + "_12_A")));
    }
    // Whatever changed lies in the output folder or is the processing log.
    QStringList changed;
    for (const QString &path : treeOf(m_dir->path())) {
        // Matched by prefix, so files whose names begin with the log's name, such as a journal
        // beside it, are allowed too.
        if (!before.contains(path) && !path.startsWith("work/out/") && path != "work/out"
            && !path.startsWith("work/FileProcessLogDB.db"))
            changed << path;
    }
    QCOMPARE(changed, QStringList{});
    QVERIFY(!QFile::exists(m_dir->filePath("korvane-escape_12_A")));
    QVERIFY(!QFile::exists(m_dir->filePath("escape_12_A")));
    // Compares the last path component exactly, since an encrypted row's folder may rightly
    // contain the word, as in "$(touch pwned);…_12_A". Only a file made by running the text is
    // called just that.
    for (const QString &path : treeOf(m_dir->path()))
        QVERIFY2(path.section(u'/', -1) != "pwned", qPrintable(path));
}

void TestSecurityService::profileIdCannotLeadOutsideTheOutputFolder_data()
{
    QTest::addColumn<QString>("profileId");
    QTest::newRow("../") << "../../escape";
    QTest::newRow("absolute path") << "@TEMP@/korvane-escape"; // @TEMP@: this test's temporary folder
    QTest::newRow("shell text") << "$(touch pwned);touch pwned";
}

// The licence profile ID of a manual batch comes from the service's
// catalogue or the command line and names the profile folder.
void TestSecurityService::profileIdCannotLeadOutsideTheOutputFolder()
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
    // Both path rows contain a slash and must be refused; the shell text has none and is a legal
    // folder name, used literally.
    if (profileId.contains(u'/')) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.contains(
            QStringLiteral("❌ Failed to create output subfolder: the licence profile ID “%1” cannot be part of a "
                           "folder name")
                .arg(profileId)));
        // The refusal comes before anything is created, so the output folder stays empty.
        QCOMPARE(treeOf(output()), QStringList{});
    } else {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(treeOf(output()), (QStringList{profileId + "_watched", profileId + "_watched/a_P.mp4"}));
    }
    QVERIFY(!QFile::exists(m_dir->filePath("korvane-escape_watched")));
    QVERIFY(!QFile::exists(m_dir->filePath("escape_watched")));
    // An ID of ../../escape would lead from work/out to this level, so nothing may stand beside
    // work.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"work"});
    for (const QString &path : treeOf(m_dir->path()))
        QVERIFY2(path.section(u'/', -1) != "pwned", qPrintable(path));
}

void TestSecurityService::everyRequestVerifiesTheCertificate_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("chinese");
    for (const auto &[name, operation] : operations()) {
        Q_UNUSED(operation);
        QTest::addRow("%s, international host", qPrintable(name)) << name << false;
        QTest::addRow("%s, China host", qPrintable(name)) << name << true;
    }
}

void TestSecurityService::everyRequestVerifiesTheCertificate()
{
    QFETCH(QString, operation);
    QFETCH(bool, chinese);
    DoubleOptions options;
    options.untrustedCertificate = true;
    LicenceServiceDouble untrusted(m_account, options);
    QVERIFY(untrusted.start());
    untrusted.applyToEnvironment();
    // The guard is declared after the untrusted double, so it runs first on every way out, a
    // failed check included: the environment points back at the fixture's double before this one
    // is destroyed.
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
    // The outer value says that the completion came, the inner one, checked next, that it brought
    // no text: a refused certificate must end the call, not leave it hanging.
    QVERIFY(delivered.has_value());
    QVERIFY(!delivered->has_value());
    QVERIFY(untrusted.requests().isEmpty()); // refused at the handshake: not a byte of the envelope went out
    // Exactly one line: the failure is reported, and reported once.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines().first().contains("请求失败: "), qPrintable(capture.lines().first()));
}

// {W} and {O} stand for the row's watched and output folders, which the test fills in.
void TestSecurityService::everyCommandRefusesAnUntrustedService_data()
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

void TestSecurityService::everyCommandRefusesAnUntrustedService()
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
    // The same two lines for all five commands, the network failure and then the failed login:
    // each stops at signing in and never gets to its own work.
    QCOMPARE(run.out.size(), 2);
    QVERIFY2(run.out.first().startsWith("请求失败: "), qPrintable(run.out.first()));
    QCOMPARE(run.out.last(), QStringLiteral("❌ Login failed or parsing failed"));
    QVERIFY(untrusted.requests().isEmpty());
    QCOMPARE(treeOf(output()), QStringList{});
}

KORVANE_RELIABILITY_MAIN(TestSecurityService)
#include "tst_security_service.moc"

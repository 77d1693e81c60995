// korvane-batch sign-in, profiles and rights as a real child process against
// the licence-service double, with the real keyring for the saved sign-in.

#include "CredentialStore.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;

// Lets a ScriptedReply be a column of test data, where values are handled by their meta type. The
// macro has to stand outside any namespace, hence the full name.
Q_DECLARE_METATYPE(korvane::testing::ScriptedReply)

namespace {

const QString kEmail = QStringLiteral("admin@korvane.example");
// The blank, & and angle brackets have a meaning in XML, so a successful sign-in also shows that
// the string survives the request. The part s3cret is what the tests look for in output and
// settings to catch a leak.
const QString kCode = QStringLiteral("s3cret-Qx7 & <auth>");
// The ID is the accountId given to the double in initTestCase(). The line goes to standard output,
// or to standard error when --json is given.
const QByteArray kLoginLine = "✅ Login successful, return user ID: 1001\n";
// The names the executable keeps its saved sign-in under.
const QString kCliApplication = QStringLiteral("Korvane Batch Encryption Tool");
// Applied twice in run(), once to the start and once to the end of the child, so a single run can
// take up to two minutes before it is given up.
constexpr int kRunMs = 60000;

// Unlike the exit code, finished tells directly whether the child started, ended in time and did
// not crash. The output is collected even when it did not finish, if it started.
struct CliRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Expected messages are looked up through localized() by key, so the tests check which message is
// chosen and in which language rather than its wording.
QString text(const char *key, bool chinese)
{
    return localized(QString::fromLatin1(key), chinese);
}

} // namespace

// One double serves the whole run, while the home folder is new for each test and each data row.
// The saved sign-in is split between the two places the tests look at: settings files under the
// home, and the string itself in the keyring, which does not go away with the home.
class TestCliSignIn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void commands_data();
    void commands();
    void unreachableServiceFailsTheSignIn_data();
    void unreachableServiceFailsTheSignIn();
    void savedSignInServesLaterCommands();
    void savedRegionIsUsedUnlessChinaIsAsked();
    void authStringFile_data();
    void authStringFile();
    void authStringFromTheEnvironmentComesFirst();
    void credentialSourceIsCheckedToo_data();
    void credentialSourceIsCheckedToo();

private:
    // No value for auth leaves KORVANE_AUTH_STRING unset, while an empty string sets it to
    // nothing; the executable treats the two differently. The pairs in env are applied last and so
    // win over everything set before.
    CliRun run(const QStringList &args, const std::optional<QString> &auth = std::nullopt,
               const QByteArray &input = QByteArray(), const QList<std::pair<QString, QString>> &env = {});
    QByteArray settingsBytes() const;

    // Lives from initTestCase() to the end of the run. Its scripted replies and recorded requests
    // would carry over between tests if init() did not clear them.
    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_home;
};

// Sets up the account that the expected output of the other tests is built on: two profiles, 7 and
// 9, and one right, 3.
void TestCliSignIn::initTestCase()
{
    // Stops the whole run early with a clear cause when the executable was not built, instead of
    // failing each test at its start.
    QVERIFY(QFileInfo(QStringLiteral(KORVANE_BATCH_EXECUTABLE)).isExecutable());
    DoubleAccount account;
    account.email = kEmail;
    account.authString = kCode;
    account.accountId = QStringLiteral("1001");
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Basic")},
                        {QStringLiteral("9"), QStringLiteral("Premium")}};
    account.rights = {{QStringLiteral("3"), QStringLiteral("Play once")}};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    // The double's certificate names localhost too: the China region goes there.
    qputenv("KORVANE_CHINA_HOST", "localhost:" + QByteArray::number(m_double->port()));
}

// Runs before each data row too, so the request counts checked at the end of a row cover that row
// alone.
void TestCliSignIn::init()
{
    m_double->clearScripts();
    m_double->clearRequests();
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // A string left by an earlier test or an interrupted run would otherwise be found by a command
    // that expects no saved sign-in.
    CredentialStore(kCliApplication).remove(QStringLiteral("savedWebServiceCode"));
}

void TestCliSignIn::cleanupTestCase()
{
    // The last test may have left its string in the keyring, and no further init() comes to remove
    // it.
    CredentialStore(kCliApplication).remove(QStringLiteral("savedWebServiceCode"));
}

CliRun TestCliSignIn::run(const QStringList &args, const std::optional<QString> &auth, const QByteArray &input,
                          const QList<std::pair<QString, QString>> &env)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_home->path());
    // Set along with HOME because this variable takes precedence over HOME/.config: one inherited
    // from the user's session would lead the child to the real settings.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral(".config")));
    environment.remove(QStringLiteral("KORVANE_AUTH_STRING"));
    // The inherited value is removed first, so the variable is there only when a test asks for it.
    if (auth)
        environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), *auth);
    for (const auto &[name, value] : env)
        environment.insert(name, value);

    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KORVANE_BATCH_EXECUTABLE), args);
    CliRun result;
    if (!process.waitForStarted(kRunMs))
        return result;
    // With no input the child sees end of file right away. Closing the channel also marks the end
    // after a text without a line feed; QProcess still sends what was written before.
    process.write(input);
    process.closeWriteChannel();
    // The exit status is asked only after the child has ended. A crash counts as not finished,
    // since its exit code would mean nothing.
    result.finished = process.waitForFinished(kRunMs) && process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Joins the content of the files in .config and in its direct subfolders, without needing to know
// how the settings file is called. The folder lists come sorted by name, so two calls over
// unchanged files give equal bytes. With no folder there the result is empty.
QByteArray TestCliSignIn::settingsBytes() const
{
    QByteArray bytes;
    QDir dir(m_home->filePath(QStringLiteral(".config")));
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden)) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    for (const QString &sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir inner(dir.filePath(sub));
        for (const QFileInfo &info : inner.entryInfoList(QDir::Files)) {
            QFile file(info.filePath());
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll();
        }
    }
    return bytes;
}

// Exit codes in these rows follow one pattern: 0 for success, 1 for a sign-in or a listing that
// failed, and 2 for a command that could not be carried out as given. A row with an operation name
// makes the double answer that operation with the scripted reply instead of its usual one.
void TestCliSignIn::commands_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("auth"); // null: KORVANE_AUTH_STRING unset
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("scriptedOperation");
    QTest::addColumn<ScriptedReply>("scriptedReply");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // @HOME@ stands for the scratch home folder
    QTest::addColumn<QString>("err");

    const QString email = QStringLiteral("--email");
    const ScriptedReply none;
    // The strings on both streams are compared whole, so an extra diagnostic line fails a row just
    // as a missing one does.
    QTest::newRow("sign-in with KORVANE_AUTH_STRING") << QStringList{"sign-in", email, kEmail} << kCode << QByteArray()
                                                      << QString() << none << 0 << kLoginLine << QString();
    // The null QString leaves the variable unset, which is what makes the command turn to standard
    // input. The line feed ends the string and is not part of it.
    QTest::newRow("sign-in reads standard input")
        << QStringList{"sign-in", email, kEmail} << QString() << (kCode + u'\n').toUtf8() << QString() << none << 0
        << kLoginLine << QString();
    // The carriage return goes as well: left in place it would make the string a wrong one, and
    // the sign-in would fail.
    QTest::newRow("standard input with a carriage return")
        << QStringList{"sign-in", email, kEmail} << QString() << (kCode + "\r\n").toUtf8() << QString() << none << 0
        << kLoginLine << QString();
    QTest::newRow("--email=EMAIL form") << QStringList{"sign-in", "--email=" + kEmail} << kCode << QByteArray()
                                        << QString() << none << 0 << kLoginLine << QString();
    QTest::newRow("wrong string") << QStringList{"sign-in", email, kEmail} << "wrong" << QByteArray() << QString()
                                  << none << 1 << QByteArray() << text("account_or_code_incorrect", false) + u'\n';
    // The message is expected in Chinese here: --china chooses the language of the error as well
    // as the host.
    QTest::newRow("wrong string in the China region")
        << QStringList{"sign-in", "--china", email, kEmail} << "wrong" << QByteArray() << QString() << none << 1
        << QByteArray() << text("account_or_code_incorrect", true) + u'\n';
    QTest::newRow("unsupported account type") << QStringList{"profiles", email, kEmail} << kCode << QByteArray()
                                              << "WebServiceLogin" <<
        [] {
            // The sign-in itself is answered, with -2 in place of a user ID, so the command ends
            // before it asks for any profile.
            ScriptedReply r;
            r.resultText = QStringLiteral("-2");
            return r;
        }() << 1 << QByteArray() << text("account_type_not_supported", false) + u'\n';
    // The literal gives an empty but not null QString, so the variable is set to nothing. That
    // counts as a string given and found wanting, exit code 1, and standard input is not tried
    // instead.
    QTest::newRow("empty string from the environment")
        << QStringList{"sign-in", email, kEmail} << "" << QByteArray() << QString() << none << 1 << QByteArray()
        << text("please_enter_account_and_auth_string", false) + u'\n';
    // No terminal to type at and nothing given: where to put the string.
    const QString noString = QStringLiteral("korvane-batch: no authentication string for --email: set "
                                            "KORVANE_AUTH_STRING, or KORVANE_AUTH_STRING_FILE to a file only you "
                                            "can read (mode 0600), or type it at a terminal\n");
    // Compare the empty line further down: no input at all is a missing string and ends with 2,
    // while a single line feed is an empty string and ends with 1.
    QTest::newRow("nothing on standard input") << QStringList{"sign-in", email, kEmail} << QString() << QByteArray()
                                               << QString() << none << 2 << QByteArray() << noString;
    QTest::newRow("nothing on standard input for profiles")
        << QStringList{"profiles", email, kEmail} << QString() << QByteArray() << QString() << none << 2 << QByteArray()
        << noString;
    // An empty line is a string typed empty, as from the environment.
    QTest::newRow("an empty line on standard input")
        << QStringList{"sign-in", email, kEmail} << QString() << QByteArray("\n") << QString() << none << 1
        << QByteArray() << text("please_enter_account_and_auth_string", false) + u'\n';
    QTest::newRow("sign-in without --email") << QStringList{"sign-in"} << kCode << QByteArray() << QString() << none
                                             << 2 << QByteArray() << "korvane-batch: sign-in needs --email EMAIL\n";
    QTest::newRow("--email without a value") << QStringList{"profiles", email} << kCode << QByteArray() << QString()
                                             << none << 2 << QByteArray() << "korvane-batch: --email needs a value\n";
    QTest::newRow("unknown argument") << QStringList{"rights", "--bogus"} << kCode << QByteArray() << QString() << none
                                      << 2 << QByteArray() << "korvane-batch: unknown argument: --bogus\n";
    QTest::newRow("--remember belongs to sign-in only")
        << QStringList{"profiles", email, kEmail, "--remember"} << kCode << QByteArray() << QString() << none << 2
        << QByteArray() << "korvane-batch: unknown argument: --remember\n";
    QTest::newRow("profiles") << QStringList{"profiles", email, kEmail} << kCode << QByteArray() << QString() << none
                              << 0 << kLoginLine + "7 || Basic\n9 || Premium\n"
                              << QString();
    // This command also prints the path of the log in use, which lies directly in the scratch
    // home. The test puts the real path in place of @HOME@ just before comparing.
    QTest::newRow("rights") << QStringList{"rights", email, kEmail} << kCode << QByteArray() << QString() << none << 0
                            << kLoginLine + "Database Path: @HOME@/FileProcessLogDB.db\n3 || Play once\n"
                            << QString();
    // With --json standard output holds the JSON only; the diagnostics go to
    // standard error.
    QTest::newRow("profiles as JSON") << QStringList{"profiles", email, kEmail, "--json"} << kCode << QByteArray()
                                      << QString() << none << 0
                                      << QByteArray(R"([{"id":"7","name":"Basic"},{"id":"9","name":"Premium"}])"
                                                    "\n")
                                      << QString::fromUtf8(kLoginLine);
    // The result element's text is taken as it stands, entities included.
    QTest::newRow("rights as JSON keep every character as parsed")
        << QStringList{"rights", "--json", email, kEmail} << kCode << QByteArray() << "ListRightsAsString" <<
        [] {
            // Entries are parted by ;; and an ID from its name by ||. The first ID keeps its blank
            // and comes out as "3 ", while the blank at the very end of the reply is dropped after
            // 中文. The entity &amp; stays as five characters, and only quotes and backslashes are
            // escaped for JSON.
            ScriptedReply r;
            r.resultText = QStringLiteral("3 ||Play \"once\" \\ &amp; more;;12||中文 ");
            return r;
        }()
        << 0
        << QByteArray(R"([{"id":"3 ","name":"Play \"once\" \\ &amp; more"},{"id":"12","name":"中文"}])"
                      "\n")
        << QString::fromUtf8(kLoginLine + "Database Path: @HOME@/FileProcessLogDB.db\n");
    QTest::newRow("empty catalogue as JSON") << QStringList{"profiles", email, kEmail, "--json"} << kCode
                                             << QByteArray() << "ListLicenseProfilesAsString" <<
        [] {
            // The reply -1 stands for a catalogue without entries and is a success. As JSON that
            // is an empty array and not empty output, so a reader can still parse it.
            ScriptedReply r;
            r.resultText = QStringLiteral("-1");
            return r;
        }() << 0 << QByteArray("[]\n") << QString::fromUtf8(kLoginLine);
    QTest::newRow("empty catalogue prints no entries") << QStringList{"rights", email, kEmail} << kCode << QByteArray()
                                                       << "ListRightsAsString" <<
        [] {
            ScriptedReply r;
            r.resultText = QStringLiteral("-1");
            return r;
        }() << 0 << kLoginLine + "Database Path: @HOME@/FileProcessLogDB.db\n"
                                                       << QString();
    QTest::newRow("profiles the service cannot list") << QStringList{"profiles", email, kEmail} << kCode << QByteArray()
                                                      << "ListLicenseProfilesAsString" <<
        [] {
            // A body without a result element, unlike -1 above, is a failure: exit code 1 instead
            // of an empty list. The login line still comes first because the sign-in before it
            // went through.
            ScriptedReply r;
            r.rawBody = QByteArray("<x/>");
            return r;
        }() << 1 << kLoginLine + "Failed to obtain License Profile\n"
                                                      << "korvane-batch: the licence profiles could not be loaded\n";
    // A string is set in the environment, but without --email there is no account to go with it,
    // so only a saved sign-in would do.
    QTest::newRow("profiles without a saved sign-in")
        << QStringList{"profiles"} << kCode << QByteArray() << QString() << none << 1 << QByteArray()
        << "korvane-batch: no saved sign-in; sign in with --email EMAIL (add --remember to keep it)\n";
}

void TestCliSignIn::commands()
{
    QFETCH(QStringList, args);
    QFETCH(QString, auth);
    QFETCH(QByteArray, input);
    QFETCH(QString, scriptedOperation);
    QFETCH(ScriptedReply, scriptedReply);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);

    // Has to come before the child starts, since the reply is used up by the next request for that
    // operation.
    if (!scriptedOperation.isEmpty())
        m_double->scriptNextReply(scriptedOperation, scriptedReply);
    // Turns the null of the data table into an unset variable and keeps an empty string as a
    // value.
    const CliRun result = run(args, auth.isNull() ? std::nullopt : std::optional<QString>(auth), input);
    QVERIFY(result.finished);
    // The streams are compared before the exit code, so that a failing row shows the text the
    // child printed, which says more than a number.
    QCOMPARE(QString::fromUtf8(result.out), QString::fromUtf8(out.replace("@HOME@", m_home->path().toUtf8())));
    QCOMPARE(QString::fromUtf8(result.err), err.replace(QStringLiteral("@HOME@"), m_home->path()));
    QCOMPARE(result.exitCode, exitCode);
    // The searched part holds letters and a digit only, so it would be found even where the rest
    // of the string had been escaped.
    QVERIFY(!result.out.contains("s3cret"));
    QVERIFY(!result.err.contains("s3cret"));
    // Only a sign-in is ever sent before a usage error is found.
    if (exitCode == 2)
        QCOMPARE(m_double->requests().size(), 0);
}

void TestCliSignIn::unreachableServiceFailsTheSignIn_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("firstLine"); // ends with '*': a prefix
    // The first row gives a well-formed address that refuses the connection, the second a host
    // with a blank in it, which fails before anything is sent. The two have different first lines
    // but the same end.
    QTest::newRow("nothing listening") << "127.0.0.1:1" << QByteArray("请求失败: *");
    QTest::newRow("host setting that forms no address") << "bad host" << QByteArray("URL错误");
}

void TestCliSignIn::unreachableServiceFailsTheSignIn()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, firstLine);
    // Given through env, the host replaces whatever the child would have inherited from the test
    // process.
    const CliRun result = run({QStringLiteral("profiles"), QStringLiteral("--email"), kEmail}, kCode, {},
                              {{QStringLiteral("KORVANE_INTERNATIONAL_HOST"), host}});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    const QList<QByteArray> lines = result.out.split('\n');
    // Two lines of output, plus the empty piece that split() leaves after the last line feed.
    QCOMPARE(lines.size(), 3);
    // The star is cut off for the comparison, and some detail must follow the prefix. Here the
    // prefix has 14 bytes and 15 with the star, so the line needs at least 16.
    if (firstLine.endsWith('*'))
        QVERIFY2(lines.at(0).startsWith(firstLine.chopped(1)) && lines.at(0).size() > firstLine.size(),
                 lines.at(0).constData());
    else
        QCOMPARE(lines.at(0), firstLine);
    QCOMPARE(lines.at(1), QByteArray("❌ Login failed or parsing failed"));
    // The two lines above are diagnostics on standard output; the message for the user goes to
    // standard error, in English as no China region was asked for.
    QCOMPARE(QString::fromUtf8(result.err), text("login_failed_please_check_network", false) + u'\n');
}

// The steps build on each other within one home folder and one keyring entry: save, use, fail with
// another sign-in, then forget. Their order cannot be changed.
void TestCliSignIn::savedSignInServesLaterCommands()
{
    const QString email = QStringLiteral("--email");
    CliRun result = run({QStringLiteral("sign-in"), email, kEmail, QStringLiteral("--remember")}, kCode);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // Without this check the next one would pass on settings that were not written at all.
    QVERIFY(!settingsBytes().isEmpty());
    QVERIFY(!settingsBytes().contains("s3cret"));
    // Read back through the same class and name that the executable's saved sign-in is kept under,
    // which shows the string is in the keyring and unaltered, blank and brackets included.
    QCOMPARE(CredentialStore(kCliApplication).read(QStringLiteral("savedWebServiceCode")).text, kCode);

    // No --email and no string: the saved sign-in, which the command leaves as it is.
    const QByteArray settingsBefore = settingsBytes();
    // With no string and no address given, success here can only come from what --remember stored.
    result = run({QStringLiteral("profiles")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, kLoginLine + "7 || Basic\n9 || Premium\n");
    QCOMPARE(settingsBytes(), settingsBefore);

    // A later command with --email does not touch the saved sign-in either.
    result = run({QStringLiteral("rights"), email, kEmail}, QStringLiteral("wrong"));
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(settingsBytes(), settingsBefore);

    // Signing in without --remember forgets it.
    result = run({QStringLiteral("sign-in"), email, kEmail}, kCode);
    QCOMPARE(result.exitCode, 0);
    // The status is compared, not just an empty text, so a keyring that could not be read does not
    // pass for a removed entry.
    QCOMPARE(CredentialStore(kCliApplication).read(QStringLiteral("savedWebServiceCode")).status,
             CredentialStore::Status::NotFound);
    result = run({QStringLiteral("profiles")});
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.out.isEmpty());
}

void TestCliSignIn::savedRegionIsUsedUnlessChinaIsAsked()
{
    const QByteArray china = "localhost:" + QByteArray::number(m_double->port());
    const QByteArray international = m_double->hostAndPort().toUtf8();
    // Gives the Host header of the latest request. Header names do not depend on case, so they are
    // compared without it. A request without the header gives an empty result, which equals
    // neither expected host.
    auto lastHost = [this] {
        const auto requests = m_double->requests();
        for (const auto &header : requests.last().headers) {
            if (header.first.compare("Host", Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return QByteArray();
    };

    // Saved without --china, so the stored region is the international one. The rights command
    // after it goes to China on its own --china while still using the saved account and string.
    QCOMPARE(run({QStringLiteral("sign-in"), QStringLiteral("--email"), kEmail, QStringLiteral("--remember")}, kCode)
                 .exitCode,
             0);
    QCOMPARE(lastHost(), international);
    QCOMPARE(run({QStringLiteral("rights"), QStringLiteral("--china")}).exitCode, 0);
    QCOMPARE(lastHost(), china);

    // Now the China region is the one that is saved, and the profiles command below goes there
    // without being told.
    QCOMPARE(run({QStringLiteral("sign-in"), QStringLiteral("--china"), QStringLiteral("--email"), kEmail,
                  QStringLiteral("--remember")},
                 kCode)
                 .exitCode,
             0);
    QCOMPARE(lastHost(), china);
    QCOMPARE(run({QStringLiteral("profiles")}).exitCode, 0);
    QCOMPARE(lastHost(), china);
}

// A refused file ends with 2 and a reason, before anything is sent. A file that is accepted but
// holds a wrong string gets as far as the service and ends with 1.
void TestCliSignIn::authStringFile_data()
{
    QTest::addColumn<QString>("kind"); // file, link, folder, missing
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err"); // @F@: the file's path
    const QStringList signIn{"sign-in", "--email", kEmail};
    const QByteArray code = kCode.toUtf8();
    const QString refused = QStringLiteral("korvane-batch: the authentication string is not read from @F@ "
                                           "(KORVANE_AUTH_STRING_FILE): ");
    const QString permissions = "its group or others have permissions on it (make it mode 0600 or 0400)\n";
    QTest::newRow("0600, without a line feed") << "file" << code << 0600 << false << signIn << 0 << QString();
    QTest::newRow("0600, with a line feed") << "file" << code + '\n' << 0600 << false << signIn << 0 << QString();
    // A carriage return and line feed count as one line ending, and the owner's right to write is
    // not required.
    QTest::newRow("0400, as a service credential") << "file" << code + "\r\n"
                                                   << 0400 << false << signIn << 0 << QString();
    // One of the two line feeds remains as part of the string, so the service is asked and turns
    // it down.
    QTest::newRow("only one line feed is dropped")
        << "file" << code + "\n\n"
        << 0600 << false << signIn << 1 << text("account_or_code_incorrect", false) + u'\n';
    QTest::newRow("readable by the group") << "file" << code << 0640 << false << signIn << 2 << refused + permissions;
    QTest::newRow("readable by others") << "file" << code << 0604 << false << signIn << 2 << refused + permissions;
    // Shows that any right for the group counts, not only the right to read.
    QTest::newRow("writable by the group only")
        << "file" << code << 0620 << false << signIn << 2 << refused + permissions;
    QTest::newRow("owned by another user")
        << "file" << code << 0600 << true << signIn << 2 << refused + "it belongs to another user\n";
    // The file behind the link would be accepted by itself, so it is the link that is refused.
    QTest::newRow("a link to a 0600 file")
        << "link" << code << 0600 << false << signIn << 2 << refused + "it is a symbolic link\n";
    // The mode given here and for a missing file has no effect, as the test sets modes on the
    // files it writes only.
    QTest::newRow("a folder") << "folder" << QByteArray() << 0700 << false << signIn << 2
                              << refused + "it is not a regular file\n";
    QTest::newRow("a missing file") << "missing" << QByteArray() << 0600 << false << signIn << 2
                                    << refused + "No such file or directory\n";
    // Ends with 2 here, where an empty line on standard input or an empty variable ends with 1.
    QTest::newRow("an empty file") << "file" << QByteArray() << 0600 << false << signIn << 2
                                   << refused + "it holds no authentication string\n";
    QTest::newRow("a line feed only") << "file" << QByteArray("\n") << 0600 << false << signIn << 2
                                      << refused + "it holds no authentication string\n";
    QTest::newRow("profiles with a 0600 file")
        << "file" << code << 0600 << false << QStringList{"profiles", "--email", kEmail} << 0 << QString();
    // Without --email the saved sign-in is used and the file is never opened.
    QTest::newRow("not read without --email")
        << "missing" << QByteArray() << 0600 << false << QStringList{"profiles"} << 1
        << "korvane-batch: no saved sign-in; sign in with --email EMAIL (add --remember to keep it)\n";
}

void TestCliSignIn::authStringFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    // Changing the owner of a file needs root, so for other users this one row is skipped and the
    // rest still run.
    if (otherOwner && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");

    const QString secrets = m_home->filePath(QStringLiteral("secrets"));
    QVERIFY(QDir().mkpath(secrets));
    const QString target = secrets + QStringLiteral("/auth-target");
    const QString path = secrets + QStringLiteral("/auth");
    if (kind == u"folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind != u"missing") {
        // For a link the content goes into the target and the link is made last, so the mode below
        // is set on the target.
        QFile file(kind == u"link" ? target : path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        // Set explicitly after writing, because the mode a new file gets depends on the umask of
        // whoever runs the tests.
        QCOMPARE(::chmod(QFile::encodeName(file.fileName()).constData(), mode_t(mode)), 0);
        if (otherOwner)
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        if (kind == u"link")
            QVERIFY(QFile::link(target, path));
    }

    // Neither a variable nor any input holds a string, so the file is the only place it can come
    // from.
    const CliRun result = run(args, std::nullopt, QByteArray(), {{QStringLiteral("KORVANE_AUTH_STRING_FILE"), path}});
    QVERIFY(result.finished);
    QCOMPARE(QString::fromUtf8(result.err), QString(err).replace(QStringLiteral("@F@"), path));
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0)
        QVERIFY(result.out.startsWith(kLoginLine));
    // The file is checked before the service is contacted, so a refusal leaves the double without
    // a request.
    if (exitCode == 2)
        QCOMPARE(m_double->requests().size(), 0);
    QVERIFY(!result.out.contains("s3cret"));
    QVERIFY(!result.err.contains("s3cret"));
}

// The string from the environment comes first: the file is then not read.
void TestCliSignIn::authStringFromTheEnvironmentComesFirst()
{
    // The named file does not exist. Had it been opened, the run would have ended with 2, as the
    // row for a missing file shows.
    const CliRun result = run({QStringLiteral("sign-in"), QStringLiteral("--email"), kEmail}, kCode, QByteArray(),
                              {{QStringLiteral("KORVANE_AUTH_STRING_FILE"), m_home->filePath(QStringLiteral("none"))}});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, kLoginLine);
    QCOMPARE(result.err, QByteArray());
}

// The unit's credential is a private copy: the original it came from
// (KORVANE_AUTH_STRING_SOURCE) is held to the same rule as the file itself.
void TestCliSignIn::credentialSourceIsCheckedToo_data()
{
    QTest::addColumn<int>("mode"); // 0: no original there
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err"); // @S@ stands for the original
    const QString refused = QStringLiteral("korvane-batch: the authentication string is not read from @S@ "
                                           "(KORVANE_AUTH_STRING_SOURCE, copied to KORVANE_AUTH_STRING_FILE): ");
    const QString permissions = "its group or others have permissions on it (make it mode 0600 or 0400)\n";
    QTest::newRow("original 0600") << 0600 << 0 << QString();
    QTest::newRow("original 0400") << 0400 << 0 << QString();
    // The copy is 0400 in this row too, so the refusal comes from the original alone.
    QTest::newRow("original readable by the group") << 0640 << 2 << refused + permissions;
    QTest::newRow("original readable by others") << 0644 << 2 << refused + permissions;
    // An original that is not there does not stand in the way: the copy is used and the sign-in
    // succeeds.
    QTest::newRow("no original") << 0 << 0 << QString();
}

void TestCliSignIn::credentialSourceIsCheckedToo()
{
    QFETCH(int, mode);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    const QString secrets = m_home->filePath(QStringLiteral("credential"));
    QVERIFY(QDir().mkpath(secrets));
    const QString copy = secrets + QStringLiteral("/auth");
    const QString original = secrets + QStringLiteral("/auth-original");
    // Both files hold the right string, so a failure can only come from the modes. With mode 0 the
    // original is not written, though the variable below still names its path.
    for (const QString &path : {copy, original}) {
        if (path == original && mode == 0)
            continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(kCode.toUtf8()), kCode.toUtf8().size());
        file.close();
        // The copy gets 0400 in each row, a mode that is accepted, and only the original takes the
        // mode from the data.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(path == copy ? 0400 : mode)), 0);
    }
    const CliRun result = run(
        {QStringLiteral("sign-in"), QStringLiteral("--email"), kEmail}, std::nullopt, QByteArray(),
        {{QStringLiteral("KORVANE_AUTH_STRING_FILE"), copy}, {QStringLiteral("KORVANE_AUTH_STRING_SOURCE"), original}});
    QVERIFY(result.finished);
    QCOMPARE(QString::fromUtf8(result.err), QString(err).replace(QStringLiteral("@S@"), original));
    QCOMPARE(result.exitCode, exitCode);
    // The original is checked before the sign-in: a refusal means that nothing was sent, and
    // otherwise the string from the copy must have worked.
    if (exitCode == 2)
        QCOMPARE(m_double->requests().size(), 0);
    else
        QVERIFY(result.out.startsWith(kLoginLine));
}

// A console program without a display is enough, as the tests drive a child process and a local
// service.
QTEST_GUILESS_MAIN(TestCliSignIn)
#include "tst_cli_signin.moc"

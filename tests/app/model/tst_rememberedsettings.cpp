// The screens' remembered choices: kept per account and region, handed back
// at the next sign-in, never a folder that has gone, never the
// authentication string.

#include "RememberedSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;

class TestRememberedSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void choicesComeBackForTheSameAccount();
    void accountsAndRegionsKeepTheirOwn_data();
    void accountsAndRegionsKeepTheirOwn();
    void folderThatHasGoneIsNotHandedBack();
    void nothingRememberedGivesNothing();
    void filesAtOnceOutsideTheirRangeAreNotHandedBack_data();
    void filesAtOnceOutsideTheirRangeAreNotHandedBack();
    void authenticationStringIsNeverWritten();

private:
    // Only builds the path below m_work; it does not create anything, which lets a test name a
    // folder that does not exist.
    QString folder(const QString &name) const { return m_work.filePath(name); }
    QTemporaryDir m_work;
    QTemporaryDir m_config;
    // The address has capitals on purpose, so that tests can write the same account differently.
    // The second value is a distinctive text that would be easy to find in a settings file.
    User m_user{QStringLiteral("Admin@Korvane.example"), QStringLiteral("auth-string-never-stored"), false,
                QStringLiteral("1001")};
};

void TestRememberedSettings::initTestCase()
{
    QVERIFY(m_work.isValid() && m_config.isValid());
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Remembered Settings Test"));
    // On Unix this keeps the settings file inside m_config, so that clear() in init() does not
    // empty the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    // Only folders that exist are handed back, so those the tests expect to see again must be on
    // disk first.
    for (const char *name : {"in", "out", "watched", "auto-out"})
        QVERIFY(QDir().mkpath(folder(QString::fromLatin1(name))));
}

void TestRememberedSettings::init()
{
    // Runs before each data row too. The test that looks up a stored key relies on it: a leftover
    // account would add a second match.
    QSettings().clear();
}

void TestRememberedSettings::choicesComeBackForTheSameAccount()
{
    // Each call uses a temporary object that is gone at the end of the statement, so what is read
    // later must have come through the stored settings and not from a member.
    RememberedSettings(m_user).rememberManual({folder("in"), folder("out"), QStringLiteral("7"), true, 4});
    RememberedSettings(m_user).rememberAutomatic(
        {folder("watched"), folder("auto-out"), QStringLiteral("5"), 9, true});

    // The same account, written differently, is the same account.
    User again = m_user;
    // Differs from the address in m_user by the spaces around it and by case, so both have to be
    // normalised before the account's key is formed.
    again.adminemail = QStringLiteral(" admin@korvane.EXAMPLE ");
    const ManualChoices manual = RememberedSettings(again).manual();
    // The expected values are spelled out as optionals because QCOMPARE wants the same type on
    // both sides.
    QCOMPARE(manual.inputFolder, std::optional<QString>(folder("in")));
    QCOMPARE(manual.outputFolder, std::optional<QString>(folder("out")));
    QCOMPARE(manual.profileId, QStringLiteral("7"));
    QCOMPARE(manual.createFolders, std::optional<bool>(true));
    QCOMPARE(manual.filesAtOnce, std::optional<int>(4));
    const AutoChoices automatic = RememberedSettings(again).automatic();
    QCOMPARE(automatic.watchedFolder, std::optional<QString>(folder("watched")));
    QCOMPARE(automatic.outputFolder, std::optional<QString>(folder("auto-out")));
    QCOMPARE(automatic.rightId, QStringLiteral("5"));
    QCOMPARE(automatic.stableSeconds, std::optional<int>(9));
    QCOMPARE(automatic.startAfterSignIn, true);
}

void TestRememberedSettings::accountsAndRegionsKeepTheirOwn_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("china");
    QTest::newRow("another account") << "other@korvane.example" << false;
    // Apart from case this is the address of m_user, so the region alone has to keep the two
    // apart.
    QTest::newRow("the same address in the China region") << "admin@korvane.example" << true;
    // QSettings reads a slash in a key as a group separator and does not support backslashes
    // there, so such an address cannot go into a key unchanged.
    QTest::newRow("an address with a slash and a backslash") << "a/b\\c@korvane.example" << false;
}

void TestRememberedSettings::accountsAndRegionsKeepTheirOwn()
{
    QFETCH(QString, email);
    QFETCH(bool, china);
    RememberedSettings(m_user).rememberManual({folder("in"), folder("out"), QStringLiteral("7"), true});
    User other{email, QStringLiteral("x"), china, QStringLiteral("2")};
    // Written second, with different values: if both accounts shared a key, the checks on m_user
    // below would find folder "out" and profile "8".
    RememberedSettings(other).rememberManual({folder("out"), std::nullopt, QStringLiteral("8"), false});

    QCOMPARE(RememberedSettings(other).manual().inputFolder, std::optional<QString>(folder("out")));
    QCOMPARE(RememberedSettings(other).manual().profileId, QStringLiteral("8"));
    QCOMPARE(RememberedSettings(m_user).manual().inputFolder, std::optional<QString>(folder("in")));
    QCOMPARE(RememberedSettings(m_user).manual().profileId, QStringLiteral("7"));
    // Only manual choices were remembered for this account, so its automatic ones must still be
    // empty.
    QVERIFY(!RememberedSettings(other).automatic().watchedFolder);
}

void TestRememberedSettings::folderThatHasGoneIsNotHandedBack()
{
    const QString gone = folder("gone");
    // The folder has to exist while it is remembered and goes only afterwards, as happens when a
    // drive is removed between two sessions.
    QVERIFY(QDir().mkpath(gone));
    const QString file = folder("a-file");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    RememberedSettings(m_user).rememberAutomatic({gone, file, QStringLiteral("5"), std::nullopt, true});
    QVERIFY(QDir(gone).removeRecursively());

    const AutoChoices choices = RememberedSettings(m_user).automatic();
    QVERIFY(!choices.watchedFolder);
    QVERIFY(!choices.outputFolder); // a file where a folder was
    // Losing both folders does not discard the other choices stored with them.
    QCOMPARE(choices.rightId, QStringLiteral("5"));
    QVERIFY(!choices.stableSeconds);
}

void TestRememberedSettings::nothingRememberedGivesNothing()
{
    const ManualChoices manual = RememberedSettings(m_user).manual();
    QVERIFY(!manual.inputFolder && !manual.outputFolder && manual.profileId.isEmpty());
    QVERIFY(!manual.createFolders); // the screen keeps its own default
    QVERIFY(!manual.filesAtOnce);
    const AutoChoices automatic = RememberedSettings(m_user).automatic();
    QVERIFY(!automatic.watchedFolder && !automatic.outputFolder && automatic.rightId.isEmpty());
    // With nothing stored, startAfterSignIn is false, so watching is not started for an account
    // that never asked for it.
    QVERIFY(!automatic.stableSeconds && !automatic.startAfterSignIn);
}

void TestRememberedSettings::filesAtOnceOutsideTheirRangeAreNotHandedBack_data()
{
    // A QVariant column lets a row store text where a number belongs.
    QTest::addColumn<QVariant>("stored"); // as an edited or older settings file holds it
    // An empty optional stands for "not handed back". The rows take both ends of the range, 1 and
    // 64, and their neighbours outside it, 0 and 65.
    QTest::addColumn<std::optional<int>>("handedBack");
    QTest::newRow("one") << QVariant(1) << std::optional<int>(1);
    QTest::newRow("the largest number") << QVariant(64) << std::optional<int>(64);
    QTest::newRow("none") << QVariant(0) << std::optional<int>();
    QTest::newRow("negative") << QVariant(-2) << std::optional<int>();
    QTest::newRow("beyond the largest number") << QVariant(65) << std::optional<int>();
    QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << std::optional<int>();
}

void TestRememberedSettings::filesAtOnceOutsideTheirRangeAreNotHandedBack()
{
    QFETCH(QVariant, stored);
    QFETCH(std::optional<int>, handedBack);
    // Remembers a valid number first, so that the key exists and can be overwritten.
    RememberedSettings(m_user).rememberManual({folder("in"), folder("out"), QStringLiteral("7"), true, 2});
    QSettings settings;
    // The key begins with a part that depends on the account, which the test does not rebuild. It
    // searches by the ending instead, and the size check makes sure that exactly one entry is
    // changed.
    const QStringList keys = settings.allKeys().filter(QStringLiteral("/manual/filesAtOnce"));
    QCOMPARE(keys.size(), 1);
    settings.setValue(keys.first(), stored);
    settings.sync();
    QCOMPARE(RememberedSettings(m_user).manual().filesAtOnce, handedBack);
    // The rest of the choices are not affected.
    QCOMPARE(RememberedSettings(m_user).manual().profileId, QStringLiteral("7"));

    // Remembering "no number" must also get rid of the one stored before: after the row "one", a 1
    // left in place would be handed back here.
    RememberedSettings(m_user).rememberManual({folder("in"), folder("out"), QStringLiteral("7"), true, std::nullopt});
    QVERIFY(!RememberedSettings(m_user).manual().filesAtOnce);
}

void TestRememberedSettings::authenticationStringIsNeverWritten()
{
    RememberedSettings(m_user).rememberManual({folder("in"), folder("out"), QStringLiteral("7"), true});
    RememberedSettings(m_user).rememberAutomatic({folder("watched"), folder("auto-out"), QStringLiteral("5"), 3, true});
    QSettings settings;
    // Makes sure the choices are in the file itself, as the test reads its raw bytes next.
    settings.sync();
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // Shows that the right file was read and that it holds the choices in readable form. Without
    // this, the absence checked below would also hold for an empty file.
    QVERIFY(stored.contains("watched"));
    QVERIFY(!stored.contains(m_user.webServiceCode.toUtf8()));
}

QTEST_GUILESS_MAIN(TestRememberedSettings)
#include "tst_rememberedsettings.moc"

/*
 * Checks that the key list, the two Linguist source tables and the texts given by localized()
 * agree. One test reads the .ts files under the source directory; the others go through
 * localized(), which looks in the folder named by KORVANE_RESOURCE_DIR. That variable belongs to
 * the whole process, so the last two tests save it, point it elsewhere and put it back.
 */
#include "Localization.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace korvane;

namespace {

// The ids of a Qt Linguist source table.
QSet<QString> idsInTable(const QString &path)
{
    QFile file(path);
    // An unreadable table gives an empty set, which then fails the comparison against the 132
    // expected keys.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> ids;
    QXmlStreamReader xml(&file);
    // atEnd() also turns true on a parse error, so a malformed table ends the loop with the ids
    // read up to that point.
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("message"))
            ids.insert(xml.attributes().value(QLatin1String("id")).toString());
    }
    return ids;
}

} // namespace

class TestLocalization : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls the slot ending in _data first, then runs the slot of the same name once per
    // row.
    void bothTablesHoldExactlyTheKeys_data();
    void bothTablesHoldExactlyTheKeys();
    void everyKeyHasATextInBothLanguages();
    void flagChoosesTheLanguage();
    void unknownKeyComesBackUnchanged();
    void missingChineseFolderFallsBack();
    void noResourceFolderGivesTheKey();
};

void TestLocalization::bothTablesHoldExactlyTheKeys_data()
{
    QTest::addColumn<QString>("table");
    QTest::newRow("English") << QStringLiteral(KORVANE_SOURCE_DIR "/translations/en.lproj/Localizable.ts");
    QTest::newRow("Chinese") << QStringLiteral(KORVANE_SOURCE_DIR "/translations/zh-Hans.lproj/Localizable.ts");
}

void TestLocalization::bothTablesHoldExactlyTheKeys()
{
    QFETCH(QString, table);
    const QSet<QString> expected(localizationKeys().cbegin(), localizationKeys().cend());
    // A set drops repeats, so a duplicate in the key list lowers this number. It has to change
    // together with the list.
    QCOMPARE(expected.size(), 132);
    QCOMPARE(idsInTable(table), expected);
}

void TestLocalization::everyKeyHasATextInBothLanguages()
{
    for (const QString &key : localizationKeys()) {
        const QString english = localized(key, false);
        const QString chinese = localized(key, true);
        // localized() returns the key itself when it finds no text, so equality with the key means
        // a missing entry.
        QVERIFY2(english != key && !english.isEmpty(), qPrintable(key));
        QVERIFY2(chinese != key && !chinese.isEmpty(), qPrintable(key));
        QVERIFY2(english != chinese, qPrintable(key));
    }
}

void TestLocalization::flagChoosesTheLanguage()
{
    QCOMPARE(localized(QStringLiteral("sign_in"), false), QStringLiteral("Sign In"));
    QCOMPARE(localized(QStringLiteral("sign_in"), true), QString::fromUtf8("登录"));
}

void TestLocalization::unknownKeyComesBackUnchanged()
{
    QCOMPARE(localized(QStringLiteral("no_such_key"), false), QStringLiteral("no_such_key"));
    QCOMPARE(localized(QStringLiteral("no_such_key"), true), QStringLiteral("no_such_key"));
}

void TestLocalization::missingChineseFolderFallsBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Read before the variable changes below: it is both the place the English table is copied
    // from and the value restored at the end.
    const QString source = qEnvironmentVariable("KORVANE_RESOURCE_DIR");
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("en.lproj"))));
    QVERIFY(QFile::copy(source + QStringLiteral("/en.lproj/Localizable.qm"),
                        dir.filePath(QStringLiteral("en.lproj/Localizable.qm"))));
    qputenv("KORVANE_RESOURCE_DIR", dir.path().toUtf8());
    // Only English is present, so whatever the system language, English answers.
    QCOMPARE(localized(QStringLiteral("sign_in"), true), QStringLiteral("Sign In"));
    QCOMPARE(localized(QStringLiteral("scanning"), true), localized(QStringLiteral("scanning"), false));
    qputenv("KORVANE_RESOURCE_DIR", source.toUtf8());
}

void TestLocalization::noResourceFolderGivesTheKey()
{
    const QByteArray source = qgetenv("KORVANE_RESOURCE_DIR");
    qputenv("KORVANE_RESOURCE_DIR", "/nonexistent/korvane-resources");
    // Earlier tests got a text for this key, so the bare key shows that no table loaded by them
    // still answers.
    QCOMPARE(localized(QStringLiteral("sign_in"), false), QStringLiteral("sign_in"));
    qputenv("KORVANE_RESOURCE_DIR", source);
}

QTEST_GUILESS_MAIN(TestLocalization)
#include "tst_localization.moc"

/*
 * Checks how ServiceSettings turns the two host environment variables into service, registration
 * and tutorial addresses, and how escapeXmlText prepares text for an XML body. The environment
 * belongs to the whole process, so the tests that depend on a host change it through
 * ScopedEnvironment, which puts the old value back when the test function returns and keeps the
 * tests independent of their order. Nothing is sent: the checks compare returned values only.
 */
#include "ServiceSettings.h"
#include "SoapEnvelope.h"
#include "tst_service_support.h"

#include <QTest>

using namespace korvane;
using namespace korvane::testing;

class TestServiceSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hostSettingFormsTheServiceAddress_data();
    void hostSettingFormsTheServiceAddress();
    void regionPicksTheHost();
    void registrationPageFollowsTheRegion();
    void productPagesAreOnTheWebSite();
    void xmlEscaping_data();
    void xmlEscaping();
};

void TestServiceSettings::hostSettingFormsTheServiceAddress_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QString>("address"); // empty: cannot be formed

    QTest::newRow("host name") << QByteArray("license.example.org")
                               << "https://license.example.org/pellucorlicenseservice.asmx";
    QTest::newRow("host and port") << QByteArray("127.0.0.1:8443")
                                   << "https://127.0.0.1:8443/pellucorlicenseservice.asmx";
    QTest::newRow("bracketed IPv6 and port") << QByteArray("[::1]:8443")
                                             << "https://[::1]:8443/pellucorlicenseservice.asmx";
    // The variable is present but empty here, or absent on Windows, where qputenv with an empty
    // value removes it; both must lead to the built-in host.
    QTest::newRow("empty setting means the built-in host")
        << QByteArray() << "https://" KORVANE_TEST_INTERNATIONAL_HOST "/pellucorlicenseservice.asmx";
    QTest::newRow("space in the host") << QByteArray("bad host") << QString();
    // Ports end at 65535, so 99999 must give no address at all, not a shortened or default port.
    QTest::newRow("port out of range") << QByteArray("example.org:99999") << QString();
    QTest::newRow("non-numeric port") << QByteArray("example.org:https") << QString();
    // The setting may name a host and a port only. Text that would land in another part of the
    // URL, here and in the next three rows, must yield no address.
    QTest::newRow("a path smuggled in") << QByteArray("example.org/other") << QString();
    QTest::newRow("a query smuggled in") << QByteArray("example.org?x=1") << QString();
    QTest::newRow("user info smuggled in") << QByteArray("user@example.org") << QString();
    QTest::newRow("a fragment smuggled in") << QByteArray("example.org#frag") << QString();
}

void TestServiceSettings::hostSettingFormsTheServiceAddress()
{
    QFETCH(QByteArray, host);
    QFETCH(QString, address);
    ScopedEnvironment env("KORVANE_INTERNATIONAL_HOST", host);
    const auto url = ServiceSettings::serviceURL(false);
    QCOMPARE(url.has_value(), !address.isEmpty());
    // The comparison above has already ended the test on a mismatch, so this branch runs exactly
    // for the rows that expect an address.
    if (url) {
        QCOMPARE(url->toString(), address);
        QCOMPARE(ServiceSettings::soapActionText(*url, QStringLiteral("WebServiceLogin")),
                 address.toUtf8() + "?op=WebServiceLogin");
    }
}

void TestServiceSettings::regionPicksTheHost()
{
    // Two different hosts are set at once, so a swapped region flag fails instead of passing by
    // chance.
    ScopedEnvironment international("KORVANE_INTERNATIONAL_HOST", QByteArray("intl.example.org"));
    ScopedEnvironment china("KORVANE_CHINA_HOST", QByteArray("cn.example.org:444"));
    QCOMPARE(ServiceSettings::serviceURL(false)->toString(),
             QStringLiteral("https://intl.example.org/pellucorlicenseservice.asmx"));
    QCOMPARE(ServiceSettings::serviceURL(true)->toString(),
             QStringLiteral("https://cn.example.org:444/pellucorlicenseservice.asmx"));
}

void TestServiceSettings::registrationPageFollowsTheRegion()
{
    // An absent value unsets the variables, so a host configured in the developer's own shell
    // cannot reach the built-in addresses compared below.
    ScopedEnvironment international("KORVANE_INTERNATIONAL_HOST", std::nullopt);
    ScopedEnvironment china("KORVANE_CHINA_HOST", std::nullopt);
    QCOMPARE(ServiceSettings::registrationPageURL(false)->toString(),
             QStringLiteral("https://" KORVANE_TEST_INTERNATIONAL_HOST "/Register.aspx"));
    QCOMPARE(ServiceSettings::registrationPageURL(true)->toString(),
             QStringLiteral("https://" KORVANE_TEST_CHINA_HOST "/Register.aspx"));
    // This second guard on the same variable saves the unset state left by the first. Destructors
    // run in reverse order, so the value from before the test still comes back last.
    ScopedEnvironment broken("KORVANE_CHINA_HOST", QByteArray("bad host"));
    QVERIFY(!ServiceSettings::registrationPageURL(true));
}

void TestServiceSettings::productPagesAreOnTheWebSite()
{
    const QString site = ServiceSettings::helpSiteURL();
    // Strict mode makes QUrl report malformed text instead of quietly correcting it.
    QVERIFY(QUrl(site, QUrl::StrictMode).isValid());
    QCOMPARE(ServiceSettings::tutorialURL(),
             site + QStringLiteral("/products/korvane-5.0/demo-tutorial/Tutorial/Automatic_Batch_Encryption_Tutorial"));
}

void TestServiceSettings::xmlEscaping_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("plain") << "admin@korvane.example" << "admin@korvane.example";
    QTest::newRow("the five characters") << "&<>\"'" << "&amp;&lt;&gt;&quot;&apos;";
    // Escaping is not idempotent: the ampersand becomes &amp; and the remaining "amp;" follows
    // unchanged. A value must therefore be escaped exactly once.
    QTest::newRow("an existing entity is escaped again") << "&amp;" << "&amp;amp;";
    QTest::newRow("non-ASCII unchanged") << "影片 é" << "影片 é";
    QTest::newRow("line feeds and tabs unchanged") << "a\n\tb" << "a\n\tb";
    // An XML parser turns a literal CR LF into a single LF, so the carriage return survives only
    // as a character reference.
    QTest::newRow("carriage return as a character reference") << "a\r\nb" << "a&#13;\nb";
    // The literal is split because \x would otherwise take the following b as another hex digit.
    // XML 1.0 has no form for these characters, not even a reference, so U+FFFD replaces them one
    // for one.
    QTest::newRow("control character that XML cannot carry") << QString::fromUtf8("a\x01" "b\x1f")
                                                               << QString::fromUtf8("a\uFFFDb\uFFFD");
    QTest::newRow("noncharacters U+FFFE and U+FFFF") << QString::fromUtf8("\uFFFE\uFFFF") << QString::fromUtf8("\uFFFD\uFFFD");
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + u'x' << QString::fromUtf8("\uFFFDx");
    // QString holds this character as two surrogates. They must be recognised as a pair, or the
    // result would be two U+FFFD, as for the lone surrogate above.
    QTest::newRow("characters beyond the BMP unchanged") << QString::fromUtf8("\U0001F3AC") << QString::fromUtf8("\U0001F3AC");
    QTest::newRow("empty") << "" << "";
}

void TestServiceSettings::xmlEscaping()
{
    QFETCH(QString, value);
    QFETCH(QString, escaped);
    QCOMPARE(escapeXmlText(value), escaped);
}

QTEST_APPLESS_MAIN(TestServiceSettings)
#include "tst_servicesettings.moc"

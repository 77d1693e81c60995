/*
 * Supplies the service's hosts, addresses and fixed texts to the rest of the program. A host comes
 * from the environment or else from the build configuration, and addressOnHost then joins it to a
 * fixed path and checks the outcome. Callers must handle an absent address, since a bad host
 * setting shows up there and not when the host is read.
 */
#include "ServiceSettings.h"

#include "ServiceDefaults.h"

namespace korvane {

namespace {

// A variable set to an empty text counts as unset, so it cannot blank out the built-in value.
QString environmentOr(const char *name, const char *builtIn)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}

// Builds https://<host><path> and accepts it only when the host setting
// stayed a host (and port): a setting that smuggles in user info, another
// path, a query or a fragment does not form the service address.
std::optional<QUrl> addressOnHost(const QString &host, const QString &path)
{
    if (host.isEmpty())
        return std::nullopt;
    const QUrl url(QStringLiteral("https://") + host + path, QUrl::StrictMode);
    // Comparing the path catches most additions: the setting "host/x" yields "/x/Register.aspx",
    // which differs from "/Register.aspx". The port is not compared, so "host:8443" passes.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.path() != path || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return url;
}

} // namespace

QString ServiceSettings::internationalServiceHost()
{
    return environmentOr("KORVANE_INTERNATIONAL_HOST", KORVANE_DEFAULT_INTERNATIONAL_HOST);
}

QString ServiceSettings::chinaServiceHost()
{
    return environmentOr("KORVANE_CHINA_HOST", KORVANE_DEFAULT_CHINA_HOST);
}

QString ServiceSettings::serviceHost(bool isChineseVersion)
{
    return isChineseVersion ? chinaServiceHost() : internationalServiceHost();
}

QString ServiceSettings::serviceNamespaceURI()
{
    return QStringLiteral(KORVANE_DEFAULT_SERVICE_NAMESPACE_URI);
}

QString ServiceSettings::helpSiteURL()
{
    return QStringLiteral(KORVANE_DEFAULT_HELP_SITE_URL);
}

QString ServiceSettings::tutorialURL()
{
    return QStringLiteral(KORVANE_DEFAULT_TUTORIAL_URL);
}

// Only the setting is read here. Whether the file holds usable certificates is found out when the
// transport prepares a request.
std::optional<QString> ServiceSettings::extraCaCertificatesPath()
{
    const QString path = qEnvironmentVariable("KORVANE_EXTRA_CA_CERTS");
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QUrl> ServiceSettings::serviceURL(bool isChineseVersion)
{
    return addressOnHost(serviceHost(isChineseVersion), QStringLiteral("/pellucorlicenseservice.asmx"));
}

// The operation is appended without percent-encoding, so it must be a plain name. The address must
// have no query of its own, which addressOnHost ensures for serviceURL.
QByteArray ServiceSettings::soapActionText(const QUrl &serviceUrl, const QString &operation)
{
    return serviceUrl.toEncoded() + "?op=" + operation.toUtf8();
}

std::optional<QUrl> ServiceSettings::registrationPageURL(bool isChineseVersion)
{
    return addressOnHost(serviceHost(isChineseVersion), QStringLiteral("/Register.aspx"));
}

} // namespace korvane

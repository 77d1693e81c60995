#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace korvane {

// The fixed settings of the licence service and the product web site. The
// built-in values come from the build configuration; at run time
// KORVANE_INTERNATIONAL_HOST and KORVANE_CHINA_HOST (a host, or host:port)
// replace the two hosts, and KORVANE_EXTRA_CA_CERTS names a PEM file of
// certificate authorities trusted for service requests in addition to the
// system's. The environment is read on every call.
class ServiceSettings
{
public:
    static QString internationalServiceHost();
    static QString chinaServiceHost();
    // The China host when isChineseVersion is true, else the international one.
    static QString serviceHost(bool isChineseVersion);
    static QString serviceNamespaceURI();
    static QString helpSiteURL();
    static QString tutorialURL();
    // Absent when KORVANE_EXTRA_CA_CERTS is unset or empty.
    static std::optional<QString> extraCaCertificatesPath();

    // https://<host>/pellucorlicenseservice.asmx; absent when the host setting
    // does not form a valid address of exactly that shape.
    static std::optional<QUrl> serviceURL(bool isChineseVersion);
    // serviceURL + "?op=" + operation, as sent in the SOAPAction header.
    static QByteArray soapActionText(const QUrl &serviceUrl, const QString &operation);
    // https://<host>/Register.aspx for the region; absent when it cannot be formed.
    static std::optional<QUrl> registrationPageURL(bool isChineseVersion);
};

} // namespace korvane

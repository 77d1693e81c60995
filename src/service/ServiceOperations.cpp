/*
 * Turns each call on the licence service into a finished SOAP envelope and passes it to the
 * transport, along with the extractor that SOAPClient picks for the operation's name. Credentials
 * and region are taken from the same user, so the account sent and the host addressed belong
 * together. Where an operation has a callback form and a blocking form, both use one request
 * builder and so send the same text. Nothing is kept between calls.
 */
#include "ServiceOperations.h"

#include "DecimalInteger.h"
#include "SOAPClient.h"
#include "SoapEnvelope.h"
#include "SoapTransport.h"

namespace korvane {

namespace {

struct Credentials
{
    bool isChineseVersion = false;
    QString adminEmail;
    QString webServiceCode;
};

// Without a user: the international host and empty credentials.
Credentials credentialsOf(const OptionalUser &user)
{
    if (!user)
        return {};
    // The values are matched to the members by position. The two strings share a type, so swapping
    // them would compile and send each under the other's element.
    return {user->isChineseVersion, user->adminemail, user->webServiceCode};
}

// Puts the two credential elements first and the operation's own parameters after them;
// buildSoapEnvelope keeps that order. For a rest of GroupID "-1" the envelope carries AdminEmail,
// WebServiceAuthStr, GroupID. An empty rest leaves just the first two.
QList<SoapParameter> withCredentials(const Credentials &credentials, QList<SoapParameter> rest)
{
    QList<SoapParameter> parameters{{QStringLiteral("AdminEmail"), credentials.adminEmail},
                                    {QStringLiteral("WebServiceAuthStr"), credentials.webServiceCode}};
    parameters += rest;
    return parameters;
}

// Reads the text as a number and prints it again, so only digits and a possible minus sign can
// reach the service. "12" stays "12", while "abc" does not read and becomes "0".
QString decimalOrZero(const QString &text)
{
    return QString::number(readDecimalInteger(text).value_or(0));
}

// All that one send needs, with the envelope already complete. The operation name must be the one
// the envelope was built with, because the transport also uses it for the SOAPAction header and
// the extractor is chosen by it.
struct PreparedRequest
{
    bool isChineseVersion;
    QString operation;
    QString envelope;
};

PreparedRequest listLicenseProfilesRequest(const OptionalUser &user)
{
    const Credentials credentials = credentialsOf(user);
    const QString operation = QStringLiteral("ListLicenseProfilesAsString");
    return {credentials.isChineseVersion, operation,
            buildSoapEnvelope(operation,
                              withCredentials(credentials, {{QStringLiteral("GroupID"), QStringLiteral("-1")}}))};
}

// Name and product id must arrive as plain text, since buildSoapEnvelope does the escaping. A name
// already escaped as "A &amp; B" would be escaped a second time and stored with the entity in it.
PreparedRequest addLicenseProfileRequest(const OptionalUser &user, const QString &profileName,
                                         const QString &productId)
{
    const Credentials credentials = credentialsOf(user);
    const QString operation = QStringLiteral("AddLicenseProfile");
    return {credentials.isChineseVersion, operation,
            buildSoapEnvelope(operation, withCredentials(credentials, {{QStringLiteral("ProfileName"), profileName},
                                                                       {QStringLiteral("YourProductID"), productId},
                                                                       {QStringLiteral("ForceInternet"),
                                                                        QStringLiteral("False")}}))};
}

// The profile id is sent as given, not passed through decimalOrZero. Input and Output have no
// content but are still written as empty elements.
PreparedRequest getPackagerEncryptedParamsRequest(const OptionalUser &user, const QString &profileId)
{
    const Credentials credentials = credentialsOf(user);
    const QString operation = QStringLiteral("GetPackagerEncryptedParams");
    return {credentials.isChineseVersion, operation,
            buildSoapEnvelope(operation, withCredentials(credentials, {{QStringLiteral("ProfileID"), profileId},
                                                                       {QStringLiteral("Input"), QString()},
                                                                       {QStringLiteral("Output"), QString()}}))};
}

// A temporary request is fine here: the transport copies the operation name and encodes the
// envelope before it queues the work, so nothing refers to the request after the return.
void send(const PreparedRequest &request, SoapCompletion completion)
{
    sendSoapRequest(request.isChineseVersion, request.operation, request.envelope,
                    SOAPClient::extractorFor(request.operation), std::move(completion));
}

// Blocks the calling thread until the extractor has called the completion. On the network thread
// it returns absent at once, after passing absent to onResult if one was given.
OptionalText sendAndWait(const PreparedRequest &request, const SoapCompletion &onResult)
{
    return sendSoapRequestAndWait(request.isChineseVersion, request.operation, request.envelope,
                                  SOAPClient::extractorFor(request.operation), onResult);
}

} // namespace

// Takes the bare values because a User is only built once this operation has succeeded; see
// interpretSignInResult.
void webServiceLogin(bool isChineseVersion, const QString &adminEmail, const QString &webServiceCode,
                     SoapCompletion completion)
{
    const QString operation = QStringLiteral("WebServiceLogin");
    // The first isChineseVersion selects the host. The one inside the credentials only fills the
    // member, as withCredentials reads just the two strings.
    send({isChineseVersion, operation,
          buildSoapEnvelope(operation, withCredentials({isChineseVersion, adminEmail, webServiceCode}, {}))},
         std::move(completion));
}

void listLicenseProfilesAsString(const OptionalUser &user, SoapCompletion completion)
{
    send(listLicenseProfilesRequest(user), std::move(completion));
}

void listRightsAsString(const OptionalUser &user, SoapCompletion completion)
{
    const Credentials credentials = credentialsOf(user);
    const QString operation = QStringLiteral("ListRightsAsString");
    send({credentials.isChineseVersion, operation,
          buildSoapEnvelope(operation, withCredentials(credentials, {{QStringLiteral("LicenseProfileID"),
                                                                      QStringLiteral("-1")}}))},
         std::move(completion));
}

void addLicenseProfile(const OptionalUser &user, const QString &profileName, const QString &productId,
                       SoapCompletion completion)
{
    send(addLicenseProfileRequest(user, profileName, productId), std::move(completion));
}

// An id that does not read does not hold the request back: it goes out with 0 in that place, and
// the service's answer decides the outcome.
void addRightToLicenseProfile(const OptionalUser &user, const QString &rightId, const QString &profileId,
                              SoapCompletion completion)
{
    const Credentials credentials = credentialsOf(user);
    const QString operation = QStringLiteral("AddRightToLicenseProfile");
    send({credentials.isChineseVersion, operation,
          buildSoapEnvelope(operation,
                            withCredentials(credentials, {{QStringLiteral("RightID"), decimalOrZero(rightId)},
                                                          {QStringLiteral("LicenseProfileID"),
                                                           decimalOrZero(profileId)}}),
                            kAddRightIndentation)},
         std::move(completion));
}

void getPackagerEncryptedParams(const OptionalUser &user, const QString &profileId, SoapCompletion completion)
{
    send(getPackagerEncryptedParamsRequest(user, profileId), std::move(completion));
}

OptionalText addLicenseProfileAndWait(const OptionalUser &user, const QString &profileName,
                                      const QString &productId, const SoapCompletion &onResult)
{
    return sendAndWait(addLicenseProfileRequest(user, profileName, productId), onResult);
}

OptionalText listLicenseProfilesAsStringAndWait(const OptionalUser &user)
{
    // The empty braces make an empty function, which the transport tests for before calling, so
    // the result reaches the caller through the return value alone.
    return sendAndWait(listLicenseProfilesRequest(user), {});
}

OptionalText getPackagerEncryptedParamsAndWait(const OptionalUser &user, const QString &profileId,
                                               const SoapCompletion &onResult)
{
    return sendAndWait(getPackagerEncryptedParamsRequest(user, profileId), onResult);
}

} // namespace korvane

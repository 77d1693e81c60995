#pragma once

#include "ServiceOperations.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// The three outcomes of one HTTP exchange, as the extractors receive them.
struct HttpExchangeOutcome
{
    // The reply body; none when the exchange gave no body (or an empty one).
    std::optional<QByteArray> body;
    // The HTTP status of the response, when one arrived. The extractors never
    // look at it: a reply is read the same way whatever its status.
    std::optional<int> httpStatus;
    // The transport's description of its error, when the exchange failed.
    std::optional<QString> transportError;
};

using SoapExtractor = std::function<void(const HttpExchangeOutcome &, const SoapCompletion &)>;

// The response extractors, one per operation. Each calls the completion
// exactly once, with the text between the first opening and the first
// closing result tag (unchanged), or absent; it writes at most one
// diagnostic. A closing tag that stands before the end of the opening tag
// counts as a missing tag. Stateless.
class SOAPClient
{
public:
    void webServiceLogin(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;
    void listLicenseProfilesAsString(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;
    void listRightsAsString(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;
    void addLicenseProfile(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;
    void addRightToLicenseProfile(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;
    // Delivers the ProfileEncryptedParam text, and only when the result is "1".
    void getPackagerEncryptedParams(const HttpExchangeOutcome &outcome, const SoapCompletion &completion) const;

    // The extractor of an operation by its name; empty for an unknown name.
    static SoapExtractor extractorFor(const QString &operation);
};

// The text between the first "<element>" and the first "</element>" of
// `text`, or absent when either is missing or the closing tag comes first.
std::optional<QString> textBetweenFirstTags(const QString &text, const QString &element);

} // namespace korvane

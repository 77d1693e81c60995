#pragma once

#include "User.h"

#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// Result of one service operation: the result text, or absent on any failure
// (the exchange has written its diagnostic already). An empty text is a
// present value.
using OptionalText = std::optional<QString>;
using SoapCompletion = std::function<void(OptionalText)>;

// The six operations of the licence service. Each sends one request and calls
// `completion` exactly once, on the network thread (or synchronously on the
// calling thread when the service address cannot be formed). Without a user,
// the international host and empty credentials are used.
void webServiceLogin(bool isChineseVersion, const QString &adminEmail, const QString &webServiceCode,
                     SoapCompletion completion);
void listLicenseProfilesAsString(const OptionalUser &user, SoapCompletion completion);
void listRightsAsString(const OptionalUser &user, SoapCompletion completion);
void addLicenseProfile(const OptionalUser &user, const QString &profileName, const QString &productId,
                       SoapCompletion completion);
// Both ids are read as decimal integers (0 when they do not read) before sending.
void addRightToLicenseProfile(const OptionalUser &user, const QString &rightId, const QString &profileId,
                              SoapCompletion completion);
// Delivers the ProfileEncryptedParam text (untrimmed) when the result is "1".
void getPackagerEncryptedParams(const OptionalUser &user, const QString &profileId, SoapCompletion completion);

// Blocking forms for worker threads: send, wait for the completion on a
// one-shot signal, return what it delivered. They refuse to run on the
// network thread (where they would wait for themselves): absent and a
// diagnostic. `onResult`, when given, runs inside the completion (on the
// network thread) before the waiting thread wakes up.
OptionalText addLicenseProfileAndWait(const OptionalUser &user, const QString &profileName,
                                      const QString &productId,
                                      const SoapCompletion &onResult = {});
// The catalogue text ("7||Basic;;9||Premium"; see parseCatalogue).
OptionalText listLicenseProfilesAsStringAndWait(const OptionalUser &user);
OptionalText getPackagerEncryptedParamsAndWait(const OptionalUser &user, const QString &profileId,
                                               const SoapCompletion &onResult = {});

} // namespace korvane

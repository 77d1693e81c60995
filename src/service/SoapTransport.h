#pragma once

#include "SOAPClient.h"
#include "ServiceOperations.h"

#include <QString>

#include <chrono>

namespace korvane {

inline constexpr std::chrono::milliseconds kDefaultSoapRequestTimeout{60000};

// The transfer timeout of every service request (60 s unless changed; tests
// shorten it). A request that transfers nothing for this long ends with a
// transport error.
void setSoapRequestTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds soapRequestTimeout();

// Sends one SOAP 1.2 request for `operation` to the region's service and
// hands the reply to `extractor`, which calls `completion` exactly once.
// Returns at once; the extractor and the completion run on the network
// thread. When the service address cannot be formed, nothing is sent and
// the completion gets absent synchronously on the calling thread.
void sendSoapRequest(bool isChineseVersion, const QString &operation, const QString &envelope,
                     SoapExtractor extractor, SoapCompletion completion);

// Blocking form for worker threads: sends, waits until the completion has
// run, returns what it delivered. `onResult`, when given, runs inside the
// completion first. On the network thread it would wait for itself, so
// there it refuses: a diagnostic and absent, nothing sent.
OptionalText sendSoapRequestAndWait(bool isChineseVersion, const QString &operation, const QString &envelope,
                                    SoapExtractor extractor, const SoapCompletion &onResult = {});

// True on the thread that runs the extractors and completions.
bool isNetworkThread();

} // namespace korvane

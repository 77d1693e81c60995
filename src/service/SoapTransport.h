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

inline constexpr std::chrono::milliseconds kDefaultSoapRequestDeadline{60000};

// The most time one service request may take in all, counted from when it
// is sent (60 s unless changed; tests shorten it). A server that keeps
// sending a trickle never trips the transfer timeout above; at this
// deadline the request is aborted and ends as the transfer timeout does.
void setSoapRequestDeadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds soapRequestDeadline();

inline constexpr qint64 kDefaultSoapReplySizeLimit = 16 * 1024 * 1024;

// The largest reply body taken in, in bytes (16 MiB unless changed; tests
// make it smaller). As soon as more has arrived the request is aborted and
// ends with a transport error.
void setSoapReplySizeLimit(qint64 bytes);
qint64 soapReplySizeLimit();

// Sends one SOAP 1.2 request for `operation` to the region's service and
// hands the reply to `extractor`, which calls `completion` exactly once.
// Returns at once; the extractor and the completion run on the network
// thread. When the service address cannot be formed, nothing is sent and
// the completion gets absent synchronously on the calling thread. A redirect
// is never followed: its body goes to the extractor like any other.
void sendSoapRequest(bool isChineseVersion, const QString &operation, const QString &envelope, SoapExtractor extractor,
                     SoapCompletion completion);

// Blocking form for worker threads: sends, waits until the completion has
// run, returns what it delivered. `onResult`, when given, runs inside the
// completion first. On the network thread it would wait for itself, so
// there it refuses: a diagnostic and absent, nothing sent.
OptionalText sendSoapRequestAndWait(bool isChineseVersion, const QString &operation, const QString &envelope,
                                    SoapExtractor extractor, const SoapCompletion &onResult = {});

// True on the thread that runs the extractors and completions.
bool isNetworkThread();

} // namespace korvane

#include "SoapTransport.h"

#include "Diagnostics.h"
#include "NetworkThread.h"
#include "ServiceSettings.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QHash>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <semaphore>

#include <atomic>
#include <memory>

namespace korvane {

namespace {

std::atomic<qint64> g_timeoutMs{kDefaultSoapRequestTimeout.count()};

// The system's authorities plus those of KORVANE_EXTRA_CA_CERTS, read once
// per file: loading the system's store takes a while, and one configuration
// object lets Qt reuse its connections. Peer verification stays as it is:
// nothing here loosens it. Only used on the network thread.
void addExtraAuthorities(QNetworkRequest &request)
{
    const auto path = ServiceSettings::extraCaCertificatesPath();
    if (!path)
        return;
    static QHash<QString, std::optional<QSslConfiguration>> configurations;
    auto it = configurations.find(*path);
    if (it == configurations.end()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(*path, QSsl::Pem);
        std::optional<QSslConfiguration> configuration;
        if (extra.isEmpty()) {
            writeDiagnostic(QStringLiteral("⚠️ KORVANE_EXTRA_CA_CERTS: no certificate could be read from ") + *path);
        } else {
            configuration = QSslConfiguration::defaultConfiguration();
            configuration->setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
        }
        it = configurations.insert(*path, configuration);
    }
    if (*it)
        request.setSslConfiguration(**it);
}

// Qt reports HTTP error statuses as reply errors as well; those are not
// transport failures, since the status carries no meaning here.
bool isTransportFailure(const QNetworkReply &reply)
{
    switch (reply.error()) {
    case QNetworkReply::NoError:
        return false;
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::ProtocolUnknownError:
        // Mapped from the status line when one arrived; otherwise a real failure.
        return !reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    default:
        return true;
    }
}

HttpExchangeOutcome outcomeOf(QNetworkReply &reply)
{
    HttpExchangeOutcome outcome;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        outcome.httpStatus = status.toInt();
    if (isTransportFailure(reply)) {
        outcome.transportError = reply.errorString();
        return outcome;
    }
    QByteArray body = reply.readAll();
    if (!body.isEmpty())
        outcome.body = std::move(body);
    return outcome;
}

void startRequest(QNetworkAccessManager &manager, const QUrl &url, const QString &operation, const QByteArray &body,
                  const SoapExtractor &extractor, const SoapCompletion &completion)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(soapRequestTimeout().count()));
    request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8");
    request.setRawHeader("SOAPAction", ServiceSettings::soapActionText(url, operation));
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    addExtraAuthorities(request);

    QNetworkReply *reply = manager.post(request, body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, extractor, completion] {
        const HttpExchangeOutcome outcome = outcomeOf(*reply);
        reply->deleteLater();
        extractor(outcome, completion);
    });
}

} // namespace

void setSoapRequestTimeout(std::chrono::milliseconds timeout)
{
    g_timeoutMs.store(timeout.count());
}

std::chrono::milliseconds soapRequestTimeout()
{
    return std::chrono::milliseconds(g_timeoutMs.load());
}

bool isNetworkThread()
{
    return NetworkThread::isCurrentThread();
}

void sendSoapRequest(bool isChineseVersion, const QString &operation, const QString &envelope,
                     SoapExtractor extractor, SoapCompletion completion)
{
    const auto url = ServiceSettings::serviceURL(isChineseVersion);
    if (!url) {
        writeDiagnostic(operation == QLatin1String("GetPackagerEncryptedParams") ? QStringLiteral("❌ URL错误")
                                                                                  : QStringLiteral("URL错误"));
        completion(std::nullopt);
        return;
    }
    const QByteArray body = envelope.toUtf8();
    auto shared = std::make_shared<std::pair<SoapExtractor, SoapCompletion>>(std::move(extractor),
                                                                             std::move(completion));
    const bool queued = NetworkThread::post([url = *url, operation, body, shared](QNetworkAccessManager &manager) {
        startRequest(manager, url, operation, body, shared->first, shared->second);
    });
    if (!queued) {
        // Only after the application has shut the network down.
        shared->first(HttpExchangeOutcome{std::nullopt, std::nullopt,
                                          QStringLiteral("the network client has been stopped")},
                      shared->second);
    }
}

OptionalText sendSoapRequestAndWait(bool isChineseVersion, const QString &operation, const QString &envelope,
                                    SoapExtractor extractor, const SoapCompletion &onResult)
{
    if (isNetworkThread()) {
        writeDiagnostic(QStringLiteral("❌ ") + operation +
                        QStringLiteral(": a blocking request cannot wait on the network thread"));
        if (onResult)
            onResult(std::nullopt);
        return std::nullopt;
    }
    struct Cell
    {
        // std::binary_semaphore rather than QSemaphore: its hand-over is
        // visible to ThreadSanitizer, Qt's (inside the library) is not.
        std::binary_semaphore done{0};
        OptionalText result;
    };
    auto cell = std::make_shared<Cell>();
    sendSoapRequest(isChineseVersion, operation, envelope, std::move(extractor),
                    [cell, onResult](OptionalText result) {
                        if (onResult)
                            onResult(result);
                        cell->result = std::move(result);
                        cell->done.release(); // publishes the result to the waiting thread
                    });
    cell->done.acquire();
    return cell->result;
}

} // namespace korvane

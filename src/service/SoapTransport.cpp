#include "SoapTransport.h"

#include "Diagnostics.h"
#include "NetworkThread.h"
#include "ServiceSettings.h"

#include <QFile>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <semaphore>

#include <atomic>
#include <limits>
#include <memory>

namespace korvane {

namespace {

std::atomic<qint64> g_timeoutMs{kDefaultSoapRequestTimeout.count()};
std::atomic<qint64> g_deadlineMs{kDefaultSoapRequestDeadline.count()};
std::atomic<qint64> g_replySizeLimit{kDefaultSoapReplySizeLimit};

// The system's authorities plus those of KORVANE_EXTRA_CA_CERTS, read once
// per file: one configuration object lets Qt reuse its connections. The
// file is added to the default configuration, whose system authorities
// OpenSSL looks up on demand during the handshake: reading the whole store
// first costs more than the rest of a short command. (With Qt 6.4 only the
// overload taking a file keeps that lookup; the one taking a list turns it
// off, and a server signed by a system authority would be refused.) Peer
// verification stays as it is: nothing here loosens it. Only used on the
// network thread.
void addExtraAuthorities(QNetworkRequest &request)
{
    const auto path = ServiceSettings::extraCaCertificatesPath();
    if (!path)
        return;
    static QHash<QString, std::optional<QSslConfiguration>> configurations;
    auto it = configurations.find(*path);
    if (it == configurations.end()) {
        std::optional<QSslConfiguration> configuration = QSslConfiguration::defaultConfiguration();
        if (!configuration->addCaCertificates(*path, QSsl::Pem)) {
            writeDiagnostic(QStringLiteral("⚠️ KORVANE_EXTRA_CA_CERTS: no certificate could be read from ")
                            + *path);
            configuration.reset();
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

// Aborts `reply` as soon as more than `limit` bytes of its body have
// arrived; exceeded() tells the finished reply apart from other aborts.
class SizeCap
{
public:
    SizeCap(QNetworkReply *reply, qint64 limit)
        : m_reply(reply)
        , m_limit(qMax<qint64>(limit, 0))
    {
        // Qt stops taking from the connection at one byte past the cap, so
        // no more than that is ever held, however fast the bytes come.
        if (m_limit < std::numeric_limits<qint64>::max())
            reply->setReadBufferSize(m_limit + 1);
    }
    void check(qint64 received)
    {
        if (received <= m_limit || m_exceeded || m_reply->isFinished())
            return;
        m_exceeded = true;
        m_reply->abort(); // finishes the reply at once
    }
    bool exceeded() const { return m_exceeded; }
    QString description() const { return QStringLiteral("the reply is larger than %1 bytes").arg(m_limit); }

private:
    QNetworkReply *m_reply;
    qint64 m_limit;
    bool m_exceeded = false;
};

void startRequest(QNetworkAccessManager &manager, const QUrl &url, const QString &operation, const QByteArray &body,
                  const SoapExtractor &extractor, const SoapCompletion &completion)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(soapRequestTimeout().count()));
    // The envelope carries the account's authentication string: it goes to
    // the configured service only. A 3xx is read like any other reply.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8");
    request.setRawHeader("SOAPAction", ServiceSettings::soapActionText(url, operation));
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    addExtraAuthorities(request);

    QNetworkReply *reply = manager.post(request, body);
    auto cap = std::make_shared<SizeCap>(reply, soapReplySizeLimit());
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap] { cap->check(reply->bytesAvailable()); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [cap](qint64 received, qint64) { cap->check(received); });
    // The transfer timeout only sees silence; this ends a trickle too. An
    // abort ends the reply as the transfer timeout does.
    QTimer::singleShot(soapRequestDeadline(), Qt::PreciseTimer, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, cap, extractor, completion] {
        HttpExchangeOutcome outcome = outcomeOf(*reply);
        if (cap->exceeded()) {
            outcome.body.reset();
            outcome.transportError = cap->description();
        }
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

void setSoapRequestDeadline(std::chrono::milliseconds deadline)
{
    g_deadlineMs.store(deadline.count());
}

std::chrono::milliseconds soapRequestDeadline()
{
    return std::chrono::milliseconds(g_deadlineMs.load());
}

void setSoapReplySizeLimit(qint64 bytes)
{
    g_replySizeLimit.store(bytes);
}

qint64 soapReplySizeLimit()
{
    return g_replySizeLimit.load();
}

bool isNetworkThread()
{
    return NetworkThread::isCurrentThread();
}

void sendSoapRequest(bool isChineseVersion, const QString &operation, const QString &envelope, SoapExtractor extractor,
                     SoapCompletion completion)
{
    const auto url = ServiceSettings::serviceURL(isChineseVersion);
    if (!url) {
        writeDiagnostic(operation == QLatin1String("GetPackagerEncryptedParams") ? QStringLiteral("❌ URL错误")
                                                                                 : QStringLiteral("URL错误"));
        completion(std::nullopt);
        return;
    }
    const QByteArray body = envelope.toUtf8();
    auto shared =
        std::make_shared<std::pair<SoapExtractor, SoapCompletion>>(std::move(extractor), std::move(completion));
    const bool queued = NetworkThread::post([url = *url, operation, body, shared](QNetworkAccessManager &manager) {
        startRequest(manager, url, operation, body, shared->first, shared->second);
    });
    if (!queued) {
        // Only after the application has shut the network down.
        shared->first(
            HttpExchangeOutcome{std::nullopt, std::nullopt, QStringLiteral("the network client has been stopped")},
            shared->second);
    }
}

OptionalText sendSoapRequestAndWait(bool isChineseVersion, const QString &operation, const QString &envelope,
                                    SoapExtractor extractor, const SoapCompletion &onResult)
{
    if (isNetworkThread()) {
        writeDiagnostic(QStringLiteral("❌ ") + operation
                        + QStringLiteral(": a blocking request cannot wait on the network thread"));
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
    sendSoapRequest(isChineseVersion, operation, envelope, std::move(extractor), [cell, onResult](OptionalText result) {
        if (onResult)
            onResult(result);
        cell->result = std::move(result);
        cell->done.release(); // publishes the result to the waiting thread
    });
    cell->done.acquire();
    return cell->result;
}

} // namespace korvane

/*
 * Runs the double on a thread of its own and gives tests the means to control it. A call to
 * start() creates a temporary folder with certificates, moves a DoubleServer to a new thread and
 * has it listen there; stop() takes these down again. Scripting and reading back go straight to
 * the DoubleService, which lives as long as this object, so scripts, recorded requests and created
 * profiles survive a stop and a new start.
 */
#include "LicenceServiceDouble.h"

#include "DoubleServer.h"
#include "DoubleService.h"
#include "SoapText.h"
#include "TestCertificates.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/crypto.h>

#ifndef KORVANE_SERVICE_NAMESPACE_URI
#define KORVANE_SERVICE_NAMESPACE_URI "http://license.korvane.example/ASPNET.StarterKit.Commerce/PellucorLicenseService"
#endif

namespace korvane::testing {

// The order of the members matters. The service's initialiser reads the options, which must
// therefore be declared first, and the server comes after the service it points to and the thread
// it lives on, so that it is destroyed before them.
struct LicenceServiceDouble::Impl
{
    DoubleOptions options;
    DoubleService service;
    std::unique_ptr<QTemporaryDir> folder;
    std::optional<TestCertificates> certificates;
    std::unique_ptr<QThread> thread;
    std::unique_ptr<DoubleServer> server;
    // Also serves as the running flag: nonzero only between a successful start() and the next
    // stop().
    quint16 port = 0;

    Impl(DoubleAccount account, DoubleOptions opts)
        : options(std::move(opts))
        , service(std::move(account),
                  options.namespaceUri.isEmpty() ? QStringLiteral(KORVANE_SERVICE_NAMESPACE_URI) : options.namespaceUri)
    {
    }
};

LicenceServiceDouble::LicenceServiceDouble(DoubleAccount account)
    : LicenceServiceDouble(std::move(account), DoubleOptions())
{
}

LicenceServiceDouble::LicenceServiceDouble(DoubleAccount account, DoubleOptions options)
    : m_impl(std::make_unique<Impl>(std::move(account), std::move(options)))
{
}

LicenceServiceDouble::~LicenceServiceDouble()
{
    // The thread has to be finished before the members go, since destroying a QThread that still
    // runs aborts the program and the server uses the service by pointer.
    stop();
}

bool LicenceServiceDouble::start(quint16 port, QString *error)
{
    if (isRunning()) {
        if (error)
            *error = QStringLiteral("already running");
        return false;
    }
    m_impl->folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/korvane-double-XXXXXX"));
    if (!m_impl->folder->isValid()) {
        if (error)
            *error = QStringLiteral("cannot create a temporary folder: ") + m_impl->folder->errorString();
        m_impl->folder.reset();
        return false;
    }
    m_impl->certificates =
        TestCertificates::create(m_impl->folder->path(), m_impl->options.untrustedCertificate, error);
    if (!m_impl->certificates) {
        m_impl->folder.reset();
        return false;
    }

    m_impl->thread = std::make_unique<QThread>();
    m_impl->thread->setObjectName(QStringLiteral("licence-double"));
    m_impl->server = std::make_unique<DoubleServer>(&m_impl->service);
    // Must be done from the thread that created the server. From here on, calls queued to it run
    // on the double's thread.
    m_impl->server->moveToThread(m_impl->thread.get());
    // The thread lets go of its TLS library state itself, as its last act,
    // as the client's network thread does: left to the thread's own exit,
    // that could run while the test program's exit frees the same state
    // (seen as a heap corruption in a test program at exit).
    QObject::connect(
        m_impl->thread.get(), &QThread::finished, m_impl->thread.get(), [] { OPENSSL_thread_stop(); },
        Qt::DirectConnection);
    m_impl->thread->start();

    bool listening = false;
    QString why;
    DoubleServer *server = m_impl->server.get();
    const TestCertificates certificates = *m_impl->certificates;
    // The call blocks until listen() has returned, which keeps the captured references valid and
    // makes the result readable right after. It also means the listener is created on the thread
    // that will serve it.
    QMetaObject::invokeMethod(
        server, [&] { listening = server->listen(certificates, port, &why); }, Qt::BlockingQueuedConnection);
    if (!listening) {
        if (error)
            *error = why;
        // The port is still 0 here, but the thread is running, so it needs the full teardown.
        stop();
        return false;
    }
    // Can be read directly from this thread: listen() is done, and the value next changes in
    // shutdown().
    m_impl->port = server->port();
    return true;
}

void LicenceServiceDouble::stop()
{
    // Tests the thread and not isRunning(), because a failed start() comes here with a live thread
    // and port 0. A second stop() finds no thread and skips this block.
    if (m_impl->thread) {
        DoubleServer *server = m_impl->server.get();
        // Has to come before quit(), as it needs the event loop to run it. The caller must be on
        // another thread: a request observer runs on the double's own thread, and a blocking call
        // from there would wait for itself.
        QMetaObject::invokeMethod(
            server, [server] { server->shutdown(); }, Qt::BlockingQueuedConnection);
        m_impl->thread->quit();
        // After this no code runs on the thread any more, so the server can be deleted from here.
        m_impl->thread->wait();
        m_impl->server.reset(); // holds no children any more
        m_impl->thread.reset();
    }
    m_impl->port = 0;
    m_impl->certificates.reset();
    m_impl->folder.reset(); // removes the keys and certificates
}

bool LicenceServiceDouble::isRunning() const
{
    return m_impl->port != 0;
}

quint16 LicenceServiceDouble::port() const
{
    return m_impl->port;
}

QString LicenceServiceDouble::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_impl->port);
}

QString LicenceServiceDouble::caCertificatePath() const
{
    // Empty unless certificates exist, that is, before start() and after stop().
    return m_impl->certificates ? m_impl->certificates->caCertificatePath : QString();
}

void LicenceServiceDouble::applyToEnvironment() const
{
    // The values are fixed at the time of the call, so it belongs after start() and has to be
    // repeated if a restart brings another port or folder. Both host variables point at the same
    // double, and stop() does not take the variables back.
    const QByteArray host = hostAndPort().toUtf8();
    qputenv("KORVANE_INTERNATIONAL_HOST", host);
    qputenv("KORVANE_CHINA_HOST", host);
    qputenv("KORVANE_EXTRA_CA_CERTS", QFile::encodeName(caCertificatePath()));
}

void LicenceServiceDouble::scriptNextReply(const QString &operation, const ScriptedReply &reply)
{
    m_impl->service.scriptNextReply(operation, reply);
}

void LicenceServiceDouble::clearScripts()
{
    m_impl->service.clearScripts();
}

QList<ReceivedRequest> LicenceServiceDouble::requests() const
{
    return m_impl->service.requests();
}

QList<ReceivedRequest> LicenceServiceDouble::requests(const QString &operation) const
{
    QList<ReceivedRequest> matching;
    // Filters a copy of the records, so the service's mutex is not held during the loop.
    for (const ReceivedRequest &r : m_impl->service.requests()) {
        if (r.operation == operation)
            matching.append(r);
    }
    return matching;
}

QHash<QString, int> LicenceServiceDouble::requestCountsBy(const QString &operation, const QString &parameter) const
{
    QHash<QString, int> counts;
    for (const ReceivedRequest &r : requests(operation)) {
        const std::optional<soap::OperationElement> element = soap::findOperation(QString::fromUtf8(r.body));
        // For the parameter ProfileID, requests with 7, 7 and 9 give a count of 2 for "7" and 1
        // for "9"; requests lacking the parameter are counted under the empty string.
        if (element)
            ++counts[soap::parameter(element->content, parameter).value_or(QString())];
    }
    return counts;
}

void LicenceServiceDouble::clearRequests()
{
    m_impl->service.clearRequests();
}

void LicenceServiceDouble::setRequestObserver(std::function<void(const ReceivedRequest &)> observer)
{
    m_impl->service.setRequestObserver(std::move(observer));
}

QList<PacedReply> LicenceServiceDouble::pacedReplies() const
{
    return m_impl->service.pacedReplies();
}

bool LicenceServiceDouble::waitForRequests(int count, int timeoutMs) const
{
    return m_impl->service.waitForRequests(count, timeoutMs);
}

QList<CreatedProfile> LicenceServiceDouble::createdProfiles() const
{
    return m_impl->service.createdProfiles();
}

QList<RightAttachment> LicenceServiceDouble::rightAttachments() const
{
    return m_impl->service.rightAttachments();
}

QString LicenceServiceDouble::encryptedParamFor(const QString &profileId)
{
    // Opaque to the client, stable per profile, and different for every id.
    const QByteArray digest =
        QCryptographicHash::hash("korvane-double-profile:" + profileId.toUtf8(), QCryptographicHash::Sha256);
    // The same function supplies normalAnswer(), so a test can work out the expected value from
    // the id alone. The text is 50 characters long: the 6 of the prefix and 44 for the 32 digest
    // bytes in Base64.
    return QStringLiteral("KVEP1.") + QString::fromLatin1(digest.toBase64());
}

} // namespace korvane::testing

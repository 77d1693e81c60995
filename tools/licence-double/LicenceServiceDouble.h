#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvane::testing {

// A local stand-in for the licence service: a real HTTPS server on 127.0.0.1
// speaking the SOAP contract of the six operations. Its certificate comes
// from a throw-away CA made at start. It runs on a thread of its own, so a
// caller may block while it answers.

struct DoubleEntry
{
    QString id;
    QString name;
};

struct DoubleAccount
{
    QString email = QStringLiteral("admin@korvane.example");
    QString authString = QStringLiteral("demo-auth-string");
    QString accountId = QStringLiteral("1001");
    QList<DoubleEntry> profiles;
    QList<DoubleEntry> rights;
};

// What the double sends for the next request of one operation, instead of
// its normal answer.
struct ScriptedReply
{
    int httpStatus = 200;
    // The whole body as raw bytes (may be invalid UTF-8). Absent: a normal
    // SOAP reply built around resultText.
    std::optional<QByteArray> rawBody;
    // Result text put inside the result element (not escaped).
    QString resultText;
    // GetPackagerEncryptedParams only: the ProfileEncryptedParam text; absent
    // leaves the element out.
    std::optional<QString> encryptedParam;
    // Answer with headers but no body at all (Content-Length: 0).
    bool emptyBody = false;
    // Wait this long before answering.
    int delayMs = 0;
    // Close the connection without an answer, or after sending half the body.
    // Qt's HTTP client silently sends a request again once when a connection
    // closes before the first byte of a reply: script closeWithoutReply twice
    // to make it reach the caller, and read requests() to see the resend.
    bool closeWithoutReply = false;
    bool closeMidBody = false;
    // Send the answer the double would give anyway (with its effects on the
    // account); httpStatus, delayMs and the two closing options still apply,
    // the body fields above are ignored.
    bool normalAnswer = false;
    // Header lines added after Content-Length, in this order (a redirect's
    // Location, say).
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    // Send the head at once, then the body one byte at a time, this far
    // apart. closeMidBody is ignored.
    int trickleIntervalMs = 0;
    // When positive: a body of this many filler bytes instead of the body
    // fields above, announced whole and written only as fast as the client
    // takes it, so that a client that stops reading stops the double too.
    // closeMidBody is ignored.
    qint64 streamedBodyBytes = 0;
};

// What became of a reply whose body went out piece by piece (trickled or
// streamed), in the order they were started.
struct PacedReply
{
    QString operation;
    qint64 bodyBytes = 0; // announced in Content-Length
    qint64 bytesSent = 0; // of the body, handed to the socket so far
    bool ended = false;   // the whole body went out, or the connection ended
};

struct DoubleOptions
{
    // Serve a self-signed certificate that the CA of caCertificatePath() did
    // not sign, so that a client trusting that CA must refuse the server.
    bool untrustedCertificate = false;
    // Namespace of the operation elements in the replies; empty means the
    // namespace the build is configured with.
    QString namespaceUri;
};

struct ReceivedRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;
    QString operation; // element name of the operation found in the body
};

struct CreatedProfile
{
    QString id;
    QString name;
    QString productId;
};

struct RightAttachment
{
    QString rightId;
    QString profileId;
};

class LicenceServiceDouble
{
public:
    explicit LicenceServiceDouble(DoubleAccount account = {});
    LicenceServiceDouble(DoubleAccount account, DoubleOptions options);
    ~LicenceServiceDouble();
    LicenceServiceDouble(const LicenceServiceDouble &) = delete;
    LicenceServiceDouble &operator=(const LicenceServiceDouble &) = delete;

    // Makes the CA and the server certificate (openssl CLI) in a temporary
    // folder and listens on 127.0.0.1 (port 0 picks a free one).
    bool start(quint16 port = 0, QString *error = nullptr);
    void stop();
    bool isRunning() const;

    quint16 port() const;
    QString hostAndPort() const; // "127.0.0.1:PORT"
    QString caCertificatePath() const;

    // Points this process at the double: KORVANE_INTERNATIONAL_HOST and
    // KORVANE_CHINA_HOST = hostAndPort(), KORVANE_EXTRA_CA_CERTS = the CA file.
    void applyToEnvironment() const;

    // Replies are used first in, first out, per operation name.
    void scriptNextReply(const QString &operation, const ScriptedReply &reply);
    void clearScripts();

    QList<ReceivedRequest> requests() const;
    QList<ReceivedRequest> requests(const QString &operation) const;
    // How many requests of `operation` carried each value of `parameter`
    // (AddLicenseProfile by ProfileName, say); a request without it counts
    // under an empty value.
    QHash<QString, int> requestCountsBy(const QString &operation, const QString &parameter) const;
    // Waits (without a running event loop) until at least `count` requests
    // have been received or timeoutMs has passed; true when they arrived.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();
    // Called on the double's own thread for every request, once recorded.
    // Set it before start().
    void setRequestObserver(std::function<void(const ReceivedRequest &)> observer);

    // Trickled and streamed replies so far; clearRequests() forgets them too.
    QList<PacedReply> pacedReplies() const;

    QList<CreatedProfile> createdProfiles() const;
    QList<RightAttachment> rightAttachments() const;
    // The parameter the double hands out for a profile id.
    static QString encryptedParamFor(const QString &profileId);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace korvane::testing

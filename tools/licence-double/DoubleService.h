#pragma once

#include "HttpRequestParser.h"
#include "LicenceServiceDouble.h"
#include "SoapText.h"

#include <QHash>
#include <QMutex>
#include <QQueue>

namespace korvane::testing {

// What a connection has to send back for one request.
struct PlannedReply
{
    int httpStatus = 200;
    QByteArray contentType = "application/soap+xml; charset=utf-8";
    QByteArray body;
    int delayMs = 0;
    bool closeWithoutReply = false;
    bool closeMidBody = false;
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    int trickleIntervalMs = 0;
    qint64 streamedBodyBytes = 0; // when positive, filler in place of body
    QString operation;            // for the record of a paced reply
};

// The account and the bookkeeping of the double. Called from the server
// thread for every request and from the test's threads for scripting and
// reading back; everything is guarded by one mutex.
class DoubleService
{
public:
    DoubleService(DoubleAccount account, QString namespaceUri);

    PlannedReply handle(const HttpRequest &request);
    // A request that could not be read as HTTP at all.
    PlannedReply badRequest();

    void scriptNextReply(const QString &operation, const ScriptedReply &reply);
    void clearScripts();
    QList<ReceivedRequest> requests() const;
    void clearRequests();
    void setRequestObserver(std::function<void(const ReceivedRequest &)> observer);
    bool waitForRequests(int count, int timeoutMs) const;
    QList<CreatedProfile> createdProfiles() const;
    QList<RightAttachment> rightAttachments() const;

    // The record of a reply whose body goes out piece by piece: started by
    // the connection, brought up to date as it writes. clearRequests()
    // forgets these records too; updates of a forgotten one are dropped.
    quint64 startPacedReply(const QString &operation, qint64 bodyBytes);
    void updatePacedReply(quint64 id, qint64 bytesSent, bool ended);
    QList<PacedReply> pacedReplies() const;

private:
    QList<soap::ReplyElement> normalAnswer(const QString &operation, const QString &content);
    bool knownProfile(const QString &id) const;
    bool knownRight(const QString &id) const;

    mutable QMutex m_mutex;
    DoubleAccount m_account;
    QString m_namespaceUri;
    qint64 m_nextProfileId = 0;
    QHash<QString, QQueue<ScriptedReply>> m_scripts;
    QList<ReceivedRequest> m_requests;
    std::function<void(const ReceivedRequest &)> m_observer;
    QList<CreatedProfile> m_created;
    QList<RightAttachment> m_attachments;
    quint64 m_nextPacedId = 1;
    QList<std::pair<quint64, PacedReply>> m_paced;
};

} // namespace korvane::testing

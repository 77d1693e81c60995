/*
 * Decides what the double answers to each HTTP request and keeps the records that tests read back.
 * A request is logged and shown to the observer first, then checked for path, method and
 * operation, and at last answered from the operation's script queue or, when that is empty, from
 * the account data. Profiles added by a request join the account, so later requests see them. One
 * mutex guards the state shared between the server thread and the test threads; normalAnswer() and
 * the lookups it uses rely on their caller holding it.
 */
#include "DoubleService.h"

#include <QThread>

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace korvane::testing {

namespace {

const QByteArray kServicePath = "/pellucorlicenseservice.asmx";

const QStringList kOperations = {
    QStringLiteral("WebServiceLogin"),          QStringLiteral("ListLicenseProfilesAsString"),
    QStringLiteral("ListRightsAsString"),       QStringLiteral("AddLicenseProfile"),
    QStringLiteral("AddRightToLicenseProfile"), QStringLiteral("GetPackagerEncryptedParams"),
};

// The code the service gives for an unknown account or a wrong
// authentication string.
const QString kWrongCredentials = QStringLiteral("-3");

// Ids are compared as the service's database would: by number when both
// read as one, else as text.
bool sameId(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    // Thus "007" matches "7", while "7a" does not, because it fails to convert as a whole.
    bool okA = false, okB = false;
    const qlonglong x = a.toLongLong(&okA);
    const qlonglong y = b.toLongLong(&okB);
    return okA && okB && x == y;
}

// Entries 1/Basic and 2/Full give "1||Basic;;2||Full"; an empty list gives an empty string.
QString catalogueText(const QList<DoubleEntry> &entries)
{
    QStringList pieces;
    for (const DoubleEntry &e : entries)
        pieces << e.id + QStringLiteral("||") + e.name;
    return pieces.join(QStringLiteral(";;"));
}

// Replaces the SOAP content type that PlannedReply starts with, for errors raised before a SOAP
// operation comes into play.
PlannedReply plainReply(int status, const QByteArray &text)
{
    PlannedReply r;
    r.httpStatus = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

} // namespace

DoubleService::DoubleService(DoubleAccount account, QString namespaceUri)
    : m_account(std::move(account))
    , m_namespaceUri(std::move(namespaceUri))
{
    // New profiles get ids above every numeric id the account starts with.
    qint64 highest = 5000;
    // Ids 7 and 6001 make the next one 6002; if none is above 5000 it is 5001. Ids that are not
    // numbers are passed over, as they cannot collide with a generated one.
    for (const DoubleEntry &p : m_account.profiles) {
        bool ok = false;
        const qint64 v = p.id.toLongLong(&ok);
        if (ok && v > highest)
            highest = v;
    }
    m_nextProfileId = highest + 1;
}

PlannedReply DoubleService::handle(const HttpRequest &request)
{
    const QString text = QString::fromUtf8(request.body);
    const std::optional<soap::OperationElement> element = soap::findOperation(text);

    ReceivedRequest record;
    record.method = request.method;
    record.path = request.path;
    record.headers = request.headers;
    record.body = request.body;
    // Stays empty if the body holds no operation; the request is recorded all the same.
    if (element)
        record.operation = element->name;
    std::function<void(const ReceivedRequest &)> observer;
    {
        QMutexLocker lock(&m_mutex);
        // Recorded ahead of the checks below, so requests answered with 404, 405 or a fault also
        // count in waitForRequests().
        m_requests.append(record);
        // Copied under the lock, so another thread can replace the observer while this copy runs.
        observer = m_observer;
    }
    if (observer)
        observer(record); // outside the lock: it may call back into us

    // Locked afresh for the scripts and the account. A reply that the observer scripts for this
    // very request is already queued by now and will be used for it.
    QMutexLocker lock(&m_mutex);

    // The query string plays no part in the match: a path ending in ".asmx?x=1" is compared
    // without "?x=1", and letter case is ignored.
    QByteArray path = request.path;
    if (const qsizetype q = path.indexOf('?'); q >= 0)
        path.truncate(q);
    if (path.compare(kServicePath, Qt::CaseInsensitive) != 0)
        return plainReply(404, "Not Found");
    if (request.method != "POST")
        return plainReply(405, "Method Not Allowed");
    if (!element || !kOperations.contains(element->name)) {
        PlannedReply fault;
        fault.httpStatus = 500;
        fault.body = soap::faultEnvelope(true, QStringLiteral("Unable to handle request: unknown operation."));
        return fault;
    }

    const QString &operation = element->name;
    auto script = m_scripts.find(operation);
    // Both tests are needed: an operation never scripted has no queue, while one whose scripts are
    // used up keeps an empty queue in the hash.
    if (script == m_scripts.end() || script->isEmpty()) {
        PlannedReply normal;
        normal.body = soap::responseEnvelope(operation, m_namespaceUri, normalAnswer(operation, element->content));
        return normal;
    }

    // Taken out of the queue, so a script serves one request. Two queued replies answer the next
    // two calls of that operation, and the third gets the normal answer again.
    const ScriptedReply s = script->dequeue();
    PlannedReply reply;
    reply.httpStatus = s.httpStatus;
    reply.delayMs = s.delayMs;
    reply.closeWithoutReply = s.closeWithoutReply;
    reply.closeMidBody = s.closeMidBody;
    reply.extraHeaders = s.extraHeaders;
    reply.trickleIntervalMs = s.trickleIntervalMs;
    reply.streamedBodyBytes = s.streamedBodyBytes;
    reply.operation = operation;
    // The first matching case wins: streamed filler, then the normal answer, then a raw body, then
    // a deliberately empty one, and the scripted result text if none of these is set.
    if (s.streamedBodyBytes > 0) {
        // The connection makes up the filler as it goes.
    } else if (s.normalAnswer) {
        // This has its usual effects even when the script also closes the connection without a
        // reply: an AddLicenseProfile request with valid credentials still creates its profile.
        reply.body = soap::responseEnvelope(operation, m_namespaceUri, normalAnswer(operation, element->content));
    } else if (s.rawBody) {
        reply.body = *s.rawBody;
    } else if (!s.emptyBody) {
        // The scripted text goes in as given, without the escapeXml() step that normalAnswer()
        // applies to its own results.
        QList<soap::ReplyElement> elements{{operation + QStringLiteral("Result"), s.resultText}};
        if (s.encryptedParam && operation == QLatin1String("GetPackagerEncryptedParams"))
            elements.append({QStringLiteral("ProfileEncryptedParam"), *s.encryptedParam});
        reply.body = soap::responseEnvelope(operation, m_namespaceUri, elements);
    }
    return reply;
}

PlannedReply DoubleService::badRequest()
{
    PlannedReply r = plainReply(400, "Bad Request");
    return r;
}

// Called with the mutex held.
QList<soap::ReplyElement> DoubleService::normalAnswer(const QString &operation, const QString &content)
{
    // A missing parameter reads as an empty string, so the checks below treat it like one sent
    // empty.
    const auto param = [&content](const char *name) {
        return soap::parameter(content, QString::fromLatin1(name)).value_or(QString());
    };
    const QString resultName = operation + QStringLiteral("Result");
    const auto result = [&resultName](const QString &text) {
        return QList<soap::ReplyElement>{{resultName, soap::escapeXml(text)}};
    };

    // Comes before the operations, so a request with wrong credentials neither creates a profile
    // nor attaches a right.
    if (param("AdminEmail") != m_account.email || param("WebServiceAuthStr") != m_account.authString)
        return result(kWrongCredentials);

    if (operation == QLatin1String("WebServiceLogin"))
        return result(m_account.accountId);
    if (operation == QLatin1String("ListLicenseProfilesAsString"))
        return result(catalogueText(m_account.profiles));
    if (operation == QLatin1String("ListRightsAsString"))
        return result(catalogueText(m_account.rights));
    if (operation == QLatin1String("AddLicenseProfile")) {
        // The counter moves on with each profile, so ids are not reused, and two requests with the
        // same name yield two profiles.
        CreatedProfile created{QString::number(m_nextProfileId++), param("ProfileName"), param("YourProductID")};
        m_created.append(created);
        // Makes the new profile visible to ListLicenseProfilesAsString and acceptable to
        // knownProfile() from the next request on.
        m_account.profiles.append({created.id, created.name});
        return result(created.id);
    }
    if (operation == QLatin1String("AddRightToLicenseProfile")) {
        const QString rightId = param("RightID");
        const QString profileId = param("LicenseProfileID");
        // Both ids must exist, or the answer is "0" and nothing is recorded. Repeating a valid
        // pair records it again.
        if (!knownRight(rightId) || !knownProfile(profileId))
            return result(QStringLiteral("0"));
        m_attachments.append({rightId, profileId});
        return result(QStringLiteral("1"));
    }
    // GetPackagerEncryptedParams
    const QString profileId = param("ProfileID");
    if (!knownProfile(profileId))
        return result(QStringLiteral("0"));
    // Success carries two elements, the result "1" and the parameter itself; an unknown profile
    // gets the lone "0" above.
    QList<soap::ReplyElement> elements = result(QStringLiteral("1"));
    elements.append(
        {QStringLiteral("ProfileEncryptedParam"), soap::escapeXml(LicenceServiceDouble::encryptedParamFor(profileId))});
    return elements;
}

bool DoubleService::knownProfile(const QString &id) const
{
    for (const DoubleEntry &p : m_account.profiles) {
        if (sameId(p.id, id))
            return true;
    }
    return false;
}

bool DoubleService::knownRight(const QString &id) const
{
    for (const DoubleEntry &r : m_account.rights) {
        if (sameId(r.id, id))
            return true;
    }
    return false;
}

void DoubleService::scriptNextReply(const QString &operation, const ScriptedReply &reply)
{
    QMutexLocker lock(&m_mutex);
    // The first script for an operation creates its queue; later ones line up behind it.
    m_scripts[operation].enqueue(reply);
}

void DoubleService::clearScripts()
{
    QMutexLocker lock(&m_mutex);
    m_scripts.clear();
}

QList<ReceivedRequest> DoubleService::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

void DoubleService::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
    // The id counter is left alone, so a connection still writing an old reply cannot update a
    // record started after this point.
    m_paced.clear();
}

bool DoubleService::waitForRequests(int count, int timeoutMs) const
{
    // Polls instead of waiting on a condition: a wait inside Qt's library
    // releases the mutex where ThreadSanitizer cannot see it.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        {
            // Held just for the check, so handle() can add requests during the sleep. The count
            // covers all requests since the last clearRequests(), not those since this call.
            QMutexLocker lock(&m_mutex);
            if (m_requests.size() >= count)
                return true;
        }
        // Tested after the count, so a timeout of 0 still gets one look; a negative one never
        // expires.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
}

void DoubleService::setRequestObserver(std::function<void(const ReceivedRequest &)> observer)
{
    QMutexLocker lock(&m_mutex);
    m_observer = std::move(observer);
}

QList<CreatedProfile> DoubleService::createdProfiles() const
{
    QMutexLocker lock(&m_mutex);
    return m_created;
}

QList<RightAttachment> DoubleService::rightAttachments() const
{
    QMutexLocker lock(&m_mutex);
    return m_attachments;
}

quint64 DoubleService::startPacedReply(const QString &operation, qint64 bodyBytes)
{
    QMutexLocker lock(&m_mutex);
    PacedReply record;
    record.operation = operation;
    record.bodyBytes = bodyBytes;
    const quint64 id = m_nextPacedId++;
    m_paced.append({id, record});
    return id;
}

void DoubleService::updatePacedReply(quint64 id, qint64 bytesSent, bool ended)
{
    QMutexLocker lock(&m_mutex);
    for (auto &[recordId, record] : m_paced) {
        if (recordId == id) {
            record.bytesSent = bytesSent;
            // Once set, the flag stays set, even if a later update passes false.
            record.ended = record.ended || ended;
            return;
        }
    }
}

QList<PacedReply> DoubleService::pacedReplies() const
{
    QMutexLocker lock(&m_mutex);
    QList<PacedReply> records;
    for (const auto &entry : m_paced)
        records.append(entry.second);
    return records;
}

} // namespace korvane::testing

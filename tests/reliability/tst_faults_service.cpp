// Fault matrix, licence service: each row is a way the service or the way to
// it can fail, met by the manual batch (at GetPackagerEncryptedParams), by a
// watch pass (at AddLicenseProfile) and by `korvane-batch encrypt` (at the
// sign-in or at GetPackagerEncryptedParams). For each: what the items, the
// processing log, standard output and the exit status show. A failure never
// starts the packager, never changes an item and never stores a mapping; the
// next pass after the fault has gone provisions and encrypts normally.

#include "AutoEncryptionState.h"
#include "FaultMatrixFixture.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "ManualEncryptionState.h"
#include "NotificationCenter.h"
#include "SoapTransport.h"
#include "tst_auto_support.h"
#include "tst_reliability_support.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Upper bound in milliseconds for the waits of this suite. A wait returns as soon as its condition
// holds, so only a hang takes the full two minutes.
constexpr int kWaitMs = 120000;
// The operation names do two jobs: they select which request a scripted reply answers, and with
// "Result" appended they name the element that the out-of-order row rearranges.
const QString kPackagerOperation = QStringLiteral("GetPackagerEncryptedParams");
const QString kProfileOperation = QStringLiteral("AddLicenseProfile");
// Paths relative to the watched folder. Both files share the folder 12_A, so a watch pass has one
// folder to provision and stores one mapping. The tests also spell the number of files out as
// literals ("2 completed", "of 2 files", two packager runs), and these must change together with
// this list.
const QStringList kFiles = {QStringLiteral("12_A/a.mp4"), QStringLiteral("12_A/b.mp4")};

// The values travel through the test table as int and are cast back with Fault(fault). A new value
// needs a case in the FaultScope constructor, a row in addRows() and, when the service side can
// show something about it, a case in evidence().
enum class Fault {
    unreachable,
    untrustedCertificate,
    slowerThanTimeout,
    closedMidBody,
    http500Fault,
    http500WithResult,
    body50MbWithoutResult,
    body50MbWithResult,
    invalidUtf8,
    resultTagsMissing,
    resultTagsOutOfOrder,
    emptyBody,
    redirectedElsewhere,
    tricklePastDeadline,
    streamedPastSizeCap,
};

// The trickle: one byte this often, well inside the idle timeout of the
// row, so that only the total deadline can end it.
constexpr auto kTrickleInterval = 250ms;
// Longer than kTrickleEndsWithin on purpose: a request that ended only after this timeout would be
// reported by evidence() instead of passing for one ended by the deadline.
constexpr auto kTrickleIdleTimeout = 30s;
// At one byte every 250 ms, about eight bytes of the answer get out before this deadline ends the
// request.
constexpr auto kShortDeadline = 2s;
// Far below the time the trickle would need for the whole answer.
constexpr auto kTrickleEndsWithin = 20s;
// Only requests made in this process get this 1 MiB cap. The streamed body is 256 times as large.
constexpr qint64 kShortSizeCap = 1024 * 1024;
// Far more than the cap, the real one included, plus what the two ends of a
// connection buffer.
constexpr qint64 kStreamedBodyBytes = 256LL * 1024 * 1024;

// Tells the faults that replace the host itself from those scripted for one operation. Under a
// global fault every request to the service fails, so the command line already stops at its
// sign-in and expects other output.
bool isGlobal(Fault fault)
{
    return fault == Fault::unreachable || fault == Fault::untrustedCertificate;
}

// Inserts the content byte for byte, without escaping or checking it. The invalid UTF-8 row relies
// on that, and so do the rows with deliberately wrong elements.
QByteArray envelope(const QByteArray &content)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<soap12:Envelope "
           "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
           + content + "</soap12:Body></soap12:Envelope>";
}

// The result elements of a good reply of `operation`: profile 7, which the
// double knows.
QByteArray goodResult(const QString &operation)
{
    // Any operation other than kProfileOperation gets the packager answer below, so a third
    // operation would need its own branch here.
    if (operation == kProfileOperation)
        return "<AddLicenseProfileResponse><AddLicenseProfileResult>7</AddLicenseProfileResult>"
               "</AddLicenseProfileResponse>";
    // The encrypted parameter is the one the double derives for profile 7. The tests decrypt the
    // output with the same value, so a parameter altered on its way through the client would show
    // there.
    return "<GetPackagerEncryptedParamsResponse><GetPackagerEncryptedParamsResult>1"
           "</GetPackagerEncryptedParamsResult><ProfileEncryptedParam>"
           + LicenceServiceDouble::encryptedParamFor(QStringLiteral("7")).toUtf8()
           + "</ProfileEncryptedParam></GetPackagerEncryptedParamsResponse>";
}

// A reply whose body is sent as given, in place of the double's own answer. The double creates no
// profile for it, which is why rows built this way expect no lost profiles.
ScriptedReply raw(const QByteArray &body, int status = 200)
{
    ScriptedReply reply;
    reply.rawBody = body;
    reply.httpStatus = status;
    return reply;
}

// A port of 127.0.0.1 that refuses every connection while it lives: bound,
// never listening. A port that was only free a moment ago could meanwhile be
// given to a server of another test running at the same time.
class RefusingPort
{
public:
    // Leaves port() at 0 when any step fails, and FaultScope turns that into ok() == false.
    RefusingPort()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Zero initialisation leaves sin_port at 0, which asks the kernel to pick a free port. The
        // number is therefore known only after bind(), and getsockname() has to read it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // Closing the socket gives the port up, and another process may then listen on it. The object
    // must outlive every request that is meant to be refused.
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // reused for something else.
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    quint16 port() const { return m_port; }

private:
    // Negative when socket() failed; the constructor and the destructor both check for that.
    int m_fd;
    quint16 m_port = 0;
};

// A fault in force while it lives.
class FaultScope
{
public:
    // Puts the fault in force, by environment variables, by a scripted reply for the operation or
    // by process-wide SOAP settings. Build it before the code under test sends its request, check
    // ok(), and keep it alive until evidence() has been read.
    FaultScope(Fault fault, const QString &operation, LicenceServiceDouble &service)
        : m_fault(fault)
        , m_operation(operation)
        , m_service(service)
    {
        // Started before the fault is set up, so the elapsed time in evidence() covers the whole
        // request and can only overstate it, never understate it.
        m_since.start();
        switch (fault) {
        case Fault::unreachable: {
            m_refusing = std::make_unique<RefusingPort>();
            m_ok = m_refusing->port() != 0;
            // Both host variables get the refusing address, so whichever of the two the client
            // uses, it does not reach the working double.
            const QByteArray host = "127.0.0.1:" + QByteArray::number(m_refusing->port());
            set("KORVANE_INTERNATIONAL_HOST", host);
            set("KORVANE_CHINA_HOST", host);
            break;
        }
        // The certificate belongs to the server and not to a single reply, so this fault cannot be
        // scripted on the shared double. A second double is started, and both host variables point
        // to it.
        case Fault::untrustedCertificate: {
            DoubleOptions options;
            options.untrustedCertificate = true;
            m_untrusted = std::make_unique<LicenceServiceDouble>(DoubleAccount{}, options);
            m_ok = m_untrusted->start();
            set("KORVANE_INTERNATIONAL_HOST", m_untrusted->hostAndPort().toUtf8());
            set("KORVANE_CHINA_HOST", m_untrusted->hostAndPort().toUtf8());
            set("KORVANE_EXTRA_CA_CERTS", QFile::encodeName(m_untrusted->caCertificatePath()));
            break;
        }
        case Fault::slowerThanTimeout: {
            // The reply comes after 3000 ms against a timeout of 500 ms, a margin of six times. As
            // normalAnswer is set, the service still carries out the request, so a profile is
            // created that the client never hears of.
            setSoapRequestTimeout(500ms);
            m_timeoutShortened = true;
            ScriptedReply slow;
            slow.normalAnswer = true;
            slow.delayMs = 3000;
            service.scriptNextReply(operation, slow);
            break;
        }
        // Here too the service does its work first and only the answer is lost, which gives this
        // row its one lost profile.
        case Fault::closedMidBody: {
            ScriptedReply cut;
            cut.normalAnswer = true;
            cut.closeMidBody = true;
            service.scriptNextReply(operation, cut);
            break;
        }
        case Fault::http500Fault:
            service.scriptNextReply(
                operation, raw(envelope("<soap12:Fault><soap12:Code><soap12:Value>soap12:Receiver</soap12:Value>"
                                        "</soap12:Code><soap12:Reason><soap12:Text xml:lang=\"en\">Server was "
                                        "unable to process request.</soap12:Text></soap12:Reason></soap12:Fault>"),
                               500));
            break;
        // The same good body as a status 200 reply would carry. The row expects success, which
        // pins down that the client judges a reply by its content and not by the status alone.
        case Fault::http500WithResult:
            service.scriptNextReply(operation, raw(envelope(goodResult(operation)), 500));
            break;
        // 50 MiB is 52,428,800 bytes, against a limit of 16,777,216. The transfer is aborted, so
        // the tests expect the transport line and not the one for a missing result.
        case Fault::body50MbWithoutResult:
            service.scriptNextReply(operation, raw(QByteArray(50 * 1024 * 1024, 'x')));
            break;
        // The result stands behind the padding. A client that read everything would find it and
        // succeed, so the expected failure shows that the size limit acts first.
        case Fault::body50MbWithResult:
            service.scriptNextReply(operation, raw(envelope("<Padding>" + QByteArray(50 * 1024 * 1024, 'x')
                                                            + "</Padding>" + goodResult(operation))));
            break;
        case Fault::invalidUtf8:
            // Good result tags around bytes that are not UTF-8.
            service.scriptNextReply(operation, raw(envelope(goodResult(operation) + "<Note>\xff\xfe\xc3\x28</Note>")));
            break;
        case Fault::resultTagsMissing:
            service.scriptNextReply(operation, raw(envelope("<Response><Result>1</Result></Response>")));
            break;
        case Fault::resultTagsOutOfOrder: {
            QByteArray body = goodResult(operation);
            const QByteArray element = operation.toUtf8() + "Result";
            // Swaps the opening and closing tag, so that <XResult>1</XResult> becomes
            // </XResult>1<XResult>. The placeholder is needed: if the opening tag were turned
            // directly into the closing one, the next replacement would change both into opening
            // tags.
            body.replace("<" + element + ">", "@@OPEN@@");
            body.replace("</" + element + ">", "<" + element + ">");
            body.replace("@@OPEN@@", "</" + element + ">");
            service.scriptNextReply(operation, raw(envelope(body)));
            break;
        }
        case Fault::emptyBody: {
            ScriptedReply empty;
            empty.emptyBody = true;
            service.scriptNextReply(operation, empty);
            break;
        }
        case Fault::redirectedElsewhere: {
            // A second service that answers as the real one would, trusted
            // like the first: only the client's own refusal keeps the
            // envelope away from it.
            DoubleAccount account;
            account.profiles = {{"7", "Basic"}};
            m_redirectTarget = std::make_unique<LicenceServiceDouble>(account);
            m_ok = m_redirectTarget->start();
            // The variable names a single file, so the certificates of both doubles are joined in
            // one. The newline between them keeps the second PEM header on a line of its own even
            // if the first file does not end with one.
            m_ok =
                m_ok && m_folder.isValid()
                && writeFile(m_folder.filePath("both-cas.pem"), readFile(service.caCertificatePath()) + "\n"
                                                                    + readFile(m_redirectTarget->caCertificatePath()));
            set("KORVANE_EXTRA_CA_CERTS", QFile::encodeName(m_folder.filePath("both-cas.pem")));
            // Status 307 makes a client that follows it repeat the same method and body, so the
            // complete envelope would go to the second service. The HTML body holds no result,
            // which is why the rows expect the missing-result line.
            ScriptedReply moved = raw("<html><body>Moved</body></html>", 307);
            moved.extraHeaders = {
                {"Location", "https://" + m_redirectTarget->hostAndPort().toUtf8() + "/pellucorlicenseservice.asmx"}};
            service.scriptNextReply(operation, moved);
            break;
        }
        case Fault::tricklePastDeadline: {
            // The idle timeout is raised and the total deadline lowered, so the two limits cannot
            // be confused. Both are process-wide and each has its own flag for the destructor.
            setSoapRequestTimeout(kTrickleIdleTimeout);
            setSoapRequestDeadline(kShortDeadline);
            m_timeoutShortened = true;
            m_deadlineShortened = true;
            ScriptedReply trickle;
            trickle.normalAnswer = true;
            trickle.trickleIntervalMs = int(std::chrono::milliseconds(kTrickleInterval).count());
            service.scriptNextReply(operation, trickle);
            break;
        }
        case Fault::streamedPastSizeCap: {
            setSoapReplySizeLimit(kShortSizeCap);
            m_sizeCapShortened = true;
            ScriptedReply huge;
            huge.streamedBodyBytes = kStreamedBodyBytes;
            service.scriptNextReply(operation, huge);
            break;
        }
        }
    }
    // Restores the library defaults, not the values found at construction, so two scopes that
    // change the same setting must not overlap. Being a destructor, it also runs when a failed
    // QVERIFY leaves the test early.
    ~FaultScope()
    {
        if (m_timeoutShortened)
            setSoapRequestTimeout(kDefaultSoapRequestTimeout);
        if (m_deadlineShortened)
            setSoapRequestDeadline(kDefaultSoapRequestDeadline);
        if (m_sizeCapShortened)
            setSoapReplySizeLimit(kDefaultSoapReplySizeLimit);
    }
    // False when a port, a second double or the certificate file could not be set up. It starts as
    // true because rows that only script a reply have no such step.
    bool ok() const { return m_ok; }

    // Once the operation has ended: what the service side shows against the
    // fault's own rule, or empty when it holds.
    QString evidence() const
    {
        switch (m_fault) {
        case Fault::redirectedElsewhere: {
            // The client has finished: had it followed the redirect, the
            // second service would have had the request before that.
            const QList<ReceivedRequest> stray = m_redirectTarget->requests();
            if (!stray.isEmpty())
                return QStringLiteral("the redirect was followed: its target received %1 request(s), the first "
                                      "for %2")
                    .arg(stray.size())
                    .arg(stray.first().operation);
            return QString();
        }
        case Fault::tricklePastDeadline: {
            // Read before endedPacedReply(), which may itself wait up to kWaitMs for the
            // connection to end. Taken afterwards, that wait would count as part of the request.
            const qint64 elapsed = m_since.elapsed();
            const auto paced = endedPacedReply();
            if (!paced)
                return QStringLiteral("the trickled reply was never started, or the connection never ended");
            // If every byte went out, the client had the complete answer and the deadline did not
            // cut it short, however quickly the request ended.
            if (paced->bytesSent >= paced->bodyBytes)
                return QStringLiteral("the whole trickled answer went out (%1 bytes)").arg(paced->bodyBytes);
            if (elapsed >= std::chrono::milliseconds(kTrickleEndsWithin).count())
                return QStringLiteral("the request ended after %1 ms").arg(elapsed);
            return QString();
        }
        case Fault::streamedPastSizeCap: {
            const auto paced = endedPacedReply();
            if (!paced)
                return QStringLiteral("the streamed reply was never started, or the connection never ended");
            // Half of the body is 128 MiB. The bound is loose because the service may have sent
            // more than the client read, yet still far below what a client without a cap would
            // take in.
            if (paced->bytesSent > paced->bodyBytes / 2)
                return QStringLiteral("the client took in %1 of the %2 bytes")
                    .arg(paced->bytesSent)
                    .arg(paced->bodyBytes);
            return QString();
        }
        default:
            return QString();
        }
    }

private:
    void set(const char *name, const QByteArray &value)
    {
        // Each override stays in the list, and so in force, until the scope is destroyed.
        m_environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }

    // The one paced reply of the operation, once its connection has ended
    // (the client stops reading and closes).
    std::optional<PacedReply> endedPacedReply() const
    {
        // Polls because the client can be done before the double has seen the connection close.
        // Exactly one paced reply of this operation must exist: with none, with two or with one of
        // another operation, the result is empty after kWaitMs.
        std::optional<PacedReply> found;
        const bool ended = QTest::qWaitFor(
            [&] {
                const QList<PacedReply> paced = m_service.pacedReplies();
                if (paced.size() != 1 || paced.first().operation != m_operation || !paced.first().ended)
                    return false;
                found = paced.first();
                return true;
            },
            kWaitMs);
        return ended ? found : std::nullopt;
    }

    Fault m_fault;
    QString m_operation;
    // Held by reference, so the double must outlive the scope.
    LicenceServiceDouble &m_service;
    QElapsedTimer m_since;
    // This pointer and the next two stay null except in the row that needs them. evidence()
    // dereferences m_redirectTarget only for the redirect fault, which has always created it.
    std::unique_ptr<RefusingPort> m_refusing;
    std::unique_ptr<LicenceServiceDouble> m_untrusted;
    std::unique_ptr<LicenceServiceDouble> m_redirectTarget;
    QTemporaryDir m_folder;
    // Declared after the servers and the folder, hence destroyed before them: the overrides end
    // while the addresses and the certificate file they name still exist.
    std::vector<std::unique_ptr<ScopedEnvironment>> m_environment;
    bool m_timeoutShortened = false;
    bool m_deadlineShortened = false;
    bool m_sizeCapShortened = false;
    bool m_ok = true;
};

// Keeps every announced processing state in order. Create it before the batch starts, or the first
// change is missed. A notification without the isProcessing key would be recorded as false.
class ProcessingRecorder : public QObject
{
public:
    ProcessingRecorder()
    {
        NotificationCenter::instance().addObserver(kProcessingStatusChanged, this, [this](const QVariantMap &info) {
            values << info.value(QStringLiteral("isProcessing")).toBool();
        });
    }
    QList<bool> values;
};

} // namespace

// The three tests share one table, and each fetches only the columns it compares. QObject has to
// stay the first base class, as moc requires.
class TestServiceFaults
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void faultInManualBatch_data() { addRows(); }
    void faultInManualBatch();
    void faultInWatchPass_data() { addRows(); }
    void faultInWatchPass();
    void faultInCommandLine_data() { addRows(); }
    void faultInCommandLine();

private:
    void addRows();
};

// The profile is put into the account before the service starts, because the manual batch and the
// command line select profile 7 without creating it.
void TestServiceFaults::initTestCase()
{
    m_account.profiles = {{"7", "Basic"}};
    startService();
}

// Runs before every row, so each row starts with both files freshly written. If writing fails
// here, Qt Test does not run the row.
void TestServiceFaults::init()
{
    startRow();
    for (const QString &file : kFiles)
        QVERIFY(writeFile(watched() + u'/' + file, contentOf(file)));
}

void TestServiceFaults::cleanup()
{
    endRow();
    // A slow reply still on its way must not meet the next row.
    QTest::qWait(0);
}

// The values of each row are streamed in the order of the columns and must match their types, so a
// new column means a new value at the same place in every row.
void TestServiceFaults::addRows()
{
    QTest::addColumn<int>("fault");
    // The first diagnostic of each operation's extractor ("…": a prefix;
    // empty: the extractor is silent).
    QTest::addColumn<QString>("packagerLine");
    QTest::addColumn<QString>("profileLine");
    QTest::addColumn<QString>("loginLine");
    QTest::addColumn<bool>("succeeds");
    // Profiles the service made although their reply never arrived.
    QTest::addColumn<int>("lostProfiles");

    const QString packagerTransport = QStringLiteral("❌ GetPackagerEncryptedParams 请求失败: …");
    const QString profileTransport = QStringLiteral("❌ 请求失败: …");
    const QString loginTransport = QStringLiteral("请求失败: …");
    const QString noResult = QStringLiteral("❌ 未找到 GetPackagerEncryptedParamsResult");
    const QString packagerNoData = QStringLiteral("❌ GetPackagerEncryptedParams 没有有效返回数据");

    QTest::newRow("service unreachable") << int(Fault::unreachable) << packagerTransport << profileTransport
                                         << loginTransport << false << 0;
    QTest::newRow("untrusted certificate")
        << int(Fault::untrustedCertificate) << packagerTransport << profileTransport << loginTransport << false << 0;
    // The last value is 1 in the rows where the double gives its normal answer and the client
    // loses it. It is 0 where the request never arrives or a scripted body replaces the answer.
    QTest::newRow("reply slower than the timeout")
        << int(Fault::slowerThanTimeout) << packagerTransport << profileTransport << loginTransport << false << 1;
    QTest::newRow("connection closed in the middle of the body")
        << int(Fault::closedMidBody) << packagerTransport << profileTransport << loginTransport << false << 1;
    QTest::newRow("HTTP 500 with a SOAP fault") << int(Fault::http500Fault) << noResult << ""
                                                << "" << false << 0;
    QTest::newRow("HTTP 500 carrying the result") << int(Fault::http500WithResult) << ""
                                                  << ""
                                                  << "" << true << 0;
    // Beyond the 16 MiB a reply may have: aborted like a broken transfer,
    // whatever the body holds.
    QTest::newRow("50 MB body without the result")
        << int(Fault::body50MbWithoutResult) << packagerTransport << profileTransport << loginTransport << false << 0;
    QTest::newRow("50 MB body with the result at its end")
        << int(Fault::body50MbWithResult) << packagerTransport << profileTransport << loginTransport << false << 0;
    // The result tags in this body are good, yet the row fails: the reply is rejected as a whole,
    // not searched for whatever is still readable.
    QTest::newRow("body not valid UTF-8") << int(Fault::invalidUtf8) << packagerNoData << ""
                                          << "" << false << 0;
    QTest::newRow("result tags missing") << int(Fault::resultTagsMissing) << noResult << ""
                                         << "" << false << 0;
    QTest::newRow("result tags out of order") << int(Fault::resultTagsOutOfOrder) << noResult << ""
                                              << "" << false << 0;
    QTest::newRow("empty body") << int(Fault::emptyBody) << packagerNoData << QStringLiteral("📭 没有返回数据")
                                << QStringLiteral("没有返回数据") << false << 0;
    QTest::newRow("redirect to another host is not followed") << int(Fault::redirectedElsewhere) << noResult << ""
                                                              << "" << false << 0;
    QTest::newRow("reply trickling past the total deadline")
        << int(Fault::tricklePastDeadline) << packagerTransport << profileTransport << loginTransport << false << 1;
    QTest::newRow("body streamed past the size cap")
        << int(Fault::streamedPastSizeCap) << packagerTransport << profileTransport << loginTransport << false << 0;
}

void TestServiceFaults::faultInManualBatch()
{
    QFETCH(int, fault);
    QFETCH(QString, packagerLine);
    QFETCH(bool, succeeds);

    ManualEncryptionState state(m_user);
    state.setInputDirectory(watched());
    state.setOutputDirectory(output());
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    QCOMPARE(state.files().size(), kFiles.size());

    // The recorder and the capture must exist before startEncryption(), since both compare
    // everything the run reports.
    ProcessingRecorder recorder;
    DiagnosticCapture capture;
    {
        FaultScope scope(Fault(fault), kPackagerOperation, *m_double);
        QVERIFY(scope.ok());
        state.startEncryption();
        // Waits for the worker as well as for the flag, so nothing of the batch is still running
        // when the fault is lifted at the end of this block.
        QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
        const QString evidence = scope.evidence();
        QVERIFY2(evidence.isEmpty(), qPrintable(evidence));
    }
    // Exactly one start and one end, in the failing rows too. A repeated or missing announcement
    // fails the comparison.
    QCOMPARE(recorder.values, (QList<bool>{true, false}));

    if (!succeeds) {
        QStringList expected;
        if (!packagerLine.isEmpty())
            expected << packagerLine;
        expected << QStringLiteral("❌ GetPackagerEncryptedParams failed");
        const QString mismatch = compareLines(capture.lines(), expected);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // The batch stops before it reaches any file, so the items stay pending with no error of
        // their own and can be started again.
        for (const FileItem &item : state.files()) {
            QCOMPARE(item.status, FileStatus::pending);
            QVERIFY(item.outputPath.isEmpty());
            QVERIFY(item.errorMessage.isEmpty());
        }
        QVERIFY(state.packagerParameter().isEmpty());
        QCOMPARE(treeOf(output()), QStringList{}); // not even the profile folder
        QCOMPARE(packagerRuns(record()), 0);
        return;
    }
    QStringList expected;
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        // Removes the watched folder and the slash to get the name the content was made from, for
        // example 12_A/a.mp4. The expected value is an optional, so a failed decryption cannot
        // compare equal to it.
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor("7"), item.outputPath),
                 std::optional<QByteArray>(contentOf(item.inputPath.mid(watched().size() + 1))));
        expected << QStringLiteral("✅ Encryption completed: ") + item.inputPath;
    }
    const QString mismatch = compareLines(withoutStartBlocks(capture.lines()), expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestServiceFaults::faultInWatchPass()
{
    QFETCH(int, fault);
    QFETCH(QString, profileLine);
    QFETCH(bool, succeeds);
    QFETCH(int, lostProfiles);

    // The double lives for the whole suite and collects profiles from row to row, so only the
    // difference from this count says something about this row.
    const qsizetype profilesBefore = m_double->createdProfiles().size();
    AutoEncryptionState state(m_user, openProcessLog(dbPath()));
    state.prepareDatabase();
    aimAtRow(state);

    DiagnosticCapture capture;
    {
        FaultScope scope(Fault(fault), kProfileOperation, *m_double);
        QVERIFY(scope.ok());
        runPass(state); // first sighting of the files; the folder is new
        const QString evidence = scope.evidence();
        QVERIFY2(evidence.isEmpty(), qPrintable(evidence));
    }
    QStringList expected;
    if (succeeds) {
        expected << "✅ License Profile created: 7"
                 << "✅ Encrypted Profile ID obtained"
                 << "✅ Insert record successfully";
    } else {
        if (!profileLine.isEmpty())
            expected << profileLine;
        expected << "❌ Failed to create License Profile";
    }
    QString mismatch = compareLines(capture.lines(), expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map"),
             succeeds ? QList<QStringList>{{"7"}} : QList<QStringList>{});
    if (!succeeds)
        QVERIFY(m_double->requests(kPackagerOperation).isEmpty());
    // Holds in the succeeding row as well: the first pass only provisions the new folder, and the
    // files wait for the next one.
    QVERIFY(state.files().isEmpty());
    QCOMPARE(packagerRuns(record()), 0);

    // The fault has gone: the next pass provisions the folder (again) and
    // encrypts both files, each once.
    capture.clear();
    runPass(state);
    const QList<QStringList> mapping = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map");
    QCOMPARE(mapping.size(), 1);
    // Read from the database because a newly created profile gets its number from the double. In
    // the succeeding row it is still the 7 of the scripted reply.
    const QString license = mapping[0][0];
    expected.clear();
    if (!succeeds)
        expected << "✅ License Profile created: " + license << "✅ Encrypted Profile ID obtained"
                 << "✅ Insert record successfully";
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        QCOMPARE(decryptWithStandin(LicenceServiceDouble::encryptedParamFor(license), item.outputPath),
                 std::optional<QByteArray>(contentOf("12_A/" + item.name)));
        expected << "✅ File processing record added successfully: " + item.name;
    }
    mismatch = compareLines(capture.lines(), expected);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // Needed next to the loop above, which would pass without checking anything if the list were
    // empty.
    QCOMPARE(state.files().size(), kFiles.size());
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"2"}});
    QCOMPARE(packagerRuns(record()), 2);
    // A timed-out reply gives 1 + 1 = 2: the lost profile and the one of the second pass. An
    // unreachable service gives 1 + 0 = 1. The succeeding row gives 0, as its profile 7 came from
    // a scripted body and the mapping is then reused.
    QCOMPARE(m_double->createdProfiles().size() - profilesBefore, succeeds ? 0 : 1 + lostProfiles);
}

void TestServiceFaults::faultInCommandLine()
{
    QFETCH(int, fault);
    QFETCH(QString, packagerLine);
    QFETCH(QString, loginLine);
    QFETCH(bool, succeeds);
    // The two skips come before the scope is built, so no scripted reply is left behind on the
    // shared double.
    if (Fault(fault) == Fault::slowerThanTimeout)
        QSKIP("korvane-batch keeps the 60 s request timeout; the shortened one is met in-process above");
    if (Fault(fault) == Fault::tricklePastDeadline)
        QSKIP("korvane-batch keeps the 60 s request deadline; the shortened one is met in-process above");

    // Lives to the end of the function, unlike in the other two tests, because evidence() is read
    // last.
    FaultScope scope(Fault(fault), kPackagerOperation, *m_double);
    QVERIFY(scope.ok());
    const CliRun run =
        runCli({"encrypt", "--profile", "7", "--input", watched(), "--output", output(), "--email", m_account.email},
               cliEnvironment(home(), m_account.authString));

    QStringList expectedOut, expectedErr;
    // The sign-in is a different operation from the scripted one, so it fails only under a global
    // fault. In all other rows it succeeds and the fault is met one request later.
    if (isGlobal(Fault(fault))) {
        // Nothing gets past the sign-in.
        expectedOut << loginLine << "❌ Login failed or parsing failed";
        expectedErr << localized(QStringLiteral("login_failed_please_check_network"), false);
    } else if (!succeeds) {
        expectedOut << "✅ Login successful, return user ID: 1001";
        if (!packagerLine.isEmpty())
            expectedOut << packagerLine;
        expectedOut << "❌ GetPackagerEncryptedParams failed";
        expectedErr << "0 completed, 0 failed, 2 not encrypted, of 2 files" + kElapsedMark;
    } else {
        expectedOut << "✅ Login successful, return user ID: 1001";
        for (const QString &file : kFiles)
            expectedOut << "✅ Encryption completed: " + watched() + u'/' + file;
        // Progress lines on standard error name a file relative to the input folder, while the
        // lines on standard output carry the full path.
        for (const QString &file : kFiles)
            expectedErr << "[…] completed " + file;
        expectedErr << "2 completed, 0 failed, 0 not encrypted, of 2 files" + kElapsedMark;
    }
    QCOMPARE(run.exitCode, succeeds ? 0 : 1);
    QString mismatch = compareLinesAnyOrder(withoutStartBlocks(run.out), expectedOut);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The progress lines count in the order the files finished.
    QStringList err = run.err;
    for (QString &line : err) {
        // Turns "[1/2] completed 12_A/a.mp4" into "[…] completed 12_A/a.mp4", because either file
        // may finish first. The pattern is fixed to a total of 2 and so depends on kFiles.
        line.replace(QRegularExpression(QStringLiteral("^\\[\\d/2\\] ")), QStringLiteral("[…] "));
        line = elapsedMarked(line);
    }
    mismatch = compareLinesAnyOrder(err, expectedErr);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(packagerRuns(record()), succeeds ? 2 : 0);
    // korvane-batch has the real size cap, which the streamed body passes too.
    const QString evidence = scope.evidence();
    QVERIFY2(evidence.isEmpty(), qPrintable(evidence));
}

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included after
// it.
KORVANE_RELIABILITY_MAIN(TestServiceFaults)
#include "tst_faults_service.moc"

// What the client does with what comes back: the HTTP status ignored,
// transport failures, untrusted certificates, timeouts and deadlines,
// redirects read but not followed, size caps, malformed replies; and the
// threads: blocking forms, many requests in flight, shutdown.

#include "Diagnostics.h"
#include "NetworkThread.h"
#include "ServiceOperations.h"
#include "SoapTransport.h"
#include "tst_soapexchange_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Each use covers one connection only: a client that tries again meets the next script, so a test
// that wants both tries to fail must queue this reply twice.
ScriptedReply closedWithoutReply()
{
    ScriptedReply reply;
    reply.closeWithoutReply = true;
    return reply;
}

// Joins the parts as they stand, with no escaping, so the caller can pass several sibling elements
// as the inner part. An operation "Op" with inner "<a/>" gives a body holding
// "<OpResponse><a/></OpResponse>".
QByteArray resultBody(const QString &operation, const QByteArray &inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><"
           + operation.toUtf8() + "Response>" + inner + "</" + operation.toUtf8()
           + "Response></soap:Body></soap:Envelope>";
}

// The tag name is the operation plus "Result": "Op" and "5" give "<OpResult>5</OpResult>". The
// text is not escaped, and the size tests count on these exact bytes when they work out their
// padding.
QByteArray resultElement(const QString &operation, const QByteArray &text)
{
    const QByteArray name = operation.toUtf8() + "Result";
    return "<" + name + ">" + text + "</" + name + ">";
}

} // namespace

// All tests share one service double and one set of process-wide settings (timeout, deadline, size
// limit, environment). init() resets the double before each test and each data row; a test that
// changes a setting puts it back through a scope guard. Most tests follow one pattern: script a
// reply, start a DiagnosticCapture, call run(), then check the delivery, the captured lines and
// what the server saw. Qt Test runs the slots in the order they are declared here.
class TestSoapTransport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void httpStatusIsIgnored_data();
    void httpStatusIsIgnored();
    void transportFailuresWriteTheErrorPrefixOnce_data();
    void transportFailuresWriteTheErrorPrefixOnce();
    void certificateMustBeTrusted_data();
    void certificateMustBeTrusted();
    void replySlowerThanTheTimeoutIsAbsent();
    void redirectIsReadNotFollowed_data();
    void redirectIsReadNotFollowed();
    void deadlineEndsATrickleAsTheTimeoutDoes();
    void replyBodyIsCappedAtTheLimit();
    void bodyStreamedPastTheCapIsNotTakenIn();
    void malformedRepliesNeverCrash_data();
    void malformedRepliesNeverCrash();
    void blockingFormsWaitOnWorkerThreads();
    void blockingFormRefusesOnTheNetworkThread();
    void manyRequestsInFlightEachDeliverOnce();
    // Stops the network thread for good: keep it last.
    void shutdownEndsRequestsInFlight();

private:
    // Started in initTestCase() and kept for the whole run. Its CA also serves as the foreign
    // authority in certificateMustBeTrusted().
    std::unique_ptr<LicenceServiceDouble> m_double;
};

// The request timeout set here is the baseline to which the scope guards in later tests return, so
// both must use kReplyWaitMs.
void TestSoapTransport::initTestCase()
{
    m_double = std::make_unique<LicenceServiceDouble>(testAccount());
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    setSoapRequestTimeout(std::chrono::milliseconds(kReplyWaitMs));
}

// Runs before each data row too. The environment is applied again because
// certificateMustBeTrusted() points it at a server that is gone when that test returns. Scripts
// are cleared so that a reply one test queued and did not use cannot answer the next, and requests
// so that the counts in each test start from zero.
void TestSoapTransport::init()
{
    m_double->applyToEnvironment();
    m_double->clearScripts();
    m_double->clearRequests();
}

void TestSoapTransport::httpStatusIsIgnored_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("inner");
    QTest::addColumn<QString>("result");

    // Each status comes with a complete login result, so 1001 can only be delivered if the body is
    // read in spite of the status.
    for (int status : {500, 404, 401, 503, 400}) {
        QTest::addRow("login with %d", status) << kLogin << status << resultElement(kLogin, "1001") << "1001";
    }
    // The expected value is P7, from the second element: the 1 in the Result element is not what
    // this operation delivers.
    QTest::newRow("packager with 500") << kPackager << 500
                                       << QByteArray(
                                              "<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                                              "<ProfileEncryptedParam>P7</ProfileEncryptedParam>")
                                       << "P7";
    QTest::newRow("add profile with 500") << kAddProfile << 500 << resultElement(kAddProfile, "55") << "55";
}

void TestSoapTransport::httpStatusIsIgnored()
{
    QFETCH(QString, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, inner);
    QFETCH(QString, result);

    m_double->scriptNextReply(operation, rawReply(resultBody(operation, inner), status));
    DiagnosticCapture capture;
    const Delivery delivery = run(operation);
    // Checked before the result, since a delivery that never arrived has no result worth
    // comparing.
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.result, OptionalText(result));
    // An error status is not even reported: no line at all may be written.
    QCOMPARE(capture.lines(), QStringList{});
}

void TestSoapTransport::transportFailuresWriteTheErrorPrefixOnce_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("midBody");

    // The text before the error differs by operation, so each prefix is tested with its own. Three
    // operations with two ways of closing give six rows.
    const QList<std::pair<QString, QString>> prefixes{
        {kLogin, QStringLiteral("请求失败: ")},
        {kAddProfile, QStringLiteral("❌ 请求失败: ")},
        {kPackager, QStringLiteral("❌ GetPackagerEncryptedParams 请求失败: ")},
    };
    for (const auto &[operation, prefix] : prefixes) {
        QTest::addRow("%s: closed without a reply", qPrintable(operation)) << operation << prefix << false;
        QTest::addRow("%s: closed in the middle of the body", qPrintable(operation)) << operation << prefix << true;
    }
}

void TestSoapTransport::transportFailuresWriteTheErrorPrefixOnce()
{
    QFETCH(QString, operation);
    QFETCH(QString, prefix);
    QFETCH(bool, midBody);

    if (midBody) {
        // Here the server begins its normal answer and closes part-way. The part already received
        // must not be read as a result, so the delivery is still absent.
        ScriptedReply reply;
        reply.closeMidBody = true;
        reply.normalAnswer = true;
        m_double->scriptNextReply(operation, reply);
    } else {
        // Qt's HTTP client sends once more on a connection that closes before
        // any reply byte; the second close reaches us.
        m_double->scriptNextReply(operation, closedWithoutReply());
        m_double->scriptNextReply(operation, closedWithoutReply());
    }
    DiagnosticCapture capture;
    const Delivery delivery = run(operation);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QVERIFY(!delivery.result);
    const QStringList lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    // The size check asks for some error text after the prefix; a line with the prefix alone would
    // not do.
    QVERIFY2(lines.first().startsWith(prefix) && lines.first().size() > prefix.size(), qPrintable(lines.first()));
}

void TestSoapTransport::certificateMustBeTrusted_data()
{
    QTest::addColumn<bool>("untrustedServer");
    // 0: the double's CA, 1: none, 2: a file without certificates, 3: another
    // authority's (not the server's, nor one of the system's)
    QTest::addColumn<int>("caFile");
    // Lines expected ahead of the request failure itself, matched by their beginnings because a
    // file path may follow.
    QTest::addColumn<QStringList>("extraDiagnostics");

    // The server's own certificate is the wrong one here; in the rows below the server is
    // unchanged and only the extra CA file differs.
    QTest::newRow("server certificate not signed by the trusted CA") << true << 0 << QStringList{};
    QTest::newRow("the double's CA is not trusted without the extra CA file") << false << 1 << QStringList{};
    QTest::newRow("server certificate signed by neither the system's nor the extra CA") << false << 3 << QStringList{};
    QTest::newRow("unreadable extra CA file")
        << false << 2
        << QStringList{QStringLiteral("⚠️ KORVANE_EXTRA_CA_CERTS: no certificate could be read from ")};
}

// Each row runs its own server and, except for case 0, overrides the extra CA file. In every row
// the login must fail once, with the usual prefix, before the server has seen a request.
void TestSoapTransport::certificateMustBeTrusted()
{
    QFETCH(bool, untrustedServer);
    QFETCH(int, caFile);
    QFETCH(QStringList, extraDiagnostics);

    // A server of its own: a connection kept open from an earlier test
    // would skip the handshake.
    DoubleOptions options;
    options.untrustedCertificate = untrustedServer;
    LicenceServiceDouble server(testAccount(), options);
    QString error;
    QVERIFY2(server.start(0, &error), qPrintable(error));
    // Must come before the override below, which replaces the CA file this call leaves in place
    // for case 0.
    server.applyToEnvironment();
    QTemporaryDir dir;
    // Written for every row but used only by case 2: the file exists and can be opened, yet holds
    // no certificate.
    const QString emptyCa = dir.filePath(QStringLiteral("empty.pem"));
    QFile file(emptyCa);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a certificate\n");
    file.close();
    // Declared outside the branches so that the override lasts until the end of the function;
    // built inside a branch, it would end before run(). It stays empty for case 0.
    std::optional<ScopedEnvironment> ca;
    if (caFile == 1)
        ca.emplace("KORVANE_EXTRA_CA_CERTS", std::nullopt);
    else if (caFile == 2)
        ca.emplace("KORVANE_EXTRA_CA_CERTS", emptyCa.toUtf8());
    else if (caFile == 3)
        ca.emplace("KORVANE_EXTRA_CA_CERTS", QFile::encodeName(m_double->caCertificatePath()));

    DiagnosticCapture capture;
    const Delivery delivery = run(kLogin);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QVERIFY(!delivery.result);
    QStringList lines = capture.lines();
    // Takes the expected leading lines off one by one, so that the check after the loop is the
    // same for all rows. With the unreadable CA file there are two lines: the warning is removed
    // here and the request failure remains.
    for (const QString &expected : extraDiagnostics) {
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines.first().startsWith(expected), qPrintable(lines.first()));
        lines.removeFirst();
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("请求失败: ")), qPrintable(lines.first()));
    // The handshake has to fail before the login data is sent, so the server must not have
    // recorded any request.
    QVERIFY(server.requests().isEmpty());
}

void TestSoapTransport::replySlowerThanTheTimeoutIsAbsent()
{
    // The reply is due after 5000 ms, far beyond this 300 ms, so a slow machine cannot turn the
    // timeout into a success.
    setSoapRequestTimeout(std::chrono::milliseconds(300));
    // A failed QVERIFY or QCOMPARE returns from the function at once. The guard puts the timeout
    // back on that path too; otherwise the 300 ms would carry over into later tests.
    auto restore = qScopeGuard([] { setSoapRequestTimeout(std::chrono::milliseconds(kReplyWaitMs)); });
    ScriptedReply slow = resultReply(QStringLiteral("1001"));
    slow.delayMs = 5000;
    m_double->scriptNextReply(kLogin, slow);

    DiagnosticCapture capture;
    const Delivery delivery = run(kLogin);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QVERIFY(!delivery.result);
    const QStringList lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("请求失败: ")), qPrintable(lines.first()));
    QCOMPARE(m_double->requests(kLogin).size(), 1); // not sent again
}

void TestSoapTransport::redirectIsReadNotFollowed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<OptionalText>("result");

    const QByteArray withResult = resultBody(kLogin, resultElement(kLogin, "1001"));
    // The body holds a full result, so 1001 shows that the redirect's own body was read. The row
    // after the loop has no result tags and must end as absent.
    for (int status : {301, 302, 303, 307, 308})
        QTest::addRow("%d carrying the result", status) << status << withResult << OptionalText(QStringLiteral("1001"));
    QTest::newRow("307 with a page of its own")
        << 307 << QByteArray("<html><body>Moved</body></html>") << OptionalText();
}

// Sets up a second server that would accept the redirected request, then checks that it got none.
// Both servers have to be trusted: otherwise a followed redirect would fail in the handshake and
// the count of zero would prove nothing.
void TestSoapTransport::redirectIsReadNotFollowed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(OptionalText, result);

    // The target answers like the real service and is trusted like it.
    LicenceServiceDouble target(testAccount());
    QString error;
    QVERIFY2(target.start(0, &error), qPrintable(error));
    QTemporaryDir dir;
    const QString bothCas = dir.filePath(QStringLiteral("both.pem"));
    QFile file(bothCas);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Joins both CA certificates into one file, since the variable names a single path. The added
    // newline keeps the end line of one certificate apart from the begin line of the next.
    for (const QString &path : {m_double->caCertificatePath(), target.caCertificatePath()}) {
        QFile ca(path);
        QVERIFY(ca.open(QIODevice::ReadOnly));
        file.write(ca.readAll() + '\n');
    }
    file.close();
    // Replaces the CA file that init() put in place, for this test only.
    ScopedEnvironment trust("KORVANE_EXTRA_CA_CERTS", QFile::encodeName(bothCas));

    ScriptedReply moved = rawReply(body, status);
    moved.extraHeaders = {{"Location", "https://" + target.hostAndPort().toUtf8() + "/pellucorlicenseservice.asmx"}};
    m_double->scriptNextReply(kLogin, moved);
    DiagnosticCapture capture;
    const Delivery delivery = run(kLogin);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QCOMPARE(delivery.result, result);
    QCOMPARE(capture.lines(), QStringList{}); // the plain extractor is silent without the tags
    // Delivered only after the exchange ended: a followed redirect would
    // have reached the target before that.
    QCOMPARE(target.requests().size(), 0);
    // One request in all: the client did not turn back to the first server either.
    QCOMPARE(m_double->requests(kLogin).size(), 1);
}

// Runs two logins. The first ends by the timeout and records the line that it writes; the second
// ends by the deadline and must write exactly the same line.
void TestSoapTransport::deadlineEndsATrickleAsTheTimeoutDoes()
{
    // What a transfer timeout writes.
    setSoapRequestTimeout(std::chrono::milliseconds(300));
    auto restoreTimeout = qScopeGuard([] { setSoapRequestTimeout(std::chrono::milliseconds(kReplyWaitMs)); });
    ScriptedReply slow = resultReply(QStringLiteral("1001"));
    slow.delayMs = 5000;
    m_double->scriptNextReply(kLogin, slow);
    DiagnosticCapture timeoutCapture;
    const Delivery timedOut = run(kLogin);
    QVERIFY(timedOut.arrived);
    QVERIFY(!timedOut.result);
    // Copied before the second login starts, so the later comparison rests on the first login's
    // lines alone.
    const QStringList timeoutLines = timeoutCapture.lines();
    QCOMPARE(timeoutLines.size(), 1);

    // A trickle that never leaves the connection idle for long, under a
    // deadline of 1 s: a byte every 100 ms would need well over 30 s for the
    // whole answer.
    m_double->clearRequests();
    // The long timeout comes back first, so that only the deadline can end the second login.
    setSoapRequestTimeout(std::chrono::milliseconds(kReplyWaitMs));
    setSoapRequestDeadline(std::chrono::milliseconds(1000));
    auto restoreDeadline = qScopeGuard([] { setSoapRequestDeadline(kDefaultSoapRequestDeadline); });
    ScriptedReply trickle;
    trickle.normalAnswer = true;
    // Ten bytes a second, so only about ten bytes of the body go out before the deadline of 1 s.
    trickle.trickleIntervalMs = 100;
    m_double->scriptNextReply(kLogin, trickle);
    DiagnosticCapture capture;
    QElapsedTimer elapsed;
    elapsed.start();
    const Delivery delivery = run(kLogin);
    const qint64 took = elapsed.elapsed();
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QVERIFY(!delivery.result);
    // The lower bound shows that the deadline was not cut short. The upper bound lies well below
    // the time the whole trickle would take, so the request cannot have ended by finishing.
    QVERIFY2(took >= 1000 && took < 20000, qPrintable(QString::number(took)));
    QCOMPARE(capture.lines(), timeoutLines);
    QCOMPARE(m_double->requests(kLogin).size(), 1); // not sent again
    // The client can deliver its failure before the server notices the closed connection, so the
    // server's record is polled rather than read at once.
    QTRY_VERIFY_WITH_TIMEOUT(m_double->pacedReplies().size() == 1 && m_double->pacedReplies().first().ended,
                             kReplyWaitMs);
    const PacedReply paced = m_double->pacedReplies().first();
    // Fewer bytes sent than the body holds means the connection was really closed, not left to run
    // on after the failure was delivered.
    QVERIFY2(paced.bytesSent < paced.bodyBytes, qPrintable(QString::number(paced.bytesSent)));
}

void TestSoapTransport::replyBodyIsCappedAtTheLimit()
{
    // 65536 bytes, the number that the expected messages below spell out.
    constexpr qint64 limit = 64 * 1024;
    setSoapReplySizeLimit(limit);
    auto restore = qScopeGuard([] { setSoapReplySizeLimit(kDefaultSoapReplySizeLimit); });
    const QByteArray element = resultElement(kLogin, "1001");

    // A body of exactly the limit is read as ever.
    m_double->scriptNextReply(kLogin, rawReply(QByteArray(limit - element.size(), ' ') + element));
    DiagnosticCapture capture;
    const Delivery atLimit = run(kLogin);
    QVERIFY(atLimit.arrived);
    QCOMPARE(atLimit.result, OptionalText(QStringLiteral("1001")));
    QCOMPARE(capture.lines(), QStringList{});

    // One byte more is a transport failure, whatever the body holds.
    for (const QString &operation : {kLogin, kAddProfile, kPackager}) {
        const QByteArray tags =
            operation == kPackager ? QByteArray("<GetPackagerEncryptedParamsResult>1</GetPackagerEncryptedParamsResult>"
                                                "<ProfileEncryptedParam>P7</ProfileEncryptedParam>")
                                   : resultElement(operation, "1001");
        // The padding is one byte longer than in the case above, which makes 65537 bytes. The
        // complete result tags are still there, so an absent result can only come from the cap.
        m_double->scriptNextReply(operation, rawReply(QByteArray(limit + 1 - tags.size(), ' ') + tags));
        capture.clear();
        const Delivery past = run(operation);
        QVERIFY2(past.arrived, qPrintable(operation));
        QCOMPARE(past.calls, 1);
        QVERIFY2(!past.result, qPrintable(operation));
        const QString prefix = operation == kLogin        ? QStringLiteral("请求失败: ")
                               : operation == kAddProfile ? QStringLiteral("❌ 请求失败: ")
                                                          : QStringLiteral("❌ GetPackagerEncryptedParams 请求失败: ");
        // The message names the limit, not the size of the reply, so it is the same for every body
        // that is too large.
        QCOMPARE(capture.lines(), QStringList{prefix + QStringLiteral("the reply is larger than 65536 bytes")});
    }
}

void TestSoapTransport::bodyStreamedPastTheCapIsNotTakenIn()
{
    setSoapReplySizeLimit(64 * 1024);
    auto restore = qScopeGuard([] { setSoapReplySizeLimit(kDefaultSoapReplySizeLimit); });
    ScriptedReply huge;
    // 256 MiB against a cap of 64 KiB, 4096 times as much: a client that took in the whole body
    // before checking its size would show up in the bytes sent.
    huge.streamedBodyBytes = 256LL * 1024 * 1024;
    m_double->scriptNextReply(kLogin, huge);

    DiagnosticCapture capture;
    const Delivery delivery = run(kLogin);
    QVERIFY(delivery.arrived);
    QCOMPARE(delivery.calls, 1);
    QVERIFY(!delivery.result);
    QCOMPARE(capture.lines(), QStringList{QStringLiteral("请求失败: the reply is larger than 65536 bytes")});
    // The client stopped reading and closed long before the end of the body.
    QTRY_VERIFY_WITH_TIMEOUT(m_double->pacedReplies().size() == 1 && m_double->pacedReplies().first().ended,
                             kReplyWaitMs);
    const PacedReply paced = m_double->pacedReplies().first();
    // Half the body, 128 MiB, is a loose bound on purpose: the server can hand a good deal to the
    // socket buffers before it learns that the client has closed.
    QVERIFY2(paced.bytesSent < paced.bodyBytes / 2, qPrintable(QString::number(paced.bytesSent)));
}

void TestSoapTransport::malformedRepliesNeverCrash_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    // Holds for the login only; the other operations get the same bytes without a check on their
    // result.
    QTest::addColumn<bool>("loginResultPresent");

    QByteArray binary(64 * 1024, '\0');
    // The seed is fixed, so every run sends the same bytes and the expected absence of a login
    // result cannot change from run to run.
    QRandomGenerator generator(20260101);
    for (char &c : binary)
        c = char(generator.bounded(256));
    const QByteArray bigFiller(10 * 1024 * 1024, 'x');

    QTest::newRow("truncated document") << rawReply("<?xml version=\"1.0\"?><soap:Envelope><soap:Body><WebServiceLo")
                                        << false;
    QTest::newRow("result opened, never closed")
        << rawReply("<WebServiceLoginResult>12<ProfileEncryptedParam>x") << false;
    // Only the presence of a result is expected here; which part of the nested text it holds is
    // left open.
    QTest::newRow("nested result tags") << rawReply(QByteArray("<WebServiceLoginResult>").repeated(1000) + "1"
                                                    + QByteArray("</WebServiceLoginResult>").repeated(1000))
                                        << true;
    // 600,000 bytes of elements that are never closed. A reader that recursed once per level could
    // run out of stack.
    QTest::newRow("deeply nested elements") << rawReply(QByteArray("<a>").repeated(200000)) << false;
    QTest::newRow("10 MB without result") << rawReply(bigFiller) << false;
    // Carries the tags of both the login and the packager operation, so each of them has to search
    // past the filler to the very end.
    QTest::newRow("10 MB with the result at the end")
        << rawReply(bigFiller
                    + "<WebServiceLoginResult>5</WebServiceLoginResult><GetPackagerEncryptedParamsResult>"
                      "1</GetPackagerEncryptedParamsResult><ProfileEncryptedParam>p</ProfileEncryptedParam>")
        << true;
    QTest::newRow("random binary") << rawReply(binary) << false;
    QTest::newRow("NUL bytes around the tags")
        << rawReply(QByteArray(100, '\0') + "<WebServiceLoginResult>1</WebServiceLoginResult>" + QByteArray(100, '\0'))
        << true;
    // 0xC3 opens a two-byte sequence, but 0x28 is an opening parenthesis and cannot continue it.
    // The tags are in order, and the result must still count as absent.
    QTest::newRow("invalid UTF-8 inside the result")
        << rawReply("<WebServiceLoginResult>\xc3\x28</WebServiceLoginResult>") << false;
    ScriptedReply empty;
    empty.emptyBody = true;
    QTest::newRow("empty body") << empty << false;
    // The filler has no result tags, so this row is about a large transfer breaking off, not about
    // reading a partial result.
    ScriptedReply cut;
    cut.rawBody = bigFiller;
    cut.closeMidBody = true;
    QTest::newRow("10 MB cut in the middle") << cut << false;
}

// Gives the same reply to every operation in turn. Whatever the bytes, each must deliver exactly
// once and write at most one line.
void TestSoapTransport::malformedRepliesNeverCrash()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, loginResultPresent);

    setDiagnosticsToStandardOutput(false);
    auto restore = qScopeGuard([] { setDiagnosticsToStandardOutput(true); });
    for (const QString &operation : kAllOperations) {
        m_double->scriptNextReply(operation, reply);
        // A new capture for each operation, so that the limit of one line applies to each and not
        // to the whole loop.
        DiagnosticCapture capture;
        const Delivery delivery = run(operation);
        QVERIFY2(delivery.arrived, qPrintable(operation));
        QCOMPARE(delivery.calls, 1);
        QVERIFY(capture.lines().size() <= 1);
        if (operation == kLogin)
            QCOMPARE(delivery.result.has_value(), loginResultPresent);
    }
}

// Creates a profile and then fetches its parameter with the blocking forms, both on a worker
// thread. The worker fills in the outcome, and this thread reads it only after wait() has returned
// true.
void TestSoapTransport::blockingFormsWaitOnWorkerThreads()
{
    struct Outcome
    {
        OptionalText profileId;
        OptionalText parameter;
        bool onResultRanFirst = false;
        bool onResultOnNetworkThread = false;
    } outcome;

    std::unique_ptr<QThread> worker(QThread::create([&outcome] {
        // Set by the callback on the network thread and read on the worker once the blocking call
        // has returned. Finding it true there proves that the callback ran before the call came
        // back.
        bool seen = false;
        outcome.profileId = addLicenseProfileAndWait(testUser(), QStringLiteral("Clips"), QStringLiteral("12"),
                                                     [&](const OptionalText &) {
                                                         seen = true;
                                                         outcome.onResultOnNetworkThread = isNetworkThread();
                                                     });
        outcome.onResultRanFirst = seen;
        // The second call needs the id from the first. Without one, the parameter stays absent and
        // the comparison at the end fails.
        if (outcome.profileId)
            outcome.parameter = getPackagerEncryptedParamsAndWait(testUser(), *outcome.profileId);
    }));
    // Taken before the worker starts, so the check below counts just the profile made here,
    // whatever the double already held.
    const qsizetype createdBefore = m_double->createdProfiles().size();
    worker->start();
    QVERIFY(worker->wait(2 * kReplyWaitMs));

    QVERIFY(outcome.onResultRanFirst);
    QVERIFY(outcome.onResultOnNetworkThread);
    QCOMPARE(m_double->createdProfiles().size(), createdBefore + 1);
    const CreatedProfile created = m_double->createdProfiles().last();
    QCOMPARE(created.name, QStringLiteral("Clips"));
    QCOMPARE(created.productId, QStringLiteral("12"));
    // The id has to be the one the server gave out, and the parameter the one that belongs to that
    // id, which shows that the second request used the result of the first.
    QCOMPARE(outcome.profileId, OptionalText(created.id));
    QCOMPARE(outcome.parameter, OptionalText(LicenceServiceDouble::encryptedParamFor(created.id)));
}

// A blocking form called on the network thread would wait for a reply that only this same thread
// can bring in. The test makes the call inside a completion that runs there, and expects an absent
// result with one line instead of a hang.
void TestSoapTransport::blockingFormRefusesOnTheNetworkThread()
{
    struct Inner
    {
        // Starts with a value, so the check for an absent result passes only if the inner call
        // really ran and stored its answer.
        OptionalText result = QStringLiteral("not run");
        int diagnostics = 0;
    };
    // Shared with the callbacks, which may still run after this function has returned early on a
    // failed check.
    auto inner = std::make_shared<Inner>();
    DiagnosticCapture capture;
    const Delivery outer = deliver([inner](SoapCompletion completion) {
        listRightsAsString(testUser(), [inner, completion](OptionalText result) {
            inner->result = getPackagerEncryptedParamsAndWait(testUser(), QStringLiteral("7"));
            // The outer result is passed on only after the refused call has returned, so its
            // arrival also shows that the network thread was not blocked.
            completion(std::move(result));
        });
    });
    QVERIFY(outer.arrived);
    QVERIFY(outer.result);
    QVERIFY(!inner->result);
    QCOMPARE(capture.lines().size(), 1);
    // Nothing was sent for the refused request.
    QVERIFY(run(kLogin).result);
    QCOMPARE(m_double->requests(kPackager).size(), 0);
}

// Starts 24 requests without waiting in between, 12 for each of two ids, and checks that every one
// delivers the parameter for its own id.
void TestSoapTransport::manyRequestsInFlightEachDeliverOnce()
{
    constexpr int count = 24;
    struct Shared
    {
        QSemaphore done;
        QMutex mutex;
        QList<std::pair<QString, OptionalText>> results;
    };
    // The callbacks hold a share of the semaphore, mutex and list, so these outlive the test
    // function if the wait below gives up early.
    auto shared = std::make_shared<Shared>();
    for (int i = 0; i < count; ++i) {
        const QString id = i % 2 ? QStringLiteral("7") : QStringLiteral("9");
        getPackagerEncryptedParams(testUser(), id, [shared, id](OptionalText result) {
            {
                // The lock ends with the inner block, before the release, so a waiter that wakes
                // finds the mutex free and the result already in the list.
                QMutexLocker locker(&shared->mutex);
                shared->results.append({id, std::move(result)});
            }
            shared->done.release();
        });
    }
    // Succeeds only when all 24 completions have released, so the list is complete when it is
    // read.
    QVERIFY(shared->done.tryAcquire(count, 2 * kReplyWaitMs));
    QMutexLocker locker(&shared->mutex);
    QCOMPARE(shared->results.size(), count);
    // The id is stored with its result because replies may come in any order; the position in the
    // list says nothing about which request it answers.
    for (const auto &[id, result] : shared->results)
        QCOMPARE(result, OptionalText(LicenceServiceDouble::encryptedParamFor(id)));
    QCOMPARE(m_double->requests(kPackager).size(), count);
}

// Shuts the network thread down while a login is waiting for its reply, then checks that this
// login and a request made afterwards each end with an absent result.
void TestSoapTransport::shutdownEndsRequestsInFlight()
{
    ScriptedReply slow = resultReply(QStringLiteral("1001"));
    slow.delayMs = 10000;
    m_double->scriptNextReply(kLogin, slow);
    struct Shared
    {
        QSemaphore done;
        int calls = 0;
        // A value to start with, so that an absent result below can only come from the callback.
        OptionalText result = QStringLiteral("not delivered");
    };
    auto shared = std::make_shared<Shared>();
    DiagnosticCapture capture;
    webServiceLogin(false, testUser().adminemail, testUser().webServiceCode, [shared](OptionalText result) {
        ++shared->calls;
        shared->result = std::move(result);
        shared->done.release();
    });
    // Shutdown must not start before the server has the login; otherwise the test would cover a
    // request still being set up, not one in flight. The reply is due after 10 s, so it cannot
    // arrive first.
    QVERIFY(m_double->waitForRequests(1, kReplyWaitMs));

    NetworkThread::shutdown();
    // The aborted request has delivered by the time shutdown returns.
    QVERIFY(shared->done.tryAcquire(1, 0));
    // Read only after the semaphore was acquired, so the plain int needs no lock of its own.
    QCOMPARE(shared->calls, 1);
    QVERIFY(!shared->result);
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith(QStringLiteral("请求失败: ")));

    // Afterwards a request still gets exactly one (absent) result.
    capture.clear();
    const Delivery late = run(kPackager);
    QVERIFY(late.arrived);
    // With no network thread left to deliver later, the completion has to run inside the call
    // itself.
    QVERIFY(late.beforeReturn);
    QVERIFY(!late.result);
    QCOMPARE(capture.lines().size(), 1);
}

// The test needs an event loop but no display, so it also runs on machines without a desktop.
QTEST_GUILESS_MAIN(TestSoapTransport)
#include "tst_soaptransport.moc"

#pragma once

// Helpers shared by the service client tests: waiting for completions that
// run on the network thread, scoped environment changes and the double.

#include "InterfaceThread.h"
#include "LicenceServiceDouble.h"
#include "ServiceOperations.h"
#include "SoapTransport.h"

#include <QByteArray>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace korvane::testing {

inline constexpr int kReplyWaitMs = 30000;

// Sets (or, with an absent value, unsets) an environment variable while it lives.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const std::optional<QByteArray> &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// What a completion received and where it ran.
struct Delivery
{
    bool arrived = false;
    OptionalText result;
    int calls = 0;
    bool onNetworkThread = false;
    bool onInterfaceThread = false;
    bool onCallingThread = false;
    bool beforeReturn = false; // ran before the operation call returned
};

// Starts an operation with a completion and waits (without an event loop)
// until the completion has run.
inline Delivery deliver(const std::function<void(SoapCompletion)> &start, int timeoutMs = kReplyWaitMs)
{
    struct Shared
    {
        QSemaphore done;
        Delivery delivery;
        std::atomic<bool> returned{false};
        QThread *caller = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    shared->caller = QThread::currentThread();
    start([shared](OptionalText result) {
        Delivery &d = shared->delivery;
        ++d.calls;
        d.result = std::move(result);
        d.onNetworkThread = isNetworkThread();
        d.onInterfaceThread = isInterfaceThread();
        d.onCallingThread = QThread::currentThread() == shared->caller;
        d.beforeReturn = !shared->returned.load();
        shared->done.release();
    });
    shared->returned.store(true);
    Delivery out;
    if (!shared->done.tryAcquire(1, timeoutMs))
        return out;
    out = shared->delivery;
    out.arrived = true;
    return out;
}

// The account every service test starts from.
inline DoubleAccount testAccount()
{
    DoubleAccount account;
    account.email = QStringLiteral("admin@korvane.example");
    account.authString = QStringLiteral("demo-auth-string");
    account.accountId = QStringLiteral("1001");
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Basic")}, {QStringLiteral("9"), QStringLiteral("Premium")}};
    account.rights = {{QStringLiteral("3"), QStringLiteral("Play once")}};
    return account;
}

inline User testUser(bool isChineseVersion = false)
{
    return User{QStringLiteral("admin@korvane.example"), QStringLiteral("demo-auth-string"), isChineseVersion,
                QStringLiteral("1001")};
}

// A scripted reply whose result element holds `text`.
inline ScriptedReply resultReply(const QString &text)
{
    ScriptedReply reply;
    reply.resultText = text;
    return reply;
}

inline ScriptedReply rawReply(const QByteArray &body, int status = 200)
{
    ScriptedReply reply;
    reply.rawBody = body;
    reply.httpStatus = status;
    return reply;
}

} // namespace korvane::testing

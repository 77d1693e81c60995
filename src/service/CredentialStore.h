#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

// Synchronous access to the platform's credential store (the Secret Service
// through QtKeychain). Each call runs one keychain job in a local event loop
// and returns when it has finished, or after the timeout. Never falls back to
// storing anything in the clear.
class CredentialStore
{
public:
    enum class Status { Ok, NotFound, Unavailable };

    struct ReadResult
    {
        Status status = Status::Unavailable;
        QString text;
        QString error; // the store's description when Unavailable
    };

    explicit CredentialStore(QString service);

    ReadResult read(const QString &key) const;
    // `error` receives the store's description when the result is Unavailable.
    Status write(const QString &key, const QString &text, QString *error = nullptr) const;
    // NotFound when there was nothing to remove.
    Status remove(const QString &key, QString *error = nullptr) const;

    // How long one job may take before the store counts as unreachable (it
    // may be waiting for the user to unlock the keyring).
    static void setTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds timeout();

private:
    QString m_service;
};

} // namespace korvane

#pragma once

#include <QString>

#include <optional>

namespace korvane::testing {

// A throw-away certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl command in a folder the caller owns
// (and removes). The private keys never leave that folder.
struct TestCertificates
{
    QString caCertificatePath;
    QString serverCertificatePath;
    QString serverKeyPath;

    // untrusted: the server certificate is self-signed instead of signed by
    // the CA, so that clients trusting the CA refuse it.
    static std::optional<TestCertificates> create(const QString &folder, bool untrusted, QString *error);
};

} // namespace korvane::testing

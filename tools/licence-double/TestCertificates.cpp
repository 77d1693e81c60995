/*
 * Makes a short-lived CA and server certificate by running the openssl command several times in
 * one folder. The CA comes first; after it, either a signing request is made and signed by that
 * CA, or a self-signed server certificate takes its place. The steps hand data to each other
 * through files with fixed names in that folder, so their order matters and a folder holds one set
 * at a time. The first step that fails ends the work.
 */
#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace korvane::testing {

namespace {

// Applied to starting and to finishing separately, so one openssl run may block for about two
// minutes.
constexpr int kOpensslTimeoutMs = 60000;

// Without -nodes openssl would ask for a passphrase to encrypt the new key, and nothing here could
// answer it.
const QStringList kNewKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

bool runOpenssl(const QString &folder, const QStringList &arguments, QString *error)
{
    QProcess process;
    // The arguments name files without a folder, such as ca.key, so they resolve against this one.
    process.setWorkingDirectory(folder);
    // openssl explains failures on standard error; merging the channels makes readAll() below
    // return that text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(kOpensslTimeoutMs)) {
        if (error)
            *error = QStringLiteral("cannot run openssl: ") + process.errorString();
        return false;
    }
    // A timeout, a crash and a non-zero status all count as failure. After a timeout the process
    // may still be running; the QProcess destructor kills it on return.
    if (!process.waitForFinished(kOpensslTimeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl %1 failed: %2")
                         .arg(arguments.value(0), QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &content, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

std::optional<TestCertificates> TestCertificates::create(const QString &folder, bool untrusted, QString *error)
{
    const QDir dir(folder);
    // Filled in before the files exist, and returned only after the steps that write them have
    // succeeded. The names must match the -keyout and -out arguments below.
    TestCertificates result{dir.filePath(QStringLiteral("ca.pem")), dir.filePath(QStringLiteral("server.pem")),
                            dir.filePath(QStringLiteral("server.key"))};

    // CA:TRUE and keyCertSign allow this certificate to sign others; clients that check them would
    // refuse the chain otherwise. The CA is made in the untrusted case too, so that
    // caCertificatePath names a real file.
    QStringList ca = {QStringLiteral("req"), QStringLiteral("-x509")};
    ca << kNewKey
       << QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                      QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                      QStringLiteral("-subj"), QStringLiteral("/CN=Korvane licence double test CA"),
                      QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                      QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")};
    if (!runOpenssl(folder, ca, error))
        return std::nullopt;

    // A client that connects by address compares it with the IP entry, not with the DNS one, so
    // both are listed.
    const QString altNames = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
    // The CA key plays no part in this branch, so no chain leads from server.pem to ca.pem. The
    // file names are those of the signed case, so result fits both.
    if (untrusted) {
        QStringList self = {QStringLiteral("req"), QStringLiteral("-x509")};
        self << kNewKey
             << QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                            QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                            altNames, QStringLiteral("-addext"), QStringLiteral("extendedKeyUsage=serverAuth")};
        if (!runOpenssl(folder, self, error))
            return std::nullopt;
        return result;
    }

    QStringList request = {QStringLiteral("req"), QStringLiteral("-new")};
    request << kNewKey
            << QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                           QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")};
    if (!runOpenssl(folder, request, error))
        return std::nullopt;
    // By default x509 -req does not carry extensions over from the request, so they are given in a
    // file at signing. Without subjectAltName there, host name checks would fail.
    const QByteArray extensions = "basicConstraints=critical,CA:FALSE\n"
                                  "keyUsage=critical,digitalSignature\n"
                                  "extendedKeyUsage=serverAuth\n"
                                  + altNames.toLatin1() + "\n";
    if (!writeFile(dir.filePath(QStringLiteral("server.ext")), extensions, error))
        return std::nullopt;
    // -CAcreateserial creates the serial number file that a new CA does not have yet.
    const QStringList sign = {QStringLiteral("x509"),     QStringLiteral("-req"),    QStringLiteral("-in"),
                              QStringLiteral("server.csr"), QStringLiteral("-CA"),   QStringLiteral("ca.pem"),
                              QStringLiteral("-CAkey"),   QStringLiteral("ca.key"),  QStringLiteral("-CAcreateserial"),
                              QStringLiteral("-out"),     QStringLiteral("server.pem"), QStringLiteral("-days"),
                              QStringLiteral("2"),        QStringLiteral("-extfile"), QStringLiteral("server.ext")};
    if (!runOpenssl(folder, sign, error))
        return std::nullopt;
    return result;
}

} // namespace korvane::testing

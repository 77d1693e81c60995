// The start-up of a short command: `korvane-batch profiles` (sign-in and the
// profile list, with the double's CA given as an extra authority) against
// the licence-service double on 127.0.0.1, from start to exit, against one
// curl process posting the same envelopes over HTTPS to the same double
// with the same CA. Goal: ratio <= 4.
//
// Usage: bench_profiles [--rounds R]
// Each figure is the median of R rounds; the two sides alternate.

#include "BenchSupport.h"
#include "LicenceServiceDouble.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <vector>

using namespace korvane::bench;
using namespace korvane::testing;

namespace {

// Seconds from start to exit; negative when the program failed.
double timeRun(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 15;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        out() << "curl is missing (Debian package curl)\n";
        return 1;
    }

    DoubleAccount account;
    account.profiles = {{QStringLiteral("7"), QStringLiteral("Basic")},
                        {QStringLiteral("9"), QStringLiteral("Premium")}};
    LicenceServiceDouble service(account);
    QString error;
    if (!service.start(0, &error)) {
        out() << "the licence-service double did not start: " << error << '\n';
        return 1;
    }
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("KORVANE_INTERNATIONAL_HOST"), service.hostAndPort());
    environment.insert(QStringLiteral("KORVANE_CHINA_HOST"), service.hostAndPort());
    environment.insert(QStringLiteral("KORVANE_EXTRA_CA_CERTS"), service.caCertificatePath());
    environment.insert(QStringLiteral("KORVANE_AUTH_STRING"), account.authString);
    const QString program = QStringLiteral(KORVANE_BATCH_EXECUTABLE);
    const QStringList profiles{QStringLiteral("profiles"), QStringLiteral("--email"), account.email};

    // One run shows what the command sends; curl posts the same bodies with
    // the same headers, one after the other on one connection.
    if (timeRun(program, profiles, environment) < 0) {
        out() << "korvane-batch profiles failed against the double\n";
        return 1;
    }
    const QList<ReceivedRequest> requests = service.requests();
    QStringList curlArguments;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const ReceivedRequest &request = requests.at(i);
        const QString body = home.filePath(QStringLiteral("envelope%1.xml").arg(i));
        if (!makeFile(body, request.body))
            return 1;
        if (i > 0)
            curlArguments << QStringLiteral("--next");
        curlArguments << QStringLiteral("--silent") << QStringLiteral("--fail") << QStringLiteral("--output")
                      << QStringLiteral("/dev/null") << QStringLiteral("--cacert") << service.caCertificatePath();
        for (const auto &[name, value] : request.headers) {
            if (name.compare("Content-Type", Qt::CaseInsensitive) == 0
                || name.compare("SOAPAction", Qt::CaseInsensitive) == 0)
                curlArguments << QStringLiteral("--header") << QString::fromUtf8(name + ": " + value);
        }
        curlArguments << QStringLiteral("--data-binary") << u'@' + body
                      << QStringLiteral("https://") + service.hostAndPort() + QString::fromUtf8(request.path);
    }
    out() << "  korvane-batch profiles sends " << requests.size() << " request(s)\n";
    out().flush();

    std::vector<double> command, bare;
    for (int round = 0; round < rounds; ++round) {
        for (const bool first : {round % 2 == 0, round % 2 != 0}) {
            const double seconds =
                first ? timeRun(program, profiles, environment) : timeRun(curl, curlArguments, environment);
            if (seconds < 0) {
                out() << (first ? "korvane-batch profiles" : "curl") << " failed in round " << round + 1 << '\n';
                return 1;
            }
            (first ? command : bare).push_back(seconds);
        }
    }
    out() << "korvane-batch profiles: " << median(command) * 1000
          << " ms; curl posting the same envelopes: " << median(bare) * 1000 << " ms; ratio "
          << median(command) / median(bare) << " (goal <= 4)\n";
    return 0;
}

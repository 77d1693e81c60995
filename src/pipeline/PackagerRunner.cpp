#include "PackagerRunner.h"

#include "Diagnostics.h"
#include "ResourceFolder.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>

#include <unistd.h>

namespace korvane {

namespace {

const QString kRule = QStringLiteral("====================================");

QString base64OfUtf8(const QString &path)
{
    return QString::fromLatin1(path.toUtf8().toBase64());
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void announce(const PackagerRequest &request)
{
    writeDiagnostics({kRule, QStringLiteral("Start encrypting:"), QStringLiteral("Input: ") + request.inputPath,
                      QStringLiteral("Output: ") + request.outputPath, QStringLiteral("Domain: ") + request.domain,
                      QStringLiteral("Profile: ") + request.profile, kRule});
}

} // namespace

bool packagerWroteOutput(const PackagerRequest &request)
{
    return QFileInfo(request.outputPath).isFile();
}

PackagerVerdict judgePackagerRun(const PackagerRequest &request, const PackagerOutcome &outcome)
{
    using Kind = PackagerVerdict::Kind;
    PackagerVerdict verdict;
    if (std::holds_alternative<PackagerExecutableNotFound>(outcome)) {
        verdict.kind = Kind::executableNotFound;
    } else if (const auto *launch = std::get_if<PackagerLaunchFailed>(&outcome)) {
        verdict.kind = Kind::launchFailed;
        verdict.launchError = launch->errorDescription;
    } else if (const auto &exited = std::get<PackagerExited>(outcome); exited.exitStatus != 0) {
        verdict.kind = Kind::exitedWithError;
        verdict.output = exited.output;
    } else if (!packagerWroteOutput(request)) {
        verdict.kind = Kind::wroteNoOutput;
    }
    return verdict;
}

QString packagerDomain(const OptionalUser &user)
{
    return user && user->isChineseVersion ? QStringLiteral("cn") : QStringLiteral("com");
}

std::optional<QString> PackagerRunner::locateExecutable()
{
    const std::optional<QString> folder = resourceFolder();
    if (!folder)
        return std::nullopt;
    return *folder + QStringLiteral("/mp4encrypt");
}

QStringList PackagerRunner::buildArguments(const PackagerRequest &request)
{
    return {
        QStringLiteral("-server_domain"),
        request.domain,
        QStringLiteral("-profile"),
        request.profile,
        QStringLiteral("-input_file_utf8_base64_encoded"),
        base64OfUtf8(request.inputPath),
        QStringLiteral("-output_file_utf8_base64_encoded"),
        base64OfUtf8(request.outputPath),
    };
}

PackagerOutcome PackagerRunner::runPackager(const PackagerRequest &request)
{
    const std::optional<QString> executable = locateExecutable();
    if (!executable)
        return PackagerExecutableNotFound{};

    const QStringList arguments = buildArguments(request);
    if (request.announce)
        announce(request);

    // The process belongs to this call and this thread only. QProcess hands
    // the arguments to execve one by one; no shell sees them.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(*executable);
    process.setArguments(arguments);
    // A process group of its own: an interrupt from the terminal reaches the
    // tool, which then stops before the next file, but never the running
    // packager, which always runs to its end.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return PackagerLaunchFailed{process.errorString()};

    // Waiting keeps reading the pipe into the process buffer, so a packager
    // that writes more than the pipe holds is never left blocked.
    process.waitForFinished(-1);
    const QByteArray output = process.readAll();

    int exitStatus = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit) {
        // Killed by a signal: shells report 128 + the signal number; never 0.
        exitStatus = exitStatus > 0 && exitStatus < 128 ? 128 + exitStatus : -1;
    }
    return PackagerExited{exitStatus, strictUtf8(output)};
}

} // namespace korvane

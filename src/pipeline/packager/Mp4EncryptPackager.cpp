/*
 * Turns one request into a run of mp4encrypt: the program is looked up, the request becomes a flag
 * and value list, and both go to the shared runner, whose outcome is returned unchanged. No state
 * is kept between runs, so each one looks the program up again.
 */
#include "Mp4EncryptPackager.h"

#include "PackagerRunner.h"

namespace korvane {

namespace {

QString base64OfUtf8(const QString &path)
{
    // Base64 is pure ASCII, so Latin-1 loses nothing; "/é" is the bytes 2F C3 A9 and becomes
    // "L8Op".
    return QString::fromLatin1(path.toUtf8().toBase64());
}

} // namespace

std::optional<QString> Mp4EncryptPackager::locateExecutable() const
{
    return packagerProgram(QStringLiteral("mp4encrypt")).path;
}

std::optional<PackagerProblem> Mp4EncryptPackager::programProblem() const
{
    return checkPackagerProgram(packagerProgram(QStringLiteral("mp4encrypt")));
}

QStringList Mp4EncryptPackager::buildArguments(const PackagerRequest &request) const
{
    // Each flag must stay directly before its value. The output is outputPath, not
    // finalOutputPath, which the command line never carries.
    return {
        QStringLiteral("-server_domain"),
        request.domain,
        QStringLiteral("-profile"),
        request.packagerParameter,
        QStringLiteral("-input_file_utf8_base64_encoded"),
        base64OfUtf8(request.inputPath),
        QStringLiteral("-output_file_utf8_base64_encoded"),
        base64OfUtf8(request.outputPath),
    };
}

PackagerOutcome Mp4EncryptPackager::run(const PackagerRequest &request) const
{
    const std::optional<QString> executable = locateExecutable();
    // Covers only a lookup that gives no path; whether a given path can be run is not checked
    // here.
    if (!executable)
        return PackagerExecutableNotFound{};
    return runPackagerProgram(*executable, buildArguments(request), request);
}

QString Mp4EncryptPackager::executableNotFoundMessage() const
{
    return QStringLiteral("Unable to find mp4encrypt executable");
}

QString Mp4EncryptPackager::wroteNoOutputMessage() const
{
    return QStringLiteral("mp4encrypt exited with status 0 but wrote no output file");
}

} // namespace korvane

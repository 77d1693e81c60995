#include "PackagerRunner.h"

#include "Diagnostics.h"

#include <QFile>
#include <QProcess>
#include <QStringDecoder>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvane {

namespace {

const QString kRule = QStringLiteral("====================================");

std::optional<QString> strictUtf8(QByteArrayView bytes, QStringDecoder::Flags flags = {})
{
    QStringDecoder decoder(QStringDecoder::Utf8, flags | QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isUtf8Continuation(char byte)
{
    return (uchar(byte) & 0xc0) == 0x80;
}

// The end of a run's output, however much the packager writes. What is
// dropped goes through a decoder first, so that output that is not valid
// UTF-8 is still told apart from output that is.
class OutputTail
{
public:
    void append(QByteArrayView bytes)
    {
        m_kept.append(bytes);
        // Dropped in blocks rather than at every read, so that few bytes move.
        if (m_kept.size() > 2 * kPackagerOutputKeptBytes)
            drop(m_kept.size() - kPackagerOutputKeptBytes);
    }

    std::optional<QString> text()
    {
        if (m_kept.size() > kPackagerOutputKeptBytes)
            drop(m_kept.size() - kPackagerOutputKeptBytes);
        if (!m_dropped)
            return strictUtf8(m_kept);
        // Begin at a character: the rest of one cut in two goes with the
        // dropped part, and the first byte kept shows whether the dropped
        // part ended in the middle of a sequence.
        qsizetype start = 0;
        while (start < 3 && start < m_kept.size() && isUtf8Continuation(m_kept.at(start)))
            ++start;
        drop(start);
        check(QByteArrayView(m_kept).first(std::min<qsizetype>(1, m_kept.size())));
        if (m_dropDecoder.hasError())
            return std::nullopt;
        // A byte order mark here is a character in the middle of the output.
        return strictUtf8(m_kept, QStringDecoder::Flag::ConvertInitialBom);
    }

private:
    void drop(qsizetype count)
    {
        check(QByteArrayView(m_kept).first(count));
        m_kept.remove(0, count);
        m_dropped = true;
    }

    void check(QByteArrayView bytes)
    {
        m_scratch.resize(size_t(m_dropDecoder.requiredSpace(bytes.size())));
        m_dropDecoder.appendToBuffer(m_scratch.data(), bytes);
    }

    QByteArray m_kept;
    bool m_dropped = false;
    QStringDecoder m_dropDecoder{QStringDecoder::Utf8};
    std::vector<QChar> m_scratch;
};

std::optional<OutputFileIdentity> fileIdentity(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return OutputFileIdentity{quint64(st.st_dev), quint64(st.st_ino),
                              qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, qint64(st.st_size)};
}

void announce(const PackagerRequest &request)
{
    writeDiagnostics({kRule, QStringLiteral("Start encrypting:"), QStringLiteral("Input: ") + request.inputPath,
                      QStringLiteral("Output: ")
                          + (request.finalOutputPath.isEmpty() ? request.outputPath : request.finalOutputPath),
                      QStringLiteral("Domain: ") + request.domain,
                      QStringLiteral("Profile: ") + request.packagerParameter, kRule});
}

} // namespace

bool packagerWroteOutput(const PackagerRequest &request, const PackagerExited &exited)
{
    const std::optional<OutputFileIdentity> after = fileIdentity(request.outputPath);
    return after && after != exited.outputBefore;
}

PackagerVerdict judgePackagerRun(const Packager &packager, const PackagerRequest &request,
                                 const PackagerOutcome &outcome)
{
    using Kind = PackagerVerdict::Kind;
    PackagerVerdict verdict;
    if (std::holds_alternative<PackagerExecutableNotFound>(outcome)) {
        verdict.kind = Kind::executableNotFound;
        verdict.packagerMessage = packager.executableNotFoundMessage();
    } else if (const auto *launch = std::get_if<PackagerLaunchFailed>(&outcome)) {
        verdict.kind = Kind::launchFailed;
        verdict.launchError = launch->errorDescription;
    } else if (const auto &exited = std::get<PackagerExited>(outcome); exited.exitStatus != 0) {
        verdict.kind = Kind::exitedWithError;
        verdict.output = exited.output;
    } else if (!packagerWroteOutput(request, exited)) {
        verdict.kind = Kind::wroteNoOutput;
        verdict.packagerMessage = packager.wroteNoOutputMessage();
    }
    return verdict;
}

PackagerOutcome runPackagerProgram(const QString &program, const QStringList &arguments, const PackagerRequest &request)
{
    if (request.announce)
        announce(request);

    // The process belongs to this call and this thread only. QProcess hands
    // the arguments to execve one by one; no shell sees them.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(program);
    process.setArguments(arguments);
    // A process group of its own: an interrupt from the terminal reaches the
    // tool, which then stops before the next file, but never the running
    // packager, which always runs to its end. Should the tool leave before
    // it (asked twice to stop), the packager's writes to the pipe nobody
    // reads then fail instead of ending it half-way through its file.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
    // A file already at the output path is not the run's work unless the run
    // changes it.
    PackagerExited exited;
    exited.outputBefore = fileIdentity(request.outputPath);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return PackagerLaunchFailed{process.errorString()};

    // Read as it comes, so that a packager that writes more than the pipe
    // holds is never left blocked; only the end is kept.
    OutputTail output;
    while (process.waitForReadyRead(-1))
        output.append(process.readAll());
    process.waitForFinished(-1);
    output.append(process.readAll());

    exited.exitStatus = process.exitCode();
    if (process.exitStatus() == QProcess::CrashExit) {
        // Killed by a signal: shells report 128 + the signal number; never 0.
        exited.exitStatus = exited.exitStatus > 0 && exited.exitStatus < 128 ? 128 + exited.exitStatus : -1;
    }
    exited.output = output.text();
    return exited;
}

} // namespace korvane

#include "TemporaryOutput.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

constexpr int kTagLength = 8;

// A final path cut where the temporary name differs from it.
struct FinalName
{
    QString folder;    // up to and with the last slash; empty for a bare name
    QString base;      // the name before its extension
    QString extension; // with its dot; empty without one
};

FinalName splitFinalPath(const QString &finalPath)
{
    FinalName parts;
    const qsizetype slash = finalPath.lastIndexOf(u'/');
    parts.folder = finalPath.left(slash + 1);
    const QString name = finalPath.mid(slash + 1);
    // A leading dot hides a name rather than beginning an extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    parts.base = dot > 0 ? name.left(dot) : name;
    parts.extension = dot > 0 ? name.mid(dot) : QString();
    return parts;
}

// The temporary's file name for `tag`, its base cut at a character until the
// whole fits the file system.
QString temporaryName(const FinalName &parts, const QString &tag)
{
    const QString end = u'.' + tag + parts.extension;
    QString base = parts.base;
    const auto fits = [&] { return QFile::encodeName(u'.' + base + end).size() <= TemporaryOutput::kLongestNameBytes; };
    while (!base.isEmpty() && !fits())
        base.chop(base.size() >= 2 && base.back().isLowSurrogate() ? 2 : 1);
    return u'.' + base + end;
}

QString randomTag()
{
    return QString::asprintf("%08x", QRandomGenerator::system()->generate());
}

bool isLowercaseHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The names of one output's temporaries, compared as the bytes on disk.
class TemporaryPattern
{
public:
    explicit TemporaryPattern(const QString &finalPath)
    {
        const FinalName parts = splitFinalPath(finalPath);
        const QByteArray sample = QFile::encodeName(temporaryName(parts, QString(kTagLength, u'0')));
        m_suffix = QFile::encodeName(parts.extension);
        m_prefix = sample.left(sample.size() - m_suffix.size() - kTagLength);
        m_folder = QFile::encodeName(parts.folder.isEmpty() ? QStringLiteral(".") : parts.folder);
    }

    const QByteArray &folder() const { return m_folder; }

    bool matches(QByteArrayView name) const
    {
        if (name.size() != m_prefix.size() + kTagLength + m_suffix.size() || !name.startsWith(m_prefix)
            || !name.endsWith(m_suffix))
            return false;
        for (const char c : name.sliced(m_prefix.size(), kTagLength)) {
            if (!isLowercaseHex(c))
                return false;
        }
        return true;
    }

private:
    QByteArray m_folder;
    QByteArray m_prefix; // ".<base>."
    QByteArray m_suffix; // ".<extension>"
};

} // namespace

TemporaryOutput::TemporaryOutput(QString finalPath)
    : m_finalPath(std::move(finalPath))
{
    // 32 random bits make a clash unlikely; a name already taken (a leftover
    // that happens to share the tag) is passed over all the same.
    for (int attempt = 0; attempt < 16; ++attempt) {
        m_path = pathFor(m_finalPath, randomTag());
        struct stat st;
        if (::lstat(QFile::encodeName(m_path).constData(), &st) != 0 && errno == ENOENT)
            break;
    }
}

QString TemporaryOutput::pathFor(const QString &finalPath, const QString &tag)
{
    const FinalName parts = splitFinalPath(finalPath);
    return parts.folder + temporaryName(parts, tag);
}

bool TemporaryOutput::isTemporaryOf(const QString &name, const QString &finalPath)
{
    return TemporaryPattern(finalPath).matches(QFile::encodeName(name));
}

PackagerRequest TemporaryOutput::redirected(PackagerRequest request) const
{
    request.finalOutputPath = m_finalPath;
    request.outputPath = m_path;
    return request;
}

bool TemporaryOutput::commit(QString *error) const
{
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(m_finalPath).constData()) != 0) {
        const int cause = errno;
        if (error)
            *error = qt_error_string(cause);
        discard();
        return false;
    }
    removeTemporariesOf(m_finalPath);
    return true;
}

void TemporaryOutput::discard() const
{
    ::unlink(QFile::encodeName(m_path).constData());
}

int TemporaryOutput::removeTemporariesOf(const QString &finalPath)
{
    const TemporaryPattern pattern(finalPath);
    DIR *dir = ::opendir(pattern.folder().constData());
    if (!dir)
        return 0;
    // Collected first: what readdir returns for entries removed while it
    // reads is left open.
    QList<QByteArray> found;
    while (const struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' && pattern.matches(QByteArrayView(entry->d_name)))
            found.append(QByteArray(entry->d_name));
    }
    int removed = 0;
    for (const QByteArray &name : std::as_const(found)) {
        if (::unlinkat(::dirfd(dir), name.constData(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

PackagerVerdict settleRunOutput(const TemporaryOutput &output, PackagerVerdict verdict,
                                const std::function<bool()> &claimHolds)
{
    if (verdict.kind != PackagerVerdict::Kind::completed) {
        output.discard(); // whatever a failed run left, half-written or not
        return verdict;
    }
    if (claimHolds && !claimHolds()) {
        output.discard();
        verdict.kind = PackagerVerdict::Kind::claimLost;
        return verdict;
    }
    if (!output.commit(&verdict.moveError))
        verdict.kind = PackagerVerdict::Kind::notMoved;
    return verdict;
}

QString outputNotKeptMessage(const PackagerVerdict &verdict, const QString &finalPath)
{
    if (verdict.kind == PackagerVerdict::Kind::notMoved)
        return QStringLiteral("The encrypted copy could not be moved to %1: %2").arg(finalPath, verdict.moveError);
    return QStringLiteral("Another worker took this file over while it was being encrypted (or the claim on it "
                          "could not be confirmed); this copy was not kept");
}

QString outputNotKeptLine(const PackagerVerdict &verdict, const QString &inputPath, const QString &finalPath)
{
    if (verdict.kind == PackagerVerdict::Kind::notMoved)
        return QStringLiteral("❌ Encrypted, but the copy could not be moved to %1 (%2): %3")
            .arg(finalPath, verdict.moveError, inputPath);
    return QStringLiteral("❌ Encrypted copy not kept, another worker took the file over while it was being "
                          "encrypted (or the claim on it could not be confirmed): ")
           + inputPath;
}

} // namespace korvane

#pragma once

// Helpers shared by the manual-mode tests: files on disk and the stand-in
// packager's --decrypt mode.

#include "ResourceFolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QTimer>

namespace korvane::testing {

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(bytes) == bytes.size();
}

// Runs what is already queued on the interface thread: the events posted and
// the zero-time timers started before the call. Whatever a wrong reaction
// would have queued has shown itself once this returns true.
inline bool runQueuedWork(int timeoutMs = 30000)
{
    QTimer last;
    last.setSingleShot(true);
    bool ran = false;
    QObject::connect(&last, &QTimer::timeout, [&ran] { ran = true; });
    last.start(0);
    return QTest::qWaitFor([&ran] { return ran; }, timeoutMs);
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString standinPackager()
{
    return resourceFolder().value_or(QString()) + QStringLiteral("/mp4encrypt");
}

// Turns an encrypted copy back with the profile it was written under; the
// plain bytes, or an empty optional when the stand-in refuses.
inline std::optional<QByteArray> decryptWithStandin(const QString &profile, const QString &encryptedPath)
{
    const QString plainPath = encryptedPath + QStringLiteral(".decrypted");
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(standinPackager(), {QStringLiteral("--decrypt"), profile, encryptedPath, plainPath});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    const QByteArray plain = readFile(plainPath);
    QFile::remove(plainPath);
    return plain;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const QByteArray &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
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

// Holds every run of the stand-in packager started while it lives until
// release(), so that the file a test stops the work at is known and still
// running. Made after the state and so gone before it: a state that is
// destroyed waits for its packager, which must not be held then.
class PackagerHold
{
public:
    explicit PackagerHold(const QString &file)
        : m_file(file), m_held(writeFile(file, "held")), m_environment("KORVANE_STANDIN_HOLD", QFile::encodeName(file))
    {
    }
    ~PackagerHold() { release(); }
    PackagerHold(const PackagerHold &) = delete;
    PackagerHold &operator=(const PackagerHold &) = delete;
    bool isHeld() const { return m_held; }
    bool release() { return QFile::remove(m_file); }

private:
    QString m_file;
    bool m_held;
    ScopedEnvironment m_environment;
};

// Holds runs of the stand-in packager one input file at a time: a run of
// NAME says it has started and waits while NAME is held.
class PackagerHoldEach
{
public:
    explicit PackagerHoldEach(const QString &folder)
        : m_folder(folder), m_environment("KORVANE_STANDIN_HOLD_EACH", QFile::encodeName(folder))
    {
        QDir().mkpath(folder);
    }
    ~PackagerHoldEach()
    {
        for (const QString &name : QDir(m_folder).entryList({QStringLiteral("*.hold")}, QDir::Files))
            QFile::remove(QDir(m_folder).filePath(name));
    }
    PackagerHoldEach(const PackagerHoldEach &) = delete;
    PackagerHoldEach &operator=(const PackagerHoldEach &) = delete;
    bool hold(const QString &name) { return writeFile(marker(name, "hold"), "held"); }
    bool release(const QString &name) { return QFile::remove(marker(name, "hold")); }
    bool hasStarted(const QString &name) const { return QFileInfo::exists(marker(name, "started")); }
    int startedCount() const
    {
        return int(QDir(m_folder).entryList({QStringLiteral("*.started")}, QDir::Files).size());
    }

private:
    QString marker(const QString &name, const char *kind) const
    {
        return QDir(m_folder).filePath(name + u'.' + QLatin1String(kind));
    }

    QString m_folder;
    ScopedEnvironment m_environment;
};

// `korvane-batch encrypt` closes its summary with the time the batch took
// (", in 3.2 s"); the time itself differs from run to run, so it is written
// as "{s}" here, and a line without it in that exact form stays as it is.
const QString kElapsedMark = QStringLiteral(", in {s} s");
inline QString elapsedMarked(QString line)
{
    static const QRegularExpression elapsed(QStringLiteral(", in \\d+\\.\\d s$"));
    return line.replace(elapsed, kElapsedMark);
}

} // namespace korvane::testing

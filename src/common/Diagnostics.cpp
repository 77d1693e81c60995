#include "Diagnostics.h"

#include "TerminalText.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>
#include <vector>

namespace korvane {

namespace {

QMutex &diagnosticsMutex()
{
    static QMutex mutex;
    return mutex;
}

std::vector<QStringList *> &captures()
{
    static std::vector<QStringList *> list;
    return list;
}

std::atomic<bool> g_toStandardOutput{true};
std::atomic<bool> g_toStandardError{false};

} // namespace

struct DiagnosticCapture::Impl
{
    QStringList lines;
};

namespace {

// Writes the bytes of whole lines and hands the lines to the captures, under
// the one lock.
template<typename Lines>
void emitLines(const QByteArray &bytes, const Lines &lines)
{
    QMutexLocker locker(&diagnosticsMutex());
    if (g_toStandardOutput.load()) {
        FILE *stream = g_toStandardError.load() ? stderr : stdout;
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
        std::fflush(stream);
    }
    for (QStringList *capture : captures())
        capture->append(lines);
}

} // namespace

// Diagnostics carry file names and packager output: on a terminal these must
// not bring escape sequences with them. The captures keep the text as it was.
void writeDiagnostics(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += withControlCharactersShown(line).toUtf8() + '\n';
    emitLines(bytes, lines);
}

void writeDiagnostic(const QString &line)
{
    emitLines(withControlCharactersShown(line).toUtf8() + '\n', line);
}

void setDiagnosticsToStandardOutput(bool enabled)
{
    g_toStandardOutput.store(enabled);
}

void setDiagnosticsToStandardError(bool enabled)
{
    g_toStandardError.store(enabled);
}

DiagnosticCapture::DiagnosticCapture()
    : m_impl(new Impl)
{
    QMutexLocker locker(&diagnosticsMutex());
    captures().push_back(&m_impl->lines);
}

DiagnosticCapture::~DiagnosticCapture()
{
    {
        QMutexLocker locker(&diagnosticsMutex());
        auto &list = captures();
        std::erase(list, &m_impl->lines);
    }
    delete m_impl;
}

QStringList DiagnosticCapture::lines() const
{
    QMutexLocker locker(&diagnosticsMutex());
    return m_impl->lines;
}

void DiagnosticCapture::clear()
{
    QMutexLocker locker(&diagnosticsMutex());
    m_impl->lines.clear();
}

int DiagnosticCapture::count(const QString &line) const
{
    QMutexLocker locker(&diagnosticsMutex());
    return int(m_impl->lines.count(line));
}

} // namespace korvane

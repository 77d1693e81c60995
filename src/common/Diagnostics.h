#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace korvane {

// The system's diagnostics: single lines on standard output. They are not
// localised and never carry secrets. Control characters in them (from file
// names and packager output) are written as \xNN; captures get the lines as
// given. Safe to call from any thread; lines from different threads never
// interleave.
void writeDiagnostic(const QString &line);
// Several lines as one block: no line of another thread comes between them.
void writeDiagnostics(const QStringList &lines);

// Collects every diagnostic written while it lives (in addition to standard
// output). Used by tests and by front ends that need to follow the lines.
class DiagnosticCapture
{
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture &) = delete;
    DiagnosticCapture &operator=(const DiagnosticCapture &) = delete;

    QStringList lines() const;
    void clear();
    // Number of captured lines equal to `line`.
    int count(const QString &line) const;
    bool contains(const QString &line) const { return count(line) > 0; }

private:
    struct Impl;
    Impl *m_impl;
};

// Turns writing to standard output off or on (on by default). A capture still
// receives the lines. Tests that print thousands of lines may switch it off.
void setDiagnosticsToStandardOutput(bool enabled);
// Writes the lines to standard error instead (off by default), for a front end
// whose standard output carries data for scripts.
void setDiagnosticsToStandardError(bool enabled);

} // namespace korvane

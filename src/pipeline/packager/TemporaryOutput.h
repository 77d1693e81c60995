#pragma once

#include "PackagerRunner.h"

#include <QString>

#include <functional>

namespace korvane {

// Where one packager run writes until its output takes its final name: a
// hidden name of the run's own in the same folder, with the final name's
// extension, since a packager may go by it:
//   "<folder>/Lesson 1_P.mp4" -> "<folder>/.Lesson 1_P.<8 hex digits>.mp4"
// No two runs write the same file, and a run that fails, loses its claim or
// whose tool is killed never leaves a file under the final name. Both modes'
// scans pass over hidden names, so a temporary is never taken for an input.
class TemporaryOutput
{
public:
    // The most bytes a file name may have on the file systems written to.
    static constexpr int kLongestNameBytes = 255;

    // A temporary name for `finalPath` that nothing has yet.
    explicit TemporaryOutput(QString finalPath);

    const QString &finalPath() const { return m_finalPath; }
    const QString &path() const { return m_path; }
    // `request` for the final path, writing here instead.
    PackagerRequest redirected(PackagerRequest request) const;

    // Moves the run's file to the final name, replacing in one step whatever
    // file was there, and removes the other temporaries of the same output
    // (left by a killed tool, or by a run that lost its claim): none of them
    // can take the final name any more. When the move fails, the run's file
    // is removed and `error` says why.
    bool commit(QString *error = nullptr) const;
    // Removes the run's file, if there is one.
    void discard() const;

    // The rule: the temporary path of `finalPath` for `tag` (8 lowercase hex
    // digits). A name too long for the file system keeps its extension and
    // gives up the end of the part before it.
    static QString pathFor(const QString &finalPath, const QString &tag);
    // Whether `name` (a file name, no folder) is a temporary of `finalPath`.
    static bool isTemporaryOf(const QString &name, const QString &finalPath);
    // Removes every temporary of `finalPath` in its folder; how many went.
    static int removeTemporariesOf(const QString &finalPath);

private:
    QString m_finalPath;
    QString m_path;
};

// The one way a run's output reaches its final name: a completed run is
// moved there when `claimHolds` (asked just before the move; none: nothing
// is claimed) says the worker still holds the file; every other run's file
// is removed. The verdict afterwards: claimLost or notMoved when a
// completed run's output did not take its name.
PackagerVerdict settleRunOutput(const TemporaryOutput &output, PackagerVerdict verdict,
                                const std::function<bool()> &claimHolds = {});

// How both modes word a completed run whose output did not take its name
// (claimLost, notMoved): for the file's row, and as a diagnostic line.
QString outputNotKeptMessage(const PackagerVerdict &verdict, const QString &finalPath);
QString outputNotKeptLine(const PackagerVerdict &verdict, const QString &inputPath, const QString &finalPath);

} // namespace korvane

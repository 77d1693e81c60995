#pragma once

#include "Packager.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

// Starts `program` with `arguments` once for `request` and waits for it: in a
// process group of its own, reading its output as it comes and keeping the
// end, noting first what was at the output path. Writes the start block when
// the request asks for it. Blocks its calling (worker) thread until the
// process has ended; safe to call from several threads at once. What a
// packager class runs once it has found its program.
PackagerOutcome runPackagerProgram(const QString &program, const QStringList &arguments,
                                   const PackagerRequest &request);

// True when the run's output path names a file after the run that the run
// wrote: a file that was there before and is untouched does not count.
bool packagerWroteOutput(const PackagerRequest &request, const PackagerExited &exited);

// What a run came to, decided once for both modes; each mode words it.
struct PackagerVerdict
{
    enum class Kind {
        completed,
        executableNotFound,
        launchFailed,
        exitedWithError,
        // Status 0 without the output file: never counted as completed.
        wroteNoOutput,
        // Written, but not given its final name (its file removed): the
        // worker's claim on the input had lapsed or could not be confirmed,
        // so another worker may be encrypting it.
        claimLost,
        // Written, but the move to the final name failed (`moveError` says why).
        notMoved,
    };
    Kind kind = Kind::completed;
    QString launchError;           // launchFailed
    std::optional<QString> output; // exitedWithError: absent when not valid UTF-8
    QString packagerMessage;       // executableNotFound, wroteNoOutput: in the packager's words
    QString moveError;             // notMoved
};
// Looks at the output file after a run that exited with status 0.
PackagerVerdict judgePackagerRun(const Packager &packager, const PackagerRequest &request,
                                 const PackagerOutcome &outcome);

} // namespace korvane

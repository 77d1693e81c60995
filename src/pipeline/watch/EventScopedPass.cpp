/*
 * Runs one watch pass and keeps the folder's event record in step with it. With events, the file
 * system check comes first, then beginPass settles the scope, WatchPass does the work within it,
 * and endPass learns how that went and which folders still wait. Any change of watch method is
 * collected last and written to the diagnostics. Without events the pass runs unscoped and none of
 * this happens.
 */
#include "EventScopedPass.h"

#include "Clock.h"
#include "Diagnostics.h"
#include "FileSystemKind.h"
#include "WatchMemory.h"

#include <QFileInfo>

namespace korvane {

bool hasLeftoverWork(const WatchMemory &memory)
{
    // One reason is enough: a reported log problem counts even when all three collections are
    // empty.
    return !memory.unrecordedFiles.isEmpty() || !memory.unrecordedFolders.isEmpty() || !memory.provisioning.isEmpty()
           || memory.logProblemReported;
}

QString watchedByLookingLine(const QString &folder, std::chrono::milliseconds lookInterval, const QString &reason)
{
    // Dividing by 1000.0 keeps fractions: 1500 ms reads as 1.5 s.
    return QStringLiteral("⚠️ ") + folder + QStringLiteral(" is watched by looking every ")
           + QString::number(lookInterval.count() / 1000.0) + QStringLiteral(" s: ") + reason;
}

QString watchedByEventsLine(const QString &folder, std::chrono::milliseconds wholeLookInterval)
{
    // Cut to whole seconds first, then shown as minutes: 90500 ms becomes 90 s and reads as 1.5
    // min.
    return QStringLiteral("✅ ") + folder
           + QStringLiteral(" is watched by its file system's events, with a whole look every ")
           + QString::number(std::chrono::duration_cast<std::chrono::seconds>(wholeLookInterval).count() / 60.0)
           + QStringLiteral(" min");
}

EventScopedPass::EventScopedPass(std::shared_ptr<FolderEvents> events, std::chrono::milliseconds lookInterval)
    : m_events(std::move(events))
    , m_lookInterval(lookInterval)
{
}

void EventScopedPass::checkFileSystem(const QString &watchFolder)
{
    // statfs may wait for a server: never on the interface thread. A folder
    // that is not there yet is asked about again by the next look.
    const std::optional<FileSystemKind> kind = FileSystemKind::ofFolder(watchFolder);
    if (!kind)
        return;
    if (!kind->notifiesEveryWrite())
        m_events->fallBackToLooking(QStringLiteral("it is on ") + kind->remoteName()
                                    + QStringLiteral(", whose changes made elsewhere give no events here"));
    // Reached for either kind of file system, so later passes skip the question while the mark
    // stands.
    m_events->setFileSystemChecked();
}

PassSummary EventScopedPass::run(WatchPassHost &host, ProcessLog &log, FileStabilityTracker &stability,
                                 WatchMemory &memory, const OptionalUser &user, const WatchPassSettings &settings)
{
    if (!m_events) {
        WatchPass pass(host, log, stability, memory, user, settings);
        return pass.run();
    }
    if (settings.watchDirectory && !m_events->isFileSystemChecked())
        checkFileSystem(*settings.watchDirectory);
    // A watched folder that is gone gives no more events: the look lists it,
    // so that its absence is said rather than taken for quiet.
    const bool folderGone = settings.watchDirectory && !QFileInfo(*settings.watchDirectory).isDir();
    // Comes after the file system check, so a fall back to looking is already known when the scope
    // is chosen.
    const PassScope scope = m_events->beginPass(programClock()->steadyNow(), hasLeftoverWork(memory) || folderGone);
    WatchPass pass(host, log, stability, memory, user, settings, scope, m_events.get());
    PassSummary summary = pass.run();
    const auto now = programClock()->steadyNow();
    // All four must hold: a pass that listed the folder but was asked to stop, or whose log broke
    // on the way, is handed to endPass as not completed.
    const bool completed = summary.listed && summary.logUsable && !summary.logBroke && !host.shouldStopEncryption();
    // Counted from the end of the pass: one that starts at 0 s, takes 3 s and has a 2 s window
    // gives 5 s.
    const auto waitingFrom = now + settings.stabilityWindow;
    m_events->endPass(scope, completed, pass.waitingFolders(), waitingFrom, now);
    if (scope.namedByEvents && !pass.waitingFolders().isEmpty())
        summary.lookAgainAt = waitingFrom + kLookAgainMargin;

    // Taken after endPass, so a change made at any step of this run is included; each run with
    // events replaces the previous answer.
    m_methodChange = m_events->takeMethodChange();
    if (m_methodChange && settings.watchDirectory) {
        writeDiagnostic(m_methodChange->method == WatchMethod::looking
                            ? watchedByLookingLine(*settings.watchDirectory, m_lookInterval, m_methodChange->reason)
                            : watchedByEventsLine(*settings.watchDirectory, m_events->wholeLookInterval()));
    }
    return summary;
}

} // namespace korvane

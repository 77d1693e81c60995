#pragma once

#include "LibraryMarker.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

// One watcher as the shared log's registry of watchers holds it.
struct WatcherEntry
{
    QString workerId; // PostgresProcessLog::workerName()
    QString host;
    qint64 processId = 0;
    QString watchedFolder; // as that watcher's machine reaches it
    QString outputFolder;
    QString libraryId;
    QString pathBelowRoot; // the watched folder below its library's root
    QDateTime started;
    QDateTime lastLook;
};

// What a watcher asks for when it starts.
struct WatcherPlan
{
    QString watchedFolder;
    QString outputFolder;
    std::chrono::milliseconds lookInterval{5000};
};

// Why a watcher may not start on a shared log.
struct WatcherRefusal
{
    enum class Reason {
        overlap,    // another live watcher's folder contains this one or lies inside it
        noIdentity, // the watched folder's library mark can be neither read nor written
    };
    Reason reason = Reason::overlap;
    QString ourFolder;
    QString otherHost;   // overlap
    QString otherFolder; // overlap
    QString problem;     // noIdentity: the system's reason
};

// What registering a watcher came to.
struct WatcherStart
{
    enum class Outcome {
        registered,
        refused,
        unusable, // the log could not answer; the passes try again
    };
    Outcome outcome = Outcome::registered;
    std::optional<WatcherRefusal> refusal;
    QString problem; // unusable
};

// The refusal as one line for a terminal, in English.
QString watcherRefusalLine(const WatcherRefusal &refusal);

// The live watcher among `others` whose folder strictly contains the
// watched folder or lies inside it: `around` are the libraries at or above
// the watched folder (nearest first), `below` the markers beneath it. The
// same folder watched twice is no overlap.
std::optional<WatcherEntry> overlappingWatcher(const QList<LibraryPlace> &around, const QList<LibraryPlace> &below,
                                               const QList<WatcherEntry> &others);

} // namespace korvane

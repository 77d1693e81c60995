/*
 * Connects both encryption states to one WorkNotices object, which gets the ends of batches and
 * passes and hands its texts to a DesktopNotifier.
 */
#include "DesktopWorkNotices.h"

#include "AutoEncryptionState.h"
#include "DesktopNotifier.h"
#include "ManualEncryptionState.h"
#include "WorkNotices.h"

namespace korvane {

WorkNotices *attachDesktopWorkNotices(QObject *owner, ManualEncryptionState &manual, AutoEncryptionState &automatic,
                                      std::function<bool()> windowActive, bool isChinese)
{
    // The callback owns the notifier, so the two live equally long. As `notices` is also the
    // receiver of both connections below, deleting it with its owner ends them.
    auto *notices =
        new WorkNotices([notifier = DesktopNotifier()](const QString &summary,
                                                       const QString &body) mutable { notifier.notify(summary, body); },
                        std::move(windowActive), isChinese, owner);
    // The progress has taken the batch's end before this runs (the state
    // connects it first).
    QObject::connect(&manual, &ManualEncryptionState::batchFinished, notices,
                     [notices, &manual] { notices->batchFinished(manual.progress()); });
    QObject::connect(&automatic, &AutoEncryptionState::passFinished, notices, &WorkNotices::passFinished);
    return notices;
}

} // namespace korvane

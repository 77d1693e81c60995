#pragma once

// What an encryption screen gets from its window, answered by the test: the
// dialog interface, a folder picker fed from a queue and the guarded window.

#include "GuardedWindow.h"
#include "ScreenContext.h"
#include "ScriptedPrompt.h"

#include <QList>

namespace korvane::testing {

struct ScreenFixture
{
    ScriptedPrompt prompt;
    GuardedWindow window;
    QList<FolderPick> picks; // answered in order; none left: cancelled

    ScreenContext context()
    {
        ScreenContext c;
        c.prompt = &prompt;
        c.pickFolder = [this](QWidget *, const QString &, const QString &) {
            return picks.isEmpty() ? FolderPick{} : picks.takeFirst();
        };
        c.guardedWindow = [this] { return &window; };
        return c;
    }
};

} // namespace korvane::testing

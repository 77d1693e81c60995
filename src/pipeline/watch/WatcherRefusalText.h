#pragma once

#include "WatcherRegistration.h"

#include <QString>

namespace korvane {

// Why watching may not start on a shared log, for the screen, in the
// account's language: the words of watcherRefusalLine.
QString watcherRefusalText(const WatcherRefusal &refusal, bool isChinese);

} // namespace korvane

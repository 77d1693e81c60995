#pragma once

#include <functional>

class QObject;

namespace korvane {

class AutoEncryptionState;
class ManualEncryptionState;
class WorkNotices;

// Sends the desktop notices of both screens' work through the session bus's
// notification service while `windowActive` says no: when a manual batch
// ends, and when watched files fail. The notices belong to `owner`.
WorkNotices *attachDesktopWorkNotices(QObject *owner, ManualEncryptionState &manual, AutoEncryptionState &automatic,
                                      std::function<bool()> windowActive, bool isChinese);

} // namespace korvane

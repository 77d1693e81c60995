#pragma once

#include <QStringList>

namespace korvane::cli {

// Exit statuses of every command.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Each takes the arguments after the command name. They run inside a
// QCoreApplication whose event loop they may start themselves.
int runSignInCommand(const QStringList &args);
int runProfilesCommand(const QStringList &args);
int runRightsCommand(const QStringList &args);
int runEncryptCommand(const QStringList &args);
int runWatchCommand(const QStringList &args);
// Over the processing log only: no sign-in.
int runForgetCommand(const QStringList &args);
int runHistoryCommand(const QStringList &args);
int runStatusCommand(const QStringList &args);

} // namespace korvane::cli

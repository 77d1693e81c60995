#pragma once

#include "User.h"

#include <QString>

#include <optional>

namespace korvane::cli {

// How a command signs in, from its --china and --email options.
struct CliSignInOptions
{
    bool china = false;           // --china: the China region
    std::optional<QString> email; // --email EMAIL; absent: the saved sign-in
    bool remember = false;        // sign-in --remember: save the sign-in
    // Only the sign-in command saves or clears the saved sign-in; the other
    // commands leave it as it is.
    bool updatesSavedSignIn = false;
};

// Takes KORVANE_AUTH_STRING out of the environment for signInForCommand:
// its bytes are wiped where the environment holds them, then it is removed,
// so that no child process inherits it and it does not stay in memory.
// KORVANE_AUTH_STRING_FILE is taken out the same way (only its path: the
// file is read when a sign-in needs it).
// Called at the start of main, before any thread runs.
void takeAuthStringFromEnvironment();

// Signs in with WebServiceLogin before a command does anything else. With
// --email, the authentication string comes from KORVANE_AUTH_STRING, or else
// from the file KORVANE_AUTH_STRING_FILE names (a regular file of the user's,
// no permission for group or others), or else from standard input without
// echo; without --email, from the saved sign-in
// (its region too, unless --china). KORVANE_AUTH_STRING is removed from the
// process environment either way, so that child processes never inherit it.
// Runs on the main thread, waits for the
// reply in a local event loop. On failure, writes the user's message to
// standard error and returns absent (the command then exits with 1).
std::optional<User> signInForCommand(const CliSignInOptions &options);

// The status a command exits with after signInForCommand failed: the usage
// status when the KORVANE_AUTH_STRING_FILE file was refused, or when --email
// found no string at all (standard input no terminal, and empty): a setting
// to mend, not a failure to retry. Else the failure status.
int signInFailureStatus();

} // namespace korvane::cli

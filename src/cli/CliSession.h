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
// Called at the start of main, before any thread runs.
void takeAuthStringFromEnvironment();

// Signs in with WebServiceLogin before a command does anything else. With
// --email, the authentication string comes from KORVANE_AUTH_STRING, or else
// from standard input without echo; without --email, from the saved sign-in
// (its region too, unless --china). KORVANE_AUTH_STRING is removed from the
// process environment either way, so that child processes never inherit it.
// Runs on the main thread, waits for the
// reply in a local event loop. On failure, writes the user's message to
// standard error and returns absent (the command then exits with 1).
std::optional<User> signInForCommand(const CliSignInOptions &options);

} // namespace korvane::cli

#include "CliSession.h"

#include "SavedSignInStore.h"
#include "SignInState.h"

#include <QEventLoop>
#include <QTextStream>

#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace korvane::cli {

namespace {

void printError(const QString &message)
{
    QTextStream(stderr) << message << '\n';
}

// Reads one line from standard input; on a terminal the typing is not
// echoed. The line feed (and a carriage return before it) is dropped,
// nothing else: the string is used exactly as typed.
QString readAuthStringFromStdin()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    bool echoOff = false;
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        std::fputs("Authentication string: ", stderr);
        std::fflush(stderr);
    }
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.push_back(char(c));
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Takes the string out of the environment, so that no child process (the
// packager, an outside program) inherits it.
std::optional<QString> takeAuthStringFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("KORVANE_AUTH_STRING"))
        return std::nullopt;
    const QString value = qEnvironmentVariable("KORVANE_AUTH_STRING");
    qunsetenv("KORVANE_AUTH_STRING");
    return value;
}

} // namespace

std::optional<User> signInForCommand(const CliSignInOptions &options)
{
    const std::optional<QString> fromEnvironment = takeAuthStringFromEnvironment();
    SignInState state;
    state.setUpdatesSavedSignIn(options.updatesSavedSignIn);
    if (options.email) {
        state.setAdminemail(*options.email);
        state.setWebServiceCode(fromEnvironment ? *fromEnvironment : readAuthStringFromStdin());
        state.setIsChineseVersion(options.china);
        state.setRememberLogin(options.remember);
    } else {
        state.loadSavedSignIn();
        if (!state.rememberLogin() || state.adminemail().isEmpty() || state.webServiceCode().isEmpty()) {
            printError(QStringLiteral("korvane-batch: no saved sign-in; sign in with --email EMAIL "
                                      "(add --remember to keep it)"));
            return std::nullopt;
        }
        if (options.china)
            state.setIsChineseVersion(true);
    }

    QEventLoop loop;
    QObject::connect(&state, &SignInState::signInFinished, &loop, &QEventLoop::quit);
    state.signIn();
    if (state.isLoading())
        loop.exec();
    if (!state.currentUser()) {
        printError(state.errorMessage());
        return std::nullopt;
    }
    return state.currentUser();
}

} // namespace korvane::cli

#include "CliSession.h"

#include "Commands.h"

#include "TerminalText.h"

#include "SavedSignInStore.h"
#include "SignInState.h"

#include <QEventLoop>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace korvane::cli {

namespace {

constexpr char kAuthStringVariable[] = "KORVANE_AUTH_STRING";
constexpr char kAuthStringFileVariable[] = "KORVANE_AUTH_STRING_FILE";
// The file a service's credential was copied from: the copy is private
// whatever the original's mode, so the original is looked at too.
constexpr char kAuthStringSourceVariable[] = "KORVANE_AUTH_STRING_SOURCE";
// Far more than any authentication string; a larger file is not one.
constexpr std::size_t kLongestAuthStringFile = 64 * 1024;

// The message may carry the service's text.
void printError(const QString &message)
{
    QTextStream(stderr) << withControlCharactersShown(message) << '\n';
}

// The terminal's settings from before the prompt, for the signal handler.
termios g_terminalBeforePrompt{};
volatile sig_atomic_t g_echoIsOff = 0;

// SIGINT, SIGTERM or SIGHUP while the typing is not echoed: the terminal gets
// its echo back (what was typed so far is dropped, not left for the shell),
// then the signal ends the program as it would have, so that the caller sees
// the same status. Only async-signal-safe calls.
void restoreTerminalAndDie(int signal)
{
    if (g_echoIsOff) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminalBeforePrompt);
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: delivered, by default, on return.
    ::raise(signal);
}

// Handlers for the signals that end the program at the prompt, while it
// lives; a signal the program was started to ignore stays ignored.
class PromptSignals
{
public:
    PromptSignals()
    {
        struct sigaction action = {};
        action.sa_handler = &restoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (const int signal : kSignals)
            sigaddset(&action.sa_mask, signal);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            m_installed[i] = ::sigaction(kSignals[i], nullptr, &m_previous[i]) == 0
                             && m_previous[i].sa_handler != SIG_IGN && ::sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
    ~PromptSignals()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (m_installed[i])
                ::sigaction(kSignals[i], &m_previous[i], nullptr);
        }
    }
    PromptSignals(const PromptSignals &) = delete;
    PromptSignals &operator=(const PromptSignals &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_previous[std::size(kSignals)] = {};
    bool m_installed[std::size(kSignals)] = {};
};

// Reads one line from standard input; on a terminal the typing is not
// echoed. The line feed (and a carriage return before it) is dropped,
// nothing else: the string is used exactly as typed. Nothing when standard
// input is no terminal and ends before its first byte: no one is there to
// type, so the string was meant to come from elsewhere.
std::optional<QString> readAuthStringFromStdin()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    bool echoOff = false;
    std::optional<PromptSignals> promptSignals;
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // Ready before echo goes off: a signal from then on turns it back on.
        g_terminalBeforePrompt = saved;
        g_echoIsOff = 1;
        promptSignals.emplace();
        echoOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!echoOff) {
            promptSignals.reset();
            g_echoIsOff = 0;
        }
        std::fputs("Authentication string: ", stderr);
        std::fflush(stderr);
    }
    std::string line;
    int c;
    bool readAny = false;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
        readAny = true;
        line.push_back(char(c));
    }
    readAny = readAny || c == '\n';
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        promptSignals.reset();
        g_echoIsOff = 0;
        std::fputs("\n", stderr);
    }
    if (!terminal && !readAny)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// The string taken out of the environment at start-up: absent when the
// variable was not set.
struct TakenAuthString
{
    bool taken = false;
    std::optional<std::string> value;
    std::optional<std::string> filePath;
    std::optional<std::string> sourcePath;
};

// The sign-in failed for a setting to mend (the status is then the usage
// one): the file was refused, or no string was to be had at all.
bool g_authStringFileRefused = false;

// What the file KORVANE_AUTH_STRING_FILE names holds, or why it is refused.
struct AuthStringFile
{
    std::optional<QString> value;
    QString refusal;
};

// One line feed (or carriage return and line feed) at the end is dropped,
// as an editor or `echo` leaves it; nothing else is changed.
AuthStringFile readAuthStringFile(const std::string &path)
{
    AuthStringFile result;
    // Not through a link (its target could be anyone's file), and never
    // waiting on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        result.refusal = errno == ELOOP ? QStringLiteral("it is a symbolic link") : qt_error_string(errno);
        return result;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        result.refusal = qt_error_string(errno);
    else if (!S_ISREG(st.st_mode))
        result.refusal = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        result.refusal = QStringLiteral("it belongs to another user");
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        result.refusal = QStringLiteral("its group or others have permissions on it (make it mode 0600 or 0400)");
    else if (std::size_t(st.st_size) > kLongestAuthStringFile)
        result.refusal = QStringLiteral("it is too large to hold an authentication string");
    if (!result.refusal.isEmpty()) {
        ::close(fd);
        return result;
    }
    std::string bytes(kLongestAuthStringFile + 1, '\0');
    std::size_t length = 0;
    while (length < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                result.refusal = qt_error_string(errno);
            break;
        }
        length += std::size_t(got);
    }
    ::close(fd);
    if (result.refusal.isEmpty() && length > kLongestAuthStringFile)
        result.refusal = QStringLiteral("it is too large to hold an authentication string");
    if (result.refusal.isEmpty()) {
        std::size_t end = length;
        if (end > 0 && bytes[end - 1] == '\n') {
            --end;
            if (end > 0 && bytes[end - 1] == '\r')
                --end;
        }
        if (end == 0)
            result.refusal = QStringLiteral("it holds no authentication string");
        else
            result.value = QString::fromLocal8Bit(bytes.data(), qsizetype(end));
    }
    ::explicit_bzero(bytes.data(), bytes.size());
    return result;
}

// Why the original of a copied credential is refused; empty when it is
// not (also when it is not there: the copy then came from elsewhere).
QString sourceRefusal(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QStringLiteral("its group or others have permissions on it (make it mode 0600 or 0400)");
    return {};
}

TakenAuthString &takenAuthString()
{
    static TakenAuthString taken;
    return taken;
}

} // namespace

void takeAuthStringFromEnvironment()
{
    TakenAuthString &taken = takenAuthString();
    if (taken.taken)
        return;
    taken.taken = true;
    // A path, no secret: only kept from the programs started later.
    if (const char *path = std::getenv(kAuthStringFileVariable)) {
        taken.filePath = std::string(path);
        ::unsetenv(kAuthStringFileVariable);
    }
    if (const char *path = std::getenv(kAuthStringSourceVariable)) {
        taken.sourcePath = std::string(path);
        ::unsetenv(kAuthStringSourceVariable);
    }
    const char *value = std::getenv(kAuthStringVariable);
    if (!value)
        return;
    taken.value = std::string(value);
    // unsetenv only drops the pointer: the bytes would stay in the block
    // the program started with, which /proc/PID/environ shows. Every entry
    // of that name is wiped, in case the variable was given twice.
    constexpr std::size_t nameLength = sizeof kAuthStringVariable - 1;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, kAuthStringVariable, nameLength) == 0 && (*entry)[nameLength] == '=') {
            char *bytes = *entry + nameLength + 1;
            ::explicit_bzero(bytes, std::strlen(bytes));
        }
    }
    ::unsetenv(kAuthStringVariable);
}

std::optional<User> signInForCommand(const CliSignInOptions &options)
{
    takeAuthStringFromEnvironment();
    std::optional<QString> fromEnvironment;
    if (std::optional<std::string> &value = takenAuthString().value) {
        fromEnvironment = QString::fromLocal8Bit(value->data(), qsizetype(value->size()));
        ::explicit_bzero(value->data(), value->size());
        value.reset();
    }
    g_authStringFileRefused = false;
    // Read once: a later sign-in of the same process does not open it again.
    const std::optional<std::string> filePath = std::exchange(takenAuthString().filePath, std::nullopt);
    const std::optional<std::string> sourcePath = std::exchange(takenAuthString().sourcePath, std::nullopt);
    if (options.email && !fromEnvironment && filePath && sourcePath) {
        if (const QString refusal = sourceRefusal(*sourcePath); !refusal.isEmpty()) {
            printError(QStringLiteral("korvane-batch: the authentication string is not read from %1 "
                                      "(KORVANE_AUTH_STRING_SOURCE, copied to KORVANE_AUTH_STRING_FILE): %2")
                           .arg(QString::fromLocal8Bit(sourcePath->data(), qsizetype(sourcePath->size())), refusal));
            g_authStringFileRefused = true;
            return std::nullopt;
        }
    }
    if (options.email && !fromEnvironment && filePath) {
        AuthStringFile file = readAuthStringFile(*filePath);
        if (!file.value) {
            printError(QStringLiteral("korvane-batch: the authentication string is not read from %1 "
                                      "(KORVANE_AUTH_STRING_FILE): %2")
                           .arg(QString::fromLocal8Bit(filePath->data(), qsizetype(filePath->size())), file.refusal));
            g_authStringFileRefused = true;
            return std::nullopt;
        }
        fromEnvironment = std::move(file.value);
    }
    SignInState state;
    state.setUpdatesSavedSignIn(options.updatesSavedSignIn);
    if (options.email) {
        if (!fromEnvironment) {
            fromEnvironment = readAuthStringFromStdin();
            if (!fromEnvironment) {
                printError(QStringLiteral("korvane-batch: no authentication string for --email: set "
                                          "KORVANE_AUTH_STRING, or KORVANE_AUTH_STRING_FILE to a file only you can "
                                          "read (mode 0600), or type it at a terminal"));
                g_authStringFileRefused = true;
                return std::nullopt;
            }
        }
        state.setAdminemail(*options.email);
        state.setWebServiceCode(*fromEnvironment);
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

int signInFailureStatus()
{
    return g_authStringFileRefused ? kExitUsage : kExitFailure;
}

} // namespace korvane::cli

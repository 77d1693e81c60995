#include "MainWindow.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// Ctrl+C or a polite kill ends the application the way closing its window
// does, without a question: work stops before its next file and the
// application waits for a running packager instead of cutting it off.
void stopOnTerminationSignals(korvane::MainWindow &window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte;
        [[maybe_unused]] const auto read = ::read(g_signalPipe[0], &byte, 1);
        window.shutDown();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The same names as korvane-batch: both read the same saved sign-in.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Batch Encryption Tool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("example.korvane.BatchEncryptionTool"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("example.korvane.BatchEncryptionTool"),
                                                 QIcon(QStringLiteral(":/korvane/app.png"))));
    // The window closing is not the end: running work ends first.
    app.setQuitOnLastWindowClosed(false);

    korvane::MainWindow window;
    QObject::connect(&window, &korvane::MainWindow::readyToQuit, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    stopOnTerminationSignals(window);
    window.show();
    return app.exec();
}

// korvane-screenshots: renders every screen of the application in both
// languages, at the usual window size and at the minimum (800x600), and at
// the usual size in a dark palette (*-dark.png), to PNG for the
// documentation: the sign-in screen, the manual screen with rows in every
// status and its progress line, the automatic screen while watching, the
// History dialog (watched files and manual batches), and the close alert
// over the window. With --scaled, only the usual size, in the light and the
// dark palette, named *-x2.png and *-dark-x2.png: run it so with
// QT_SCALE_FACTOR=2. Signs in to an in-process licence-service double. Not
// installed.
//
// Usage: korvane-screenshots OUTPUT_FOLDER [--scaled]

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "BatchProgress.h"
#include "Catalogues.h"
#include "Diagnostics.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "HistoryDialog.h"
#include "LicenceServiceDouble.h"
#include "Localization.h"
#include "MainView.h"
#include "MainWindow.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "MessageBoxPrompt.h"
#include "ProcessLog.h"
#include "SignInScreen.h"
#include "SignInState.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Polls `done` while this thread's event loop keeps running, so that replies and queued signals
// can make it true. The condition is tested before the time, so one that already holds returns at
// once. After more than `ms` milliseconds the answer is false; a caller that ignores it goes on
// with whatever the screen shows by then.
bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        // processEvents returns as soon as no event is left, so the short sleep after it keeps the
        // loop from using a whole processor while it waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// For changes that have no condition to wait for, such as layout, repainting and zero timers: ten
// rounds with a pause of 10 ms each, about 100 ms in all. Called before a picture is taken.
void settle()
{
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
}

// Fusion's dark palette as a desktop's dark theme sets it.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
    dark.setColor(QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ToolTipText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::BrightText, Qt::red);
    dark.setColor(QPalette::Link, QColor(0x5a, 0xa8, 0xf0));
    dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    // setColor without a group sets the role for every group, the disabled one too. These three
    // must therefore come after the calls above, or their grey would be overwritten with white.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

bool save(const QImage &image, const QString &path)
{
    // QImage takes the format from the file name's ending, so `path` has to end in .png to give a
    // PNG. Written paths go to standard output and failures to standard error, which keeps the
    // list of pictures usable by a script.
    if (!image.save(path)) {
        std::fprintf(stderr, "korvane-screenshots: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Makes a file of the given length without writing any content: resize extends it and the new
// bytes read as zeros. That way even the sample of 1.53 GB is there at once. Missing parent
// folders are made first.
void writeSample(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.resize(size);
}

// Builds a table row by hand, so that a picture can show any status without a file being
// encrypted. The id stays the one FileItem comes with; later calls use it to select the row and to
// report its progress, so they must be given these same items or copies of them.
FileItem row(const QString &folder, const QString &relative, qint64 size, FileStatus status, const QString &output = {},
             const QString &error = {})
{
    FileItem item;
    item.name = QFileInfo(relative).fileName();
    item.inputPath = folder + u'/' + relative;
    item.size = size;
    item.status = status;
    item.outputPath = output;
    item.errorMessage = error;
    return item;
}

// The window with a box over its middle, the way the alert appears.
QImage withAlert(QWidget &window, QMessageBox &box)
{
    // The box is a window of its own and is not part of what `window` grabs, so the two are
    // grabbed separately and painted together, with a translucent veil between them.
    QImage image = window.grab().toImage();
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(0, 0, 0, 60));
    box.adjustSize();
    const QImage alert = box.grab().toImage();
    const QPoint corner((image.width() - alert.width()) / 2, (image.height() - alert.height()) / 3);
    painter.setPen(QColor(0, 0, 0, 90));
    // drawRect reaches one pixel beyond the rectangle's size on the right and at the bottom.
    // Moving just the left and top edges out by one therefore gives a frame that runs right around
    // the alert.
    painter.drawRect(QRect(corner, alert.size()).adjusted(-1, -1, 0, 0));
    painter.drawImage(corner, alert);
    return image;
}

// `size`: the window's; `sizeName` ends each file name ("" for the usual one).
bool renderLanguage(bool chinese, QSize size, const QString &sizeName, const QString &outputFolder,
                    const DoubleAccount &account, const QDir &work)
{
    // Chinese at the minimum size gives "zh-Hans-800x600", and so "manual-zh-Hans-800x600.png".
    // The suffix also names the working folder, so it has to differ for every rendering of a run.
    const QString suffix = (chinese ? QStringLiteral("zh-Hans") : QStringLiteral("en")) + sizeName;
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    const QString base = work.filePath(QStringLiteral("home/") + suffix);
    const QString input = base + QStringLiteral("/Course samples");
    const QString output = base + QStringLiteral("/Encrypted");
    const QString watched = base + QStringLiteral("/Watched");
    // Each rendering keeps its own processing log there.
    qputenv("HOME", QFile::encodeName(base));
    // Names and sizes match the rows put into the manual table further down; a change here needs
    // the same change there.
    writeSample(input + QStringLiteral("/intro.mp4"), 48'200'000);
    writeSample(input + QStringLiteral("/lesson 1.mp4"), 1'530'000'000);
    writeSample(input + QStringLiteral("/lesson 2.mp3"), 7'400'000);
    writeSample(input + QStringLiteral("/quiz/index.html"), 18'500);
    writeSample(input + QStringLiteral("/quiz/notes.pdf"), 512);
    QDir().mkpath(output);
    QDir().mkpath(watched);

    MainWindow window;
    // Stands in for the folder dialog, which nobody could answer here. It tells the requests apart
    // by their translated title, so the window must be in the language that `text` looks up; a
    // title it does not know gets the output folder. It refers to the strings above by reference,
    // which works because the window is declared after them and destroyed before them.
    window.setFolderPicker([&](QWidget *, const QString &title, const QString &) -> FolderPick {
        if (title == text("select_input_directory"))
            return {input, {}};
        if (title == text("set_scan_directory"))
            return {watched, {}};
        return {output, {}};
    });
    window.resize(size);
    window.show();
    settle();

    // Sign-in screen, filled in.
    SignInScreen *signIn = window.signInScreen();
    if (chinese)
        signIn->findChild<QAbstractButton *>(QStringLiteral("chinaSwitch"))->click();
    signIn->findChild<QLineEdit *>(QStringLiteral("emailField"))->setText(account.email);
    // QLineEdit::setText does not emit textEdited, the signal for a user's typing, so the state is
    // given the same value directly. The same goes for the authentication string below.
    signIn->state().setAdminemail(account.email);
    signIn->findChild<QLineEdit *>(QStringLiteral("authStringField"))->setText(account.authString);
    signIn->state().setWebServiceCode(account.authString);
    settle();
    if (!save(window.grab().toImage(), outputFolder + QStringLiteral("/signin-%1.png").arg(suffix)))
        return false;

    signIn->findChild<QPushButton *>(QStringLiteral("signInButton"))->click();
    // Signing in goes on in the background; the main view is null until it has succeeded, and
    // everything after this needs it.
    if (!waitFor([&] { return window.mainView() != nullptr; })) {
        std::fprintf(stderr, "korvane-screenshots: sign-in to the double failed\n");
        return false;
    }
    MainView *view = window.mainView();

    // Manual screen with a row in every status, one of them selected.
    ManualEncryptionScreen *manual = view->manualScreen();
    // Without this wait the picture could show the profile picker still loading.
    waitFor([&] { return !manual->catalogue().isLoadingLicenseProfiles(); });
    // The clicks go through the folder picker set above, so the rows are filled in the same way as
    // by a user's choice.
    manual->findChild<QPushButton *>(QStringLiteral("inputBrowseButton"))->click();
    manual->findChild<QPushButton *>(QStringLiteral("outputBrowseButton"))->click();
    const QString profileFolder = output + QStringLiteral("/7_Course samples");
    const QList<FileItem> rows = {
        row(input, QStringLiteral("intro.mp4"), 48'200'000, FileStatus::completed,
            profileFolder + QStringLiteral("/intro_P.mp4")),
        row(input, QStringLiteral("lesson 1.mp4"), 1'530'000'000, FileStatus::processing),
        row(input, QStringLiteral("lesson 2.mp3"), 7'400'000, FileStatus::failed, {},
            QStringLiteral("Encryption failed")),
        row(input, QStringLiteral("quiz/index.html"), 18'500, FileStatus::pending),
        row(input, QStringLiteral("quiz/notes.pdf"), 512, FileStatus::pending),
    };
    manual->table()->fileModel()->setFiles(rows);
    // Selects the failed row, by id: the model was given the same items, so the ids agree.
    manual->table()->selectFile(rows.at(2).id);
    // The progress line as it reads 3 min into that batch: two files done.
    auto clockAt = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    BatchProgress &progress = manual->state().progress();
    // The function shares ownership of the time it reads, so it stays valid for as long as
    // `progress` keeps it, even after this function has returned. Moving *clockAt on moves the
    // batch's clock without any waiting.
    progress.setClock([clockAt] { return *clockAt; });
    QList<QUuid> ids;
    for (const FileItem &item : rows)
        ids << item.id;
    // The clock then advances by 40 s and by another 140 s, 180 s in all. The two rows reported
    // are the completed one and the failed one, which leaves three of the five open.
    progress.start(ids, rows);
    *clockAt += std::chrono::seconds(40);
    progress.itemChanged(rows.at(0));
    *clockAt += std::chrono::seconds(140);
    progress.itemChanged(rows.at(2));
    settle();
    if (!save(window.grab().toImage(), outputFolder + QStringLiteral("/manual-%1.png").arg(suffix)))
        return false;

    // Automatic screen while watching, following the file being encrypted.
    view->tabs()->setCurrentIndex(1);
    AutoEncryptionScreen *automatic = view->autoScreen();
    // An hour between looks keeps a second look from coming while the pictures are taken; its
    // files would replace the rows put into the table by hand.
    automatic->state().settings().setLookInterval(std::chrono::hours(1));
    waitFor([&] { return !automatic->catalogue().isLoadingRights(); });
    automatic->findChild<QPushButton *>(QStringLiteral("watchBrowseButton"))->click();
    automatic->findChild<QPushButton *>(QStringLiteral("outputBrowseButton"))->click();
    // The start button is enabled only once both folders are chosen, and click() does nothing on a
    // disabled button, so the two browse clicks have to come first.
    automatic->findChild<QPushButton *>(QStringLiteral("startButton"))->click();
    // The first look must be over before the rows are set, since the screen puts the state's own
    // file list into the model whenever that list is replaced.
    waitFor([&] { return !automatic->state().hasRunningWorker() && !automatic->state().isPreparingDatabase(); });
    const QString out = output + QStringLiteral("/5001_Chemistry");
    const QList<FileItem> watchedRows = {
        row(watched, QStringLiteral("Chemistry/week 1.mp4"), 310'000'000, FileStatus::completed,
            out + QStringLiteral("/week 1_P.mp4")),
        row(watched, QStringLiteral("Chemistry/week 2.mp4"), 295'000'000, FileStatus::completed,
            out + QStringLiteral("/week 2_P.mp4")),
        row(watched, QStringLiteral("Chemistry/week 3.mp4"), 301'000'000, FileStatus::processing,
            out + QStringLiteral("/week 3_P.mp4")),
        row(watched, QStringLiteral("Physics/lab.mp4"), 120'000'000, FileStatus::pending),
        row(watched, QStringLiteral("Physics/slides.pdf"), 2'400'000, FileStatus::pending),
    };
    // Goes to the table's model alone; the state does not know these files, so nothing tries to
    // encrypt them.
    automatic->table()->fileModel()->setFiles(watchedRows);
    settle();
    if (!save(window.grab().toImage(), outputFolder + QStringLiteral("/auto-%1.png").arg(suffix)))
        return false;

    // The history of the processing log, filtered to one course.
    if (auto session = automatic->state().processLog()->openSession()) {
        // The session lives for this block only and is gone before the history dialog reads the
        // log.
        const QString licence = QStringLiteral("5001");
        for (const char *name : {"Chemistry/week 1.mp4", "Chemistry/week 2.mp4", "Physics/intro.mp4"}) {
            const QString path = watched + u'/' + QString::fromUtf8(name);
            // Sections are counted from the right: in ".../Watched/Chemistry/week 1.mp4", -1 is
            // the file name and -2 is "Chemistry", the course folder.
            session->recordFile({QFileInfo(path).fileName(), path, licence, path.section(u'/', -2, -2)});
        }
    }
    HistoryDialog *history = automatic->openHistory();
    // Both window sizes give the same width: 860 - 40 = 820 is cut to 760, and 800 - 40 is 760
    // already.
    history->resize(std::min(size.width() - 40, 760), 360);
    waitFor([&] { return !history->isLoading(); });
    settle();
    if (!save(history->grab().toImage(), outputFolder + QStringLiteral("/history-%1.png").arg(suffix)))
        return false;
    // And its manual batches: what the manual screen's batches ran.
    const auto log = automatic->state().processLog();
    // Written straight to the log, as no batch was really run. The profile id and name are those
    // of the first profile that main gives the account, so that the history agrees with the manual
    // screen.
    log->recordManualFile({input + QStringLiteral("/intro.mp4"),
                           profileFolder + QStringLiteral("/intro_P.mp4"),
                           QStringLiteral("7"),
                           QStringLiteral("Standard streaming"),
                           true,
                           {},
                           {}});
    log->recordManualFile({input + QStringLiteral("/lesson 2.mp3"),
                           {},
                           QStringLiteral("7"),
                           QStringLiteral("Standard streaming"),
                           false,
                           QStringLiteral("Encryption failed"),
                           {}});
    log->recordManualFile({input + QStringLiteral("/quiz/index.html"),
                           profileFolder + QStringLiteral("/quiz/index_P.html"),
                           QStringLiteral("7"),
                           QStringLiteral("Standard streaming"),
                           true,
                           {},
                           {}});
    // The dialog read the log before these records were written, so it has to read it again before
    // the batches are shown.
    history->reload();
    waitFor([&] { return !history->isLoading(); });
    history->showManualBatches(true);
    settle();
    if (!save(history->grab().toImage(), outputFolder + QStringLiteral("/history-manual-%1.png").arg(suffix)))
        return false;
    // The dialog deletes itself when it is closed, so `history` must not be used from here on.
    history->close();

    // The close alert while watching.
    const auto box = MessageBoxPrompt::confirmationBox(&window, text("close_window_title"),
                                                       text("close_window_message"), text("confirm"), text("cancel"));
    // show() rather than exec(), which would wait for an answer that never comes. The box must be
    // laid out before it is grabbed.
    box->show();
    settle();
    const QImage alert = withAlert(window, *box);
    box->hide();
    if (!save(alert, outputFolder + QStringLiteral("/close-alert-%1.png").arg(suffix)))
        return false;

    // shutDown leaves background work to end in its own time, and the window is destroyed on
    // return, so the work is waited for first. If it outlasts the 20 s, this rendering counts as
    // failed although its pictures are written.
    window.shutDown();
    return waitFor([&] { return !window.hasRunningWork(); });
}

} // namespace

int main(int argc, char **argv)
{
    // The platform is chosen while QApplication is constructed, so this must come before it.
    // Offscreen needs no display; a value already in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A QSettings made without arguments finds its place by these two names, so they are set
    // before any window can read or write a setting.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Batch Encryption Tool Screenshots"));
    const QStringList arguments = app.arguments();
    // The program's own name counts as the first argument: two means just the folder, three means
    // the folder and then --scaled, in that order.
    const bool scaled = arguments.size() == 3 && arguments.at(2) == QLatin1String("--scaled");
    if (arguments.size() != 2 && !scaled) {
        std::fprintf(stderr, "usage: korvane-screenshots OUTPUT_FOLDER [--scaled]\n");
        return 2;
    }
    // Standard output is for the paths that save() prints.
    setDiagnosticsToStandardOutput(false);
    const QString outputFolder = QDir(app.arguments().at(1)).absolutePath();
    QDir().mkpath(outputFolder);

    // Must stay alive with the service below through all renderings, as each of them signs in
    // again.
    DoubleAccount account;
    account.email = QStringLiteral("admin@korvane.example");
    account.profiles = {{"7", "Standard streaming"}, {"12", "Premium offline"}};
    account.rights = {{"3", "Rent 48 hours"}, {"5", "Buy to own"}};
    LicenceServiceDouble service(account);
    QString error;
    if (!service.start(0, &error)) {
        std::fprintf(stderr, "korvane-screenshots: %s\n", qPrintable(error));
        return 1;
    }
    // Has to be done before the first window exists, so that its sign-in reaches the double.
    service.applyToEnvironment();
    // A fixed folder, so that the paths in the pictures stay the same from
    // one rendering to the next.
    QDir scratch(QStringLiteral("/tmp/korvane-screens"));
    // Cleared here as well as at the end, because a run that stops early leaves its folder behind
    // and old files would show in the new pictures.
    scratch.removeRecursively();
    QDir().mkpath(scratch.filePath(QStringLiteral("home")));
    qputenv("HOME", QFile::encodeName(scratch.filePath(QStringLiteral("home"))));

    // The usual size and the window's minimum in the platform's palette,
    // then the usual size in a dark one; scaled, the usual size in both.
    const QString scaleName = scaled ? QStringLiteral("-x2") : QString();
    // Window size, ending of the file names, dark or not. Each rendering runs once per language
    // and saves six pictures: 3 x 2 x 6 = 36 normally, and 2 x 2 x 6 = 24 with --scaled.
    QList<std::tuple<QSize, QString, bool>> renderings;
    renderings.append({QSize(860, 680), scaleName, false});
    if (!scaled)
        renderings.append({QSize(800, 600), QStringLiteral("-800x600"), false});
    renderings.append({QSize(860, 680), QStringLiteral("-dark") + scaleName, true});
    // Noted before the loop, since a dark rendering changes style and palette for the whole
    // application.
    const QString lightStyle = QApplication::style()->name();
    const QPalette lightPalette = QApplication::palette();
    for (const auto &[size, sizeName, dark] : renderings) {
        if (dark) {
            // QApplication takes ownership of the style and deletes the one before, so a new one
            // is made each time. The palette is set after it, because changing the style can put
            // the palette back to its default.
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            QApplication::setPalette(darkPalette());
        } else {
            QApplication::setStyle(QStyleFactory::create(lightStyle));
            QApplication::setPalette(lightPalette);
        }
        for (const bool chinese : {false, true}) {
            if (!renderLanguage(chinese, size, sizeName, outputFolder, account, scratch))
                return 1;
        }
    }
    scratch.removeRecursively();
    return 0;
}

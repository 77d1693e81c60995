#include "MainWindow.h"

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "MainView.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "MessageBoxPrompt.h"
#include "ScreenContext.h"
#include "ServiceSettings.h"
#include "SignInScreen.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane {

// Forwards to whichever prompt is set, so that the screens built with it
// follow a later setPrompt.
class MainWindow::PromptRelay : public UserPrompt
{
public:
    UserPrompt *target = nullptr;
    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        return target->askToConfirm(title, message, confirmText, cancelText);
    }
    bool askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                          const QString &keepText) override
    {
        return target->askToConfirmStop(title, message, stopText, keepText);
    }
    void withdrawConfirmation(const QString &title) override { target->withdrawConfirmation(title); }
    void inform(const QString &title, const QString &message, const QString &okText) override
    {
        target->inform(title, message, okText);
    }
    std::optional<QString> askForSavePath(const QString &title, const QString &suggestedPath,
                                          const QString &filter) override
    {
        return target->askForSavePath(title, suggestedPath, filter);
    }
};

namespace {

// The window's size at first launch: comfortable, within the screen.
constexpr QSize kFirstSize(1024, 720);
const QString kGeometryKey = QStringLiteral("MainWindow/geometry");

// The main view fills the window's area; the frame is what a retired view
// is kept in.
QWidget *framed(QWidget *content)
{
    auto *frame = new QWidget;
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return frame;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , m_messageBoxes(std::make_unique<MessageBoxPrompt>(this))
    , m_relay(std::make_unique<PromptRelay>())
    , m_root(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    m_relay->target = m_messageBoxes.get();
    // The window manager's frame stays: it is how a window is moved and
    // resized here. Its title is only for the task switcher.
    setWindowTitle(productName());
    setMinimumSize(800, 600);
    setCentralWidget(m_root);

    QMenu *help = menuBar()->addMenu(QStringLiteral("&Help"));
    m_helpAction = help->addAction(helpItemTitle(), this, &MainWindow::openHelp);
    m_helpAction->setMenuRole(QAction::NoRole);

    showSignIn();
    restoreWindowGeometry();
}

void MainWindow::restoreWindowGeometry()
{
    if (restoreGeometry(QSettings().value(kGeometryKey).toByteArray()))
        return;
    QSize size = kFirstSize;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize());
    resize(size.expandedTo(minimumSize()));
}

void MainWindow::saveWindowGeometry()
{
    QSettings().setValue(kGeometryKey, saveGeometry());
}

MainWindow::~MainWindow()
{
    // Views still waiting for their workers go with the window; their states
    // wait for the running packager when they are destroyed.
    m_guardedWindow.clearDelegate();
}

QString MainWindow::productName()
{
    return QStringLiteral("Korvane Batch Encryption Tool");
}

QString MainWindow::helpItemTitle()
{
    return QStringLiteral("Korvane 5.0 Batch Encryption Tool Help");
}

void MainWindow::setPrompt(UserPrompt *prompt)
{
    m_relay->target = prompt ? prompt : m_messageBoxes.get();
}

UserPrompt &MainWindow::prompt()
{
    return *m_relay;
}

void MainWindow::showSignIn()
{
    ScreenContext context;
    context.prompt = m_relay.get();
    auto *screen = new SignInScreen(context);
    m_signIn = screen;
    m_root->addWidget(screen);
    m_root->setCurrentWidget(screen);
    connect(screen, &SignInScreen::signedIn, this, [this](const User &user) {
        m_currentUser = user;
        m_isLoggedIn = true;
        showMainView(user);
    });
}

void MainWindow::showMainView(const User &user)
{
    // Before the screens are made, so that their Qt-made parts follow too.
    m_qtTexts.follow(user.isChineseVersion);
    ScreenContext context;
    context.prompt = m_relay.get();
    context.pickFolder = m_folderPicker;
    context.guardedWindow = [this] { return &m_guardedWindow; };
    auto *view = new MainView(user, context);
    m_mainView = view;
    QWidget *frame = framed(view);
    m_root->addWidget(frame);
    m_root->setCurrentWidget(frame);
    connect(view, &MainView::signOutRequested, this, &MainWindow::requestSignOut);
    if (m_signIn) {
        // Not deleted right here: the sign-in state is still delivering its
        // signal.
        m_root->removeWidget(m_signIn);
        m_signIn->deleteLater();
        m_signIn.clear();
    }
    view->focusFirstControl();
}

bool MainWindow::requestSignOut()
{
    if (!m_isLoggedIn || !m_guardedWindow.windowShouldSignOut(prompt()))
        return false;
    signOut();
    return true;
}

void MainWindow::signOut()
{
    if (!m_isLoggedIn)
        return;
    m_isLoggedIn = false;
    m_currentUser.reset();
    if (m_mainView)
        retire(m_mainView);
    m_mainView.clear();
    m_qtTexts.follow(false);
    showSignIn();
}

void MainWindow::retire(MainView *view)
{
    // Running work stops the way closing does (the question, if any, has
    // been asked): the signed-out account's credentials are not used for new
    // files. The view and its states stay until their workers have ended.
    view->retire();
    QWidget *frame = view->parentWidget();
    m_root->removeWidget(frame);
    frame->hide();
    frame->setParent(this);
    m_retired.append(view);
    // Looked at again each time one of its states' workers ends; the
    // connections go with the view.
    connect(&view->manualScreen()->state(), &ManualEncryptionState::workerFinished, this, &MainWindow::pruneRetired);
    connect(view->autoScreen(), &AutoEncryptionScreen::backgroundWorkEnded, this, &MainWindow::pruneRetired);
    pruneRetired();
}

void MainWindow::pruneRetired()
{
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (!*it || !(*it)->hasRunningWork()) {
            if (*it)
                (*it)->parentWidget()->deleteLater();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    if (m_closed && m_retired.isEmpty() && !m_quitAnnounced) {
        m_quitAnnounced = true;
        Q_EMIT readyToQuit();
    }
}

bool MainWindow::hasRunningWork() const
{
    if (m_mainView && m_mainView->hasRunningWork())
        return true;
    for (const auto &view : m_retired) {
        if (view && view->hasRunningWork())
            return true;
    }
    return false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_closed) {
        event->accept();
        return;
    }
    if (!m_guardedWindow.windowShouldClose(prompt())) {
        event->ignore();
        return;
    }
    event->accept();
    saveWindowGeometry();
    stopEverything();
}

void MainWindow::shutDown()
{
    if (m_closed)
        return;
    saveWindowGeometry();
    stopEverything();
    hide();
}

void MainWindow::stopEverything()
{
    m_closed = true;
    // Whatever the installed guard stood for, no work goes on behind a
    // closed window: the other screen's batch or watch stops too.
    m_guardedWindow.clearDelegate();
    if (m_mainView) {
        retire(m_mainView);
        m_mainView.clear();
    }
    pruneRetired();
}

void MainWindow::openHelp()
{
    const QUrl url(ServiceSettings::helpSiteURL(), QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace korvane
